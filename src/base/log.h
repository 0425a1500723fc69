// The agent's log: one whole line per call on standard error, prefixed with the local date and
// time ("2026/12/15 03:19:00 "). There is no level word and no filtering.
//
// Formats follow printf conventions: %s, %v and %d take the next value in its natural text form,
// %% is a percent sign. Values may be texts, numbers, booleans, Error and Failure records.
#pragma once

#include <ctime>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"
#include "base/result.h"

namespace trellick::base {

namespace detail {
inline std::string ToText(std::string_view s) { return std::string(s); }
inline std::string ToText(const char* s) { return s ? std::string(s) : std::string(); }
inline std::string ToText(const std::string& s) { return s; }
inline std::string ToText(bool b) { return b ? "true" : "false"; }
std::string ToText(double d);
inline std::string ToText(const Failure& f) { return f.text; }
inline std::string ToText(const Error& e) { return DescribeError(e); }
template <class T>
requires std::is_integral_v<T> &&(!std::is_same_v<T, bool>)std::string ToText(T v) {
  return std::to_string(v);
}

// Fills the verbs of `format` with `values`; for the log, control characters in the values are
// escaped ("\n", "\r", "\t", "\xHH") so that no value can break a line or forge another one.
std::string FormatWith(std::string_view format, std::span<const std::string> values,
                       bool escapeControls = false);
// The log's form of one value: its control characters escaped.
std::string EscapeControls(std::string_view value);
std::string FormatLogLine(const std::tm& local, std::string_view message);
void WriteLogMessage(std::string_view message);
}  // namespace detail

// printf-style formatting with the verbs above.
template <class... A>
std::string Sprintf(std::string_view format, const A&... values) {
  const std::string texts[sizeof...(A) + 1] = {detail::ToText(values)..., std::string()};
  return detail::FormatWith(format, std::span<const std::string>(texts, sizeof...(A)));
}

namespace detail {
// The message of one log line: the format filled with the values, their control characters
// escaped.
template <class... A>
std::string LogMessage(std::string_view format, const A&... values) {
  const std::string texts[sizeof...(A) + 1] = {ToText(values)..., std::string()};
  return FormatWith(format, std::span<const std::string>(texts, sizeof...(A)), true);
}
}  // namespace detail

template <class... A>
void Infof(std::string_view format, const A&... values) {
  detail::WriteLogMessage(detail::LogMessage(format, values...));
}
template <class... A>
void Debugf(std::string_view format, const A&... values) {
  detail::WriteLogMessage(detail::LogMessage(format, values...));
}
template <class... A>
void Errorf(std::string_view format, const A&... values) {
  detail::WriteLogMessage(detail::LogMessage(format, values...));
}
template <class... A>
void ErrorConsolef(std::string_view format, const A&... values) {
  detail::WriteLogMessage(detail::LogMessage(format, values...));
}
// The text is logged unchanged: a percent sign in it stays as it is.
inline void Debug(std::string_view text) { detail::WriteLogMessage(text); }
// The error's text is the format.
template <class... A>
void Errorn(const Failure& err, const A&... values) {
  detail::WriteLogMessage(detail::LogMessage(detail::EscapeControls(err.text), values...));
}

// A plain line on standard output, without time stamp. The text's control characters are escaped
// as the log escapes values ("\n", "\r", "\t", "\xHH"), so it is always one line; a final line
// feed of the text ends the line rather than being shown.
void PrintLine(std::string_view text);

// Where log lines and standard-output lines go. Production writes to the file descriptors; tests
// redirect them through the helpers in tests/support. A sink receives one whole line with its
// final line feed.
using LineSink = std::function<void(std::string_view line)>;
enum class Stream { Log, Stdout };
// Installs a sink for a stream and returns the previous one (empty means the descriptor).
LineSink ReplaceSink(Stream stream, LineSink sink);

}  // namespace trellick::base
