// The host's time zones, as a FakeRunner answers the zone queries of util/timezone: the zone list
// ("timedatectl list-timezones ..."), the offsets of all zones in one shell, the zone file and the
// offset of the current zone.
//
//   testing::FakeRunner host;
//   testing::FakeZones zones(host, {{"Europe/Berlin", "+0100"}, {"Asia/Kolkata", "+0530"}},
//                            "Europe/Berlin");
//   zones.SetCurrent("Asia/Kolkata");     // the host's zone changes
//   EXPECT_EQ(zones.ListRuns(), 1u);      // how often the zone list was asked for
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fake_runner.h"

namespace trellick::testing {

class FakeZones {
 public:
  using Zone = std::pair<std::string, std::string>;  // name and offset ("+0530")

  FakeZones(FakeRunner& host, std::vector<Zone> zones, std::string current)
      : state_(std::make_shared<State>()) {
    state_->zones = std::move(zones);
    state_->current = std::move(current);
    host.Handle([s = state_](const Call& call) { return s->Answer(call); });
  }

  void SetCurrent(std::string name) {
    std::lock_guard lock(state_->m);
    state_->current = std::move(name);
  }
  // Makes the zone-list query fail (exit status 1) or work again.
  void FailList(bool fail) {
    std::lock_guard lock(state_->m);
    state_->failList = fail;
  }
  std::size_t ListRuns() const {
    std::lock_guard lock(state_->m);
    return state_->listRuns;
  }

 private:
  struct State {
    mutable std::mutex m;
    std::vector<Zone> zones;
    std::string current;
    bool failList = false;
    std::size_t listRuns = 0;

    std::optional<Outcome> Answer(const Call& call) {
      if (!call.shell) return std::nullopt;
      const std::string& c = call.command;
      std::lock_guard lock(m);
      if (c.rfind("timedatectl list-timezones", 0) == 0) {
        ++listRuns;
        if (failList) return Exit(1);
        std::string names;
        for (const auto& z : zones) names += z.first + " ";
        return Output(names);
      }
      if (c.rfind("/bin/bash -c 'TZ=", 0) == 0) {
        std::string offsets;
        for (const auto& z : zones) offsets += z.second + ",";
        return Output(offsets);
      }
      if (c.rfind("cat ", 0) == 0 && c.find("timezone") != std::string::npos) {
        return Output(current + "\n");
      }
      if (c.rfind("TZ='", 0) == 0) {
        for (const auto& z : zones) {
          if (c == "TZ='" + z.first + "' date '+%z'") return Output(z.second + "\n");
        }
        return Output("+0000\n");
      }
      return std::nullopt;
    }
  };
  std::shared_ptr<State> state_;
};

}  // namespace trellick::testing
