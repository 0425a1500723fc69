#include "network/route_tuning.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/command.h"
#include "base/log.h"
#include "base/task.h"
#include "base/text.h"
#include "config/config.h"
#include "network/interfaces.h"

namespace trellick::network {

namespace {

std::vector<std::string> wordsOf(std::string_view line) {
  std::vector<std::string> words;
  std::size_t at = 0;
  while (at < line.size()) {
    const std::size_t start = line.find_first_not_of(base::kBlanks, at);
    if (start == std::string_view::npos) break;
    const std::size_t end = line.find_first_of(base::kBlanks, start);
    words.emplace_back(line.substr(start, end == std::string_view::npos ? end : end - start));
    at = end == std::string_view::npos ? line.size() : end;
  }
  return words;
}

}  // namespace

namespace detail {

std::optional<std::uint64_t> RtoMinMilliseconds(std::string_view value) {
  // Decimal digits with at most one point, then an optional unit in any letter case.
  std::size_t length = 0;
  while (length < value.size() &&
         (std::isdigit(static_cast<unsigned char>(value[length])) != 0 || value[length] == '.')) {
    ++length;
  }
  const std::string_view number = value.substr(0, length);
  if (number.empty() || number == "." || std::count(number.begin(), number.end(), '.') > 1) {
    return std::nullopt;
  }
  std::string unit(value.substr(length));
  for (char& c : unit) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::uint64_t microsPerUnit = 0;
  if (unit.empty() || unit == "ms" || unit == "msec" || unit == "msecs") {
    microsPerUnit = 1000;
  } else if (unit == "s" || unit == "sec" || unit == "secs") {
    microsPerUnit = 1000000;
  } else {
    return std::nullopt;
  }
  const std::size_t point = number.find('.');
  const std::string_view whole = number.substr(0, point);
  const std::string_view fraction =
      point == std::string_view::npos ? std::string_view() : number.substr(point + 1);
  std::uint64_t micros = 0;
  for (const char c : whole) {
    micros = micros * 10 + static_cast<std::uint64_t>(c - '0');
    // Far beyond any value the kernel keeps (32 bits of milliseconds).
    if (micros > (std::uint64_t{1} << 40)) return std::nullopt;
  }
  micros *= microsPerUnit;
  std::uint64_t place = microsPerUnit;
  bool rest = false;  // a nonzero digit below a microsecond
  for (const char c : fraction) {
    place /= 10;
    if (place == 0) {
      rest = rest || c != '0';
    } else {
      micros += static_cast<std::uint64_t>(c - '0') * place;
    }
  }
  if (rest) ++micros;
  // ip keeps whole milliseconds, rounded up.
  return (micros + 999) / 1000;
}

RouteWithoutRtoMin SplitRtoMin(std::string_view line) {
  RouteWithoutRtoMin out;
  std::vector<std::string> words = wordsOf(line);
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] != "rto_min" || i + 1 >= words.size()) {
      out.words.push_back(std::move(words[i]));
      continue;
    }
    // "rto_min VALUE" or, as ip prints a locked value, "rto_min lock VALUE".
    std::size_t value = i + 1;
    if (words[value] == "lock" && value + 1 < words.size()) ++value;
    out.rtoMin = std::move(words[value]);
    i = value;
  }
  return out;
}

std::chrono::steady_clock::duration& routeTuningPeriod() {
  static std::chrono::steady_clock::duration period = std::chrono::seconds(60);
  return period;
}

std::chrono::steady_clock::time_point NextTick(std::chrono::steady_clock::time_point tick,
                                               std::chrono::steady_clock::time_point now,
                                               std::chrono::steady_clock::duration period) {
  tick += period;
  if (tick <= now) tick += ((now - tick) / period) * period;
  return tick;
}

}  // namespace detail

void SetIpParameters() {
  auto table = GetIpRoute();
  if (!table) return;
  const std::string rtoMin = config::Config()->RtoMin;
  // Without a value every change could only fail.
  if (rtoMin.empty()) return;
  const auto wanted = detail::RtoMinMilliseconds(rtoMin);
  for (const auto& line : base::SplitAt(*table, '\n')) {
    if (base::TrimSpace(line).empty()) continue;
    detail::RouteWithoutRtoMin route = detail::SplitRtoMin(line);
    // ip prints the value its own way ("200ms", "1.5s", locked as "rto_min lock 200ms"): the same
    // duration written another way is the same value.
    if (route.rtoMin) {
      const auto carried = detail::RtoMinMilliseconds(*route.rtoMin);
      if (wanted ? carried == wanted : *route.rtoMin == rtoMin) continue;
    }
    // The route as printed, without its own rto_min (ip takes no "lock" there), with the configured
    // one. Each word is an argument of its own: an interface name may hold any character a shell
    // would act on.
    std::vector<std::string> argv = {"sudo", "ip", "route", "change"};
    for (auto& word : route.words) argv.push_back(std::move(word));
    argv.push_back("rto_min");
    argv.push_back(rtoMin);
    std::string command;
    for (const auto& a : argv) command += (command.empty() ? "" : " ") + a;
    if (auto err = base::RunProgramLogged(argv)) {
      base::Errorf("Failed to set ip route %s: %v", command, err->text);
    } else {
      base::Debugf("Set ip route %s", command);
    }
  }
}

std::jthread RunSetIpParameters() {
  SetIpParameters();
  const auto period = detail::routeTuningPeriod();
  return std::jthread([period](std::stop_token stop) {
    auto tick = std::chrono::steady_clock::now() + period;
    while (base::SleepFor(stop, tick - std::chrono::steady_clock::now())) {
      SetIpParameters();
      tick = detail::NextTick(tick, std::chrono::steady_clock::now(), period);
    }
  });
}

}  // namespace trellick::network
