#include "base/log.h"

#include <unistd.h>

#include <charconv>
#include <mutex>

#include "base/unique_fd.h"

namespace trellick::base {

namespace {

std::mutex& sinkMutex() {
  static std::mutex m;
  return m;
}
LineSink& sinkFor(Stream s) {
  static LineSink log;
  static LineSink out;
  return s == Stream::Log ? log : out;
}

// One whole line per write, serialised so that lines of concurrent tasks never interleave.
void emit(Stream stream, std::string_view line) {
  std::lock_guard lock(sinkMutex());
  if (auto& sink = sinkFor(stream)) {
    sink(line);
    return;
  }
  // A line that cannot be written has nowhere left to be reported.
  (void)WriteAll(stream == Stream::Log ? STDERR_FILENO : STDOUT_FILENO, line);
}

}  // namespace

namespace detail {

std::string ToText(double d) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, res.ptr);
}

std::string EscapeControls(std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(value.size());
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != 0x7f) {
      out += ch;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return out;
}

std::string FormatWith(std::string_view format, std::span<const std::string> values,
                       bool escapeControls) {
  auto value = [&](const std::string& v) { return escapeControls ? EscapeControls(v) : v; };
  std::string out;
  out.reserve(format.size() + 32);
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (c != '%' || i + 1 == format.size()) {
      out += c;
      continue;
    }
    const char verb = format[++i];
    if (verb == '%') {
      out += '%';
    } else if (verb == 's' || verb == 'v' || verb == 'd') {
      if (next < values.size()) {
        out += value(values[next++]);
      } else {
        out += "%!";
        out += verb;
        out += "(MISSING)";
      }
    } else {
      out += '%';
      out += verb;
    }
  }
  for (; next < values.size(); ++next) out += "%!(EXTRA " + value(values[next]) + ")";
  return out;
}

std::string FormatLogLine(const std::tm& t, std::string_view message) {
  char stamp[96];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", t.tm_year + 1900,
                t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  std::string line(stamp);
  line += message;
  if (line.back() != '\n') line += '\n';
  return line;
}

void WriteLogMessage(std::string_view message) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  emit(Stream::Log, FormatLogLine(local, message));
}

}  // namespace detail

void PrintLine(std::string_view text) {
  // Escaped as the log escapes values, so that nothing a text holds (a request's value, a command's
  // output) can break the line or forge another one in the journal. A final line feed of the text
  // (most commands end their output with one) is the line's own end.
  if (text.ends_with('\n')) text.remove_suffix(1);
  std::string line = detail::EscapeControls(text);
  line += '\n';
  emit(Stream::Stdout, line);
}

LineSink ReplaceSink(Stream stream, LineSink sink) {
  std::lock_guard lock(sinkMutex());
  LineSink previous = std::move(sinkFor(stream));
  sinkFor(stream) = std::move(sink);
  return previous;
}

}  // namespace trellick::base
