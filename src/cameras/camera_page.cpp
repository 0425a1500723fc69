#include "cameras/camera_page.h"

#include <re2/re2.h>

#include <charconv>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/text.h"

namespace trellick::cameras {

namespace {

// Pages are matched byte for byte: a negated class also takes bytes that are not valid UTF-8. The
// page's own patterns below are compiled once, on first use, and then shared: matching with a
// compiled pattern is safe from several threads at once.
RE2::Options pageOptions() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  return options;
}

// The first group of the first match of `re` in `input`, trimmed; empty when nothing matches.
std::string firstGroup(std::string_view input, const RE2& re) {
  if (!re.ok() || re.NumberOfCapturingGroups() < 1) return {};
  std::string group;
  if (!RE2::PartialMatch(re2::StringPiece(input.data(), input.size()), re, &group)) return {};
  return std::string(base::TrimSpace(group));
}

// A decimal number of at most 64 bits, signed; nothing when the digits do not fit.
std::optional<std::int64_t> readInt(const std::string& digits) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// Whether `index` names an entry of `values`, and that entry is "1".
std::optional<bool> radioEntry(const std::vector<std::string>& values, std::int64_t index) {
  if (index < 0 || static_cast<std::uint64_t>(index) >= values.size()) return std::nullopt;
  return values[static_cast<std::size_t>(index)] == "1";
}

}  // namespace

std::string extractQuotedValue(std::string_view input, std::string_view pattern) {
  return firstGroup(input, RE2(re2::StringPiece(pattern.data(), pattern.size()), pageOptions()));
}

bool parseCameraNTPEnabled(std::string_view page) {
  const re2::StringPiece text(page.data(), page.size());

  // A script assigns the switch's value, or a radio input for "on" is marked checked.
  static const RE2 decisive[] = {
      {R"re(EnableSvc\.value\s*=\s*"1")re", pageOptions()},
      {R"re(EnableSvc\s*=\s*"1")re", pageOptions()},
      {R"re(name\s*=\s*["']EnableSvc["'][^>]*value\s*=\s*["']1["'][^>]*checked)re", pageOptions()},
  };
  for (const RE2& re : decisive) {
    if (RE2::PartialMatch(text, re)) return true;
  }

  // The values of the page's EnableSvc radio inputs, in page order.
  std::vector<std::string> radioValues;
  {
    static const RE2 radio(R"re(name\s*=\s*["']?EnableSvc["']?[^>]*value\s*=\s*["']?([01])["']?)re",
                           pageOptions());
    re2::StringPiece rest = text;
    std::string value;
    while (RE2::FindAndConsume(&rest, radio, &value)) radioValues.push_back(value);
  }

  // A script that checks one radio input or the other depending on a constant condition.
  {
    static const RE2 branch(
        R"re(if\s*\(\s*(\d+)\s*==\s*0\s*\)\s*\{\s*EnableSvc\[(\d+)\]\.checked\s*=\s*true\s*;\s*\}\s*else\s*\{\s*EnableSvc\[(\d+)\]\.checked\s*=\s*true)re",
        pageOptions());
    std::string cond, onTrue, onFalse;
    if (RE2::PartialMatch(text, branch, &cond, &onTrue, &onFalse)) {
      const auto condValue = readInt(cond);
      const auto trueIndex = readInt(onTrue);
      const auto falseIndex = readInt(onFalse);
      if (condValue && trueIndex && falseIndex) {
        const std::int64_t index = *condValue == 0 ? *trueIndex : *falseIndex;
        if (const auto entry = radioEntry(radioValues, index)) return *entry;
      }
    }
  }

  // The first radio input a script marks checked.
  {
    static const RE2 checked(R"re(EnableSvc\[(\d+)\]\.checked\s*=\s*true)re", pageOptions());
    std::string digits;
    if (RE2::PartialMatch(text, checked, &digits)) {
      const auto index = readInt(digits);
      if (!index) return false;
      return radioEntry(radioValues, *index).value_or(false);
    }
  }
  return false;
}

std::set<std::string> extractOptionValues(std::string_view input) {
  std::set<std::string> values;
  static const RE2 option(R"re(<option\s+value="([^"]+)")re", pageOptions());
  re2::StringPiece rest(input.data(), input.size());
  std::string value;
  while (RE2::FindAndConsume(&rest, option, &value)) {
    const std::string_view trimmed = base::TrimSpace(value);
    if (!trimmed.empty()) values.emplace(trimmed);
  }
  return values;
}

cameraNTPState parseCameraNTPState(std::string_view page) {
  cameraNTPState state;
  static const RE2 server(R"re(SvrAddr\.value\s*=\s*"([^"]*)")re", pageOptions());
  static const RE2 timeZone(R"re(NssTimeZone\.value\s*=\s*"([^"]*)")re", pageOptions());
  static const RE2 period(R"re(SvrPeriod\.value\s*=\s*"([^"]*)")re", pageOptions());
  state.Server = firstGroup(page, server);
  state.TimeZone = firstGroup(page, timeZone);
  state.Period = firstGroup(page, period);
  state.Enabled = parseCameraNTPEnabled(page);
  state.SupportedTimezones = extractOptionValues(page);
  return state;
}

}  // namespace trellick::cameras
