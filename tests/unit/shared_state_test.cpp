// Readers and writers of the agent's process-wide state at the same time. Each test checks what a
// reader may rely on (a whole value, never half of two) and that no writer's change is lost; run
// under ThreadSanitizer (the CI's TSan build) they also prove the access itself is synchronised.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <latch>
#include <set>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "base/notification_slot.h"
#include "config/applications.h"
#include "config/config.h"
#include "fake_runner.h"
#include "fake_zones.h"
#include "scoped_config.h"
#include "scoped_work_dir.h"
#include "settings/catalog.h"
#include "time/timezone.h"

namespace trellick {
namespace {

using ::testing::AnyOf;

// Rounds per writer; the final checks scale from it, so two writers of one step each must end at
// 600, and the save test's writers at 2 * 30 = 60.
constexpr int kRounds = 300;

// Runs `readers` copies of `read` until every writer has returned; gives how often they read.
template <class Read>
long readWhile(int readers, std::vector<std::jthread>& writers, Read read) {
  std::atomic<bool> done{false};
  std::atomic<long> reads{0};
  {
    // The readers live in this inner scope so that their jthread destructors join them all before
    // the count is read.
    std::vector<std::jthread> pool;
    for (int i = 0; i < readers; ++i) {
      pool.emplace_back([&] {
        // A do-while, so each reader reads at least once even if every writer finished before it
        // started.
        do {
          read();
          reads.fetch_add(1, std::memory_order_relaxed);
        } while (!done.load());
      });
    }
    // Writers are joined before done is set, so readers run for the whole time any write can
    // happen.
    for (auto& w : writers) w.join();
    done = true;
  }
  return reads.load();
}

TEST(SharedConfig, ReadersSeeWholeSnapshotsAndConcurrentUpdatesAreAllKept) {
  testing::ScopedConfig scoped(testing::ApplianceSettings());
  std::vector<std::jthread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([] {
      for (int i = 0; i < kRounds; ++i) {
        // Both fields move together: a reader that sees them differ saw half of a change.
        config::UpdateConfig([](config::AppConfig& c) {
          // Each increment is a read-modify-write inside one UpdateConfig call; if either writer's
          // update overwrote the other's, LogsPort would end below 600.
          ++c.LogsPort;
          c.DiscoveryPort = c.LogsPort;
        });
      }
    });
  }
  std::atomic<int> torn{0};
  readWhile(2, writers, [&] {
    // One snapshot is held for both fields; two calls to Config() could compare fields of two
    // different versions and report a tear that never happened.
    const auto snapshot = config::Config();
    if (snapshot->LogsPort != snapshot->DiscoveryPort) ++torn;
  });
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(config::Config()->LogsPort, 2 * kRounds);
}

TEST(SharedConfig, SavedChangesAndInMemoryChangesInterleaveWithoutLosingEither) {
  testing::ScopedWorkDir dir;
  testing::ScopedConfig scoped(testing::ApplianceSettings());
  // The file has to exist before the writers start, because the reader counts a missing or
  // undecodable file as unreadable.
  dir.Write(config::kConfigFile, config::EncodeConfig(*config::Config()));
  std::vector<std::jthread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([] {
      for (int i = 0; i < kRounds / 10; ++i) {
        // A value in the result is a failure; an ASSERT inside a thread only returns from this
        // lambda, but the failure is still recorded.
        ASSERT_FALSE(config::SaveConfigChange([](config::AppConfig& c) { ++c.LogsPort; }));
      }
    });
  }
  // This writer changes memory only; the checks at the end show that the saves running beside it
  // did not lose its 300 steps.
  writers.emplace_back([] {
    for (int i = 0; i < kRounds; ++i) {
      config::UpdateConfig([](config::AppConfig& c) { ++c.MountCheckTimeout; });
    }
  });
  std::atomic<int> unreadable{0};
  readWhile(1, writers, [&] {
    // The file is replaced whole: whenever it is read, it decodes.
    config::AppConfig onDisk;
    auto text = base::ReadFile((dir.path() / config::kConfigFile).string());
    if (!text || base::json::Unmarshal(*text, onDisk)) ++unreadable;
  });
  EXPECT_EQ(unreadable.load(), 0);
  EXPECT_EQ(config::Config()->LogsPort, 2 * (kRounds / 10));
  EXPECT_EQ(config::Config()->MountCheckTimeout, kRounds);
  config::AppConfig onDisk;
  ASSERT_FALSE(base::json::Unmarshal(dir.Read(config::kConfigFile), onDisk));
  EXPECT_EQ(onDisk.LogsPort, 2 * (kRounds / 10));
}

TEST(SharedApplications, ReadersSeeOneWholeListWhileItIsReloaded) {
  testing::ScopedWorkDir dir;
  dir.Write("one.json", R"([{"name": "core", "port": 8090}])");
  dir.Write("three.json", R"([{"name": "a", "port": 1}, {"name": "b", "port": 2},
                             {"name": "c", "port": 3}])");
  // Loading the one-entry list first means readers never meet a leftover list before the writer's
  // first reload.
  ASSERT_FALSE(config::LoadApplications("one.json"));
  std::vector<std::jthread> writers;
  writers.emplace_back([] {
    for (int i = 0; i < kRounds; ++i) {
      // Even rounds load three entries and odd rounds one; round 299 is odd, so the one-entry list
      // remains at the end.
      ASSERT_FALSE(config::LoadApplications(i % 2 == 0 ? "three.json" : "one.json"));
    }
  });
  std::atomic<int> torn{0};
  readWhile(2, writers, [&] {
    // The reader keeps its own handle, so a reload changes what Applications() returns but not the
    // list being checked.
    const config::ApplicationList list = config::Applications();
    const bool whole = (list->size() == 1 && (*list)[0].Port == 8090) ||
                       (list->size() == 3 && (*list)[2].Name == "c" && (*list)[2].Port == 3);
    if (!whole) ++torn;
  });
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(config::Applications()->size(), 1u);
}

