#include "network/route_tuning.h"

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

// Whether the line carries `attribute` followed by a word boundary: "rto_min 10ms" is not found in
// "rto_min 10ms5".
bool carries(std::string_view line, std::string_view attribute) {
  for (std::size_t at = line.find(attribute); at != std::string_view::npos;
       at = line.find(attribute, at + 1)) {
    const std::size_t end = at + attribute.size();
    if (end == line.size() || line[end] == ' ' || line[end] == '\t') return true;
  }
  return false;
}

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
  for (const auto& line : base::SplitAt(*table, '\n')) {
    if (base::TrimSpace(line).empty()) continue;
    if (carries(line, "rto_min lock " + rtoMin) || carries(line, "rto_min " + rtoMin)) continue;
    // The route line's words become arguments of their own: an interface name may hold any
    // character a shell would act on.
    std::vector<std::string> argv = {"sudo", "ip", "route", "change"};
    for (auto& word : wordsOf(line)) argv.push_back(std::move(word));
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
