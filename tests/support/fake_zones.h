// The host's time zones, as the zone queries of time/timezone see them: the zone list
// ("timedatectl list-timezones ..." through a FakeRunner), the zone file and the zones' offsets
// (installed as the zone facts for the fake's lifetime, in place of the host's tz database), and
// date's answers for zones the facts do not know. "sudo timedatectl set-timezone NAME ..." makes
// NAME the current zone, as on the host, unless the test scripts that command itself. The fake must
// not outlive its FakeRunner.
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
#include <string_view>
#include <utility>
#include <vector>

#include "fake_runner.h"
#include "time/timezone.h"

namespace trellick::testing {

class FakeZones {
 public:
  using Zone = std::pair<std::string, std::string>;  // name and offset ("+0530")

  FakeZones(FakeRunner& host, std::vector<Zone> zones, std::string current)
      : state_(std::make_shared<State>()) {
    state_->zones = std::move(zones);
    state_->current = std::move(current);
    state_->host = &host;
    host.Handle([s = state_](const Call& call) { return s->Answer(call); });
    previous_ = time::detail::ReplaceZoneFacts(
        {[s = state_](const std::string& path) -> base::Result<std::string> {
           const std::size_t commandsBefore = s->host->Calls().size();
           std::lock_guard lock(s->m);
           if (!s->firstZoneFileRead) s->firstZoneFileRead = commandsBefore;
           if (s->failZoneFile || path.find("timezone") == std::string::npos) {
             return base::Fail("open " + path + ": no such file or directory");
           }
           return s->current + "\n";
         },
         [s = state_](const std::string& name,
                      std::chrono::system_clock::time_point) -> std::optional<std::string> {
           std::lock_guard lock(s->m);
           for (const auto& z : s->zones) {
             if (z.first == name) return z.second;
           }
           return std::nullopt;
         }});
  }
  ~FakeZones() { time::detail::ReplaceZoneFacts(std::move(previous_)); }
  FakeZones(const FakeZones&) = delete;
  FakeZones& operator=(const FakeZones&) = delete;

  void SetCurrent(std::string name) {
    std::lock_guard lock(state_->m);
    state_->current = std::move(name);
  }
  // Changes a zone's offset (its daylight-saving switch).
  void SetOffset(const std::string& name, std::string offset) {
    std::lock_guard lock(state_->m);
    for (auto& z : state_->zones) {
      if (z.first == name) z.second = offset;
    }
  }
  // Makes the zone file unreadable, or readable again.
  void FailZoneFile(bool fail) {
    std::lock_guard lock(state_->m);
    state_->failZoneFile = fail;
  }
  // Makes the zone-list query fail (exit status 1) or work again.
  void FailList(bool fail) {
    std::lock_guard lock(state_->m);
    state_->failList = fail;
  }
  // How many commands the host had run when the zone file was first read; nothing before then.
  // Shows where the zone read falls among the commands (commands[i] ran before it when i is less).
  std::optional<std::size_t> FirstZoneFileRead() const {
    std::lock_guard lock(state_->m);
    return state_->firstZoneFileRead;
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
    bool failZoneFile = false;
    FakeRunner* host = nullptr;  // outlives the fake
    std::optional<std::size_t> firstZoneFileRead;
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
      constexpr std::string_view kSetZone = "sudo timedatectl set-timezone ";
      if (c.rfind(kSetZone, 0) == 0) {
        current = c.substr(kSetZone.size(), c.find(' ', kSetZone.size()) - kSetZone.size());
        return Output("");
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
  time::detail::ZoneFacts previous_;
};

}  // namespace trellick::testing