TEST(SharedProductInfo, ReadersCopyOneWholeRecordWhileItIsReloaded) {
  testing::ScopedWorkDir dir;
  dir.Write("a.json", R"({"model": "A", "part_number": "pa", "components": [{"x": 1}]})");
  dir.Write("b.json", R"({"model": "B", "part_number": "pb", "components": []})");
  std::vector<std::jthread> writers;
  writers.emplace_back([] {
    for (int i = 0; i < kRounds; ++i) {
      ASSERT_FALSE(config::getProductInfo(i % 2 == 0 ? "a.json" : "b.json"));
    }
  });
  std::atomic<int> torn{0};
  readWhile(2, writers, [&] {
    const config::ProductInfo info = config::productInfo();
    // Before the writer's first load a reader may see the empty record, which also counts as
    // whole.
    const bool whole =
        (info.Model.empty() && info.PartNumber.empty()) ||
        (info.Model == "A" && info.PartNumber == "pa" && info.Components.size() == 1) ||
        (info.Model == "B" && info.PartNumber == "pb" && info.Components.empty());
    if (!whole) ++torn;
  });
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(config::productInfo().Model, "B");
}

TEST(SharedCatalog, ReadersGetAWholeCatalogWhileTheZoneChangesUnderThem) {
  testing::ScopedWorkDir dir;
  testing::FakeRunner host;
  testing::FakeZones zones{
      host, {{"Europe/Berlin", "+0100"}, {"Asia/Kolkata", "+0530"}}, "Europe/Berlin"};
  dir.Write("configcatalog.json", R"([
    {"name": "timezone", "type": "string", "access": "rw"},
    {"name": "ntpEnable", "type": "bool", "access": "rw"}])");
  // Drops any catalog built earlier, so this one is built from the file just written.
  settings::detail::ResetConfigCatalog();
  time::SetPrevTimeZone("Europe/Berlin (GMT+01:00)");
  std::vector<std::jthread> writers;
  writers.emplace_back([&] {
    for (int i = 0; i < kRounds / 10; ++i) {
      // Another task sees the host's zone change: the next reader rebuilds the zone list.
      time::SetPrevTimeZone(i % 2 == 0 ? "Asia/Kolkata (GMT+05:30)" : "Europe/Berlin (GMT+01:00)");
    }
  });
  std::atomic<int> bad{0};
  readWhile(2, writers, [&] {
    auto catalog = settings::GetConfigCatalog();
    // The timezone entry comes first; its two available values are the two zones the fake host
    // lists, whichever label was stored last.
    if (!catalog.ok() || catalog.value()->size() != 2 ||
        catalog.value()->at(0).EnumVerification.AvailableValues.size() != 2) {
      ++bad;
    }
  });
  EXPECT_EQ(bad.load(), 0);
  EXPECT_THAT(time::prevTimeZone(), AnyOf("Asia/Kolkata (GMT+05:30)", "Europe/Berlin (GMT+01:00)"));
  settings::detail::ResetConfigCatalog();
  time::SetPrevTimeZone("");
}

TEST(SharedNotificationSlot, EveryBurstOfSignalsFromManyThreadsWakesTheTaker) {
  base::NotificationSlot slot;
  std::atomic<int> passes{0};
  std::atomic<int> burstsDone{0};
  // Wait gives true for each signal it takes and false once stop is requested, which ends the
  // loop.
  std::jthread taker([&](std::stop_token stop) {
    while (slot.Wait(stop)) ++passes;
  });
  for (int burst = 1; burst <= 50; ++burst) {
    // The latch holds all four putters until each one has arrived, so their puts overlap.
    std::latch start(4);
    {
      std::vector<std::jthread> putters;
      for (int p = 0; p < 4; ++p) {
        putters.emplace_back([&] {
          start.arrive_and_wait();
          // The result is dropped, since a put made while a signal is already pending may be
          // refused.
          for (int i = 0; i < 20; ++i) (void)slot.TryPut();
        });
      }
    }
    ++burstsDone;
    // A signal left pending is never lost: the taker takes it (a lost wake-up hangs here until the
    // test's time-out).
    while (slot.Pending()) std::this_thread::yield();
  }
  taker.request_stop();
  taker.join();
  EXPECT_EQ(burstsDone.load(), 50);
  // Puts may merge into one pass, so passes range from 1 up to one per put: 50 * 4 * 20 = 4000.
  EXPECT_GE(passes.load(), 1);
  EXPECT_LE(passes.load(), 50 * 4 * 20);
  EXPECT_FALSE(slot.Pending());
}

TEST(SharedZoneLabel, ReadersSeeOneOfTheLabelsWritten) {
  const std::string a = "Europe/Berlin (GMT+01:00)";
  // The second label is much longer than the first, so a copy that mixes the two matches neither.
  const std::string b = "America/Argentina/ComodRivadavia (GMT-03:00)";
  std::vector<std::jthread> writers;
  writers.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) time::SetPrevTimeZone(i % 2 == 0 ? a : b);
  });
  // Set after the writer starts but before any reader runs, so the first label a reader sees is
  // already a or b.
  time::SetPrevTimeZone(a);
  std::atomic<int> torn{0};
  readWhile(2, writers, [&] {
    const std::string seen = time::prevTimeZone();
    if (seen != a && seen != b) ++torn;
  });
  EXPECT_EQ(torn.load(), 0);
  time::SetPrevTimeZone("");
}

}  // namespace
}  // namespace trellick
