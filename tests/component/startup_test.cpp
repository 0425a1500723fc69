/*
 * Runs the appliance's startup end to end against scripted fakes: a scratch working directory, a
 * captured log and stdout, a fake command runner and a fake time-zone store. Most tests run
 * EntryPoint on a second thread with a stop token. They wait for the log line that marks the step
 * under test, request the stop, and then check the return value, the log and the order of the
 * commands the runner recorded. The board tests also hook the runner to notice the first
 * maintenance pass, and compare only the commands between device-type detection and the first
 * zone-file read.
 */
#include "startup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <mutex>

#include "captured_lines.h"
#include "config/config.h"
#include "fake_host_interfaces.h"
#include "fake_runner.h"
#include "fake_zones.h"
#include "loopback_start.h"
#include "named_cases.h"
#include "network/netplan.h"
#include "scoped_config.h"
#include "scoped_work_dir.h"
#include "test_http_server.h"
#include "time/timezone.h"

namespace trellick {
namespace {

using namespace std::chrono_literals;

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host.On("hostname", testing::Output("appliance\n"));
    // An empty JSON array lets startup pass the applications step with nothing to watch; without
    // this file the start ends early, as MissingApplicationsListEndsTheStart shows.
    dir.Write("config/applications.json", "[]");
  }
  testing::ScopedWorkDir dir;
  testing::LogCapture log;
  testing::StdoutCapture out;
  testing::FakeRunner host;
  // Members are built in declaration order, so host already exists when zones takes it by
  // reference; the fake knows one zone, offset "+0100", and reports it as current.
  testing::FakeZones zones{host, {{"Europe/Berlin", "+0100"}}, "Europe/Berlin"};
};

TEST_F(StartupTest, LogsStartAndHostNameThenWaitsUntilStopped) {
  std::stop_source stop;
  // EntryPoint only returns once its token is stopped, so it runs on its own thread; the future
  // from std::async waits in its destructor, so every path must request the stop.
  auto done = std::async(std::launch::async,
                         [&] { return EntryPoint(stop.get_token(), testing::kLoopbackStart); });
  // A zero-length wait on the future after the host-name line shows EntryPoint has not returned on
  // its own.
  ASSERT_TRUE(log.WaitFor("Host name: appliance", 30s));
  EXPECT_EQ(done.wait_for(0s), std::future_status::timeout);  // still running
  stop.request_stop();
  EXPECT_EQ(done.get(), 0);
  const auto lines = log.Lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front(), "Trellick started");
  EXPECT_TRUE(log.Contains("Host name: appliance"));
  EXPECT_EQ(lines.back(), "Trellick exited");
}

TEST_F(StartupTest, UnreadableConfigurationGoesOnWithAnEmptyOne) {
  dir.Write("config/config.json", "{broken");
  // The appliance has no netplan document yet.
  const auto previousFiles = network::detail::netplanFiles();
  network::detail::netplanFiles().document = (dir.path() / "01-networkd.yaml").string();
  Initialise();
  // The netplan path is process-wide, so it is restored right after Initialise and before the
  // first ASSERT, which could otherwise return with it still pointing into this test's directory.
  network::detail::netplanFiles() = previousFiles;
  ASSERT_FALSE(log.Lines().empty());
  EXPECT_TRUE(log.Lines()[0].starts_with("Init error: ")) << log.Lines()[0];
  EXPECT_EQ(config::Config()->NetworkName, "");
  // The unparsable file stays as it was: an empty configuration is used in memory, nothing is
  // written back.
  EXPECT_EQ(dir.Read("config/config.json"), "{broken");
  // Then the netplan document is read (a file read; without an interface nothing can be created
  // from the live state) and dhclient is stopped.
  EXPECT_THAT(host.Commands(), ::testing::ElementsAre("sudo pkill dhclient"));
  EXPECT_TRUE(log.Contains("Error creating netplan config: no interface configured"));
}

TEST_F(StartupTest, ChecksTheMachineIdentityAndTunesTheRoutesInTheirPlaces) {
  dir.Write("migrated_to_chrony", "");
  config::AppConfig settings;
  settings.NetworkName = "eth0";
  settings.RtoMin = "10ms";
  // With a one-hour watchdog pause the watcher cannot cycle again while the test runs.
  settings.WatchDogTimeout = 3600;
  testing::ScopedConfig config(settings);
  testing::FakeHostInterfaces interfaces({{"eth0", {0x02, 0x54, 0x52, 0x00, 0x02, 0x0a}, {}}});
  host.On("cat /etc/machine-id", testing::Output("5c1f0e9a7d2b4c3e8f6a1b0d9e2c7f41\n"));
  host.On("ip route", testing::Output("default via 192.0.2.1 dev eth0 proto static\n"));

  std::stop_source stop;
  auto done = std::async(std::launch::async,
                         [&] { return EntryPoint(stop.get_token(), testing::kLoopbackStart); });
  // The result is kept and asserted only after the stop and done.get(), so a missed line still
  // stops and joins EntryPoint instead of leaving the future's destructor waiting forever.
  const bool tuned = log.WaitFor(
      "Set ip route sudo ip route change default via 192.0.2.1 dev eth0 proto static rto_min 10ms",
      30s);
  stop.request_stop();
  EXPECT_EQ(done.get(), 0);
  ASSERT_TRUE(tuned);

  const auto commands = host.Commands();
  // at gives the index of the first matching command, or commands.size() when it never ran, so a
  // check against std::ssize(commands) asserts that a command ran at all.
  auto at = [&](const std::string& command) {
    return std::find(commands.begin(), commands.end(), command) - commands.begin();
  };
  // The identity right after the applications list, the first route pass after the time zone and
  // before chrony serves the cameras.
  const auto zoneRead = zones.FirstZoneFileRead();
  ASSERT_TRUE(zoneRead.has_value());
  EXPECT_LT(at("cat /etc/machine-id"), static_cast<std::ptrdiff_t>(*zoneRead));
  EXPECT_GE(at("ip route"), static_cast<std::ptrdiff_t>(*zoneRead));
  EXPECT_LT(at("ip route"),
            at("sudo ip route change default via 192.0.2.1 dev eth0 proto static rto_min 10ms"));
  EXPECT_LT(at("ip route"), at("sudo sed -i '/^allow/d' /etc/chrony/chrony.conf "));
  EXPECT_LT(at("sudo sed -i '/^allow/d' /etc/chrony/chrony.conf "), std::ssize(commands));
  EXPECT_LT(at("echo 02545200020a02545200020a02545200 > /etc/machine-id"), std::ssize(commands));
  // The mismatch notice goes to standard output, not to the log.
  EXPECT_TRUE(out.Contains("Machine ID doesn't match"));
}

TEST_F(StartupTest, MissingApplicationsListEndsTheStart) {
  // Without the applications list EntryPoint returns by itself with 0, so it runs on the test
  // thread and no stop is needed.
  std::filesystem::remove("config/applications.json");
  std::stop_source stop;
  EXPECT_EQ(EntryPoint(stop.get_token(), testing::kLoopbackStart), 0);
  const auto lines = log.Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "open config/applications.json: no such file or directory");
  EXPECT_EQ(lines.back(), "Trellick exited");
}

TEST_F(StartupTest, StartsTheWatchdogOnTheApplicationsList) {
  std::promise<void> pinged;
  // exchange lets only the first answered request fulfil the promise; a second set_value on it
  // would throw.
  std::atomic<bool> first{true};
  testing::TestHttpServer service([&](testing::TestHttpConnection& conn) {
    if (conn.ReadRequest().empty()) return;
    conn.Write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nOK");
    if (first.exchange(false)) pinged.set_value();
  });
  dir.Write("config/applications.json",
            "[{\"name\": \"kesto-web\", \"port\": " + std::to_string(service.port()) + "}]");
  config::AppConfig settings;
  settings.WatchDogTimeout = 3600;
  settings.WatchDogTimeout2 = 60;
  testing::ScopedConfig config(settings);

  std::stop_source stop;
  auto done = std::async(std::launch::async,
                         [&] { return EntryPoint(stop.get_token(), testing::kLoopbackStart); });
  EXPECT_EQ(pinged.get_future().wait_for(30s), std::future_status::ready);
  stop.request_stop();
  EXPECT_EQ(done.get(), 0);
  // Exactly one ping: the first cycle's, with the hour-long pause still under way when the stop
  // arrives.
  EXPECT_EQ(service.Requests(), 1u);
}

TEST_F(StartupTest, StartsTheCameraMonitorOnThePipelinesCameraList) {
  dir.Write("pipeline-config.json", "{\"cams\": []}");
  std::stop_source stop;
  auto done = std::async(std::launch::async,
                         [&] { return EntryPoint(stop.get_token(), testing::kLoopbackStart); });
  const bool logged = log.WaitFor("Camera NTP: no cameras found in pipeline-config.json", 30s);
  stop.request_stop();
  EXPECT_EQ(done.get(), 0);
  EXPECT_TRUE(logged);
}

TEST_F(StartupTest, RemembersTheZoneAndServesTheCamerasWithoutMovingTimeAgain) {
  dir.Write("migrated_to_chrony", "");
  time::SetPrevTimeZone("");
  host.On("sudo sed -i '/^allow/d' /etc/chrony/chrony.conf ", testing::Exit(1));

  std::stop_source stop;
  auto done = std::async(std::launch::async,
                         [&] { return EntryPoint(stop.get_token(), testing::kLoopbackStart); });
  const bool logged = log.WaitFor("Error applying chrony camera server config: exit status 1", 30s);
  stop.request_stop();
  EXPECT_EQ(done.get(), 0);
  ASSERT_TRUE(logged);

  // The remembered zone joins the name with the fake's "+0100" offset, written as GMT+01:00.
  EXPECT_EQ(time::prevTimeZone(), "Europe/Berlin (GMT+01:00)");
  // With the marker present nothing of systemd-timesyncd is read.
  EXPECT_EQ(host.Count("timedatectl status | grep systemd-timesyncd.service"), 0u);
  EXPECT_EQ(host.Count("cat /etc/systemd/timesyncd.conf | grep '^NTP'"), 0u);
}

TEST_F(StartupTest, FailedLocaleEndsTheStart) {
  // A failed locale generation ends EntryPoint with 0 by itself, so it runs on the test thread.
  host.On("locale-gen && update-locale LANG=en_US.UTF-8 LC_ALL=en_US.UTF-8", testing::Exit(1));
  std::stop_source stop;
  EXPECT_EQ(EntryPoint(stop.get_token(), testing::kLoopbackStart), 0);
  const auto lines = log.Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "exit status 1");
  EXPECT_EQ(lines.back(), "Trellick exited");
  // Nothing after the locale: no device type, no time zone.
  EXPECT_EQ(host.Count("cat /sys/module/tegra_fuse/parameters/tegra_chip_id | tr -d '\r\n'"), 0u);
  EXPECT_FALSE(zones.FirstZoneFileRead().has_value());
  // The locale file of the test's working directory was written, no other.
  EXPECT_EQ(dir.Read("default-locale"), "LANG=en_US.UTF-8\nLC_ALL=en_US.UTF-8\n");
}

// The same text scripts the fake runner and finds the detection in the recorded commands, so both
// always agree.
const std::string kChipIdQuery =
    "cat /sys/module/tegra_fuse/parameters/tegra_chip_id | tr -d '\r\n'";
const std::string kModelQuery = "cat /proc/device-tree/model | tr -d '\r\n'";

class StartupBoardTest : public StartupTest {
 protected:
  // Runs the entry point until the maintenance task, started after the one-time steps, has made
  // its first pass; then stops it.
  void RunUntilMaintained() {
    // The handler is kept by host and may be called after this method returns, so the promise and
    // flag are shared_ptrs copied into the lambda, not locals on this stack frame.
    auto maintained = std::make_shared<std::promise<void>>();
    auto once = std::make_shared<std::once_flag>();
    host.Handle([maintained, once](const testing::Call& c) -> std::optional<testing::Outcome> {
      // The debug-group command stands for the first maintenance pass; call_once keeps a later
      // pass from setting the promise again, which would throw.
      if (c.command == "sudo getent group debug || sudo groupadd debug") {
        std::call_once(*once, [&] { maintained->set_value(); });
      }
      return std::nullopt;
    });
    dir.Write("migrated_to_chrony", "");
    std::stop_source stop;
    auto done = std::async(std::launch::async,
                           [&] { return EntryPoint(stop.get_token(), testing::kLoopbackStart); });
    const auto status = maintained->get_future().wait_for(30s);
    stop.request_stop();
    EXPECT_EQ(done.get(), 0);
    // Asserted only after the stop and the join, so a timeout never leaves EntryPoint running.
    ASSERT_EQ(status, std::future_status::ready);
  }

  // The commands between the device-type detection and the reading of the time zone.
  std::vector<std::string> BoardCommands() const {
    const auto commands = host.Commands();
    auto from = std::find(commands.begin(), commands.end(), kChipIdQuery);
    // Each failure comes back as one readable line, so EXPECT_EQ against a case's list prints why
    // it differs.
    if (from == commands.end()) return {"(no device-type detection)"};
    ++from;
    // The model query, when made, directly follows the chip-id query and belongs to the detection,
    // so it is skipped too.
    if (from != commands.end() && *from == kModelQuery) ++from;
    const auto zoneRead = zones.FirstZoneFileRead();
    if (!zoneRead || static_cast<std::ptrdiff_t>(*zoneRead) < from - commands.begin()) {
      return {"(no time zone read after the detection)"};
    }
    // Example: for chip id, model, "sudo nvfancontrol -q", "sudo hwclock --hctosys", then the zone
    // read, the slice is the two middle commands, as the Orin case expects.
    return {from, commands.begin() + static_cast<std::ptrdiff_t>(*zoneRead)};
  }
};

struct BoardCase {
  const char* name;
  std::string chipId;
  std::string model;
  std::string logged;
  std::vector<std::string> commands;  // between the detection and the time zone
  // gtest prints a failing case by its name rather than dumping its fields.
  friend void PrintTo(const BoardCase& c, std::ostream* os) { *os << c.name; }
};

class StartupBoardCaseTest : public StartupBoardTest,
                             public ::testing::WithParamInterface<BoardCase> {};

TEST_P(StartupBoardCaseTest, SetsUpTheBoardBeforeTheZoneIsRead) {
  const BoardCase& c = GetParam();
  config::AppConfig settings;
  settings.SwapEnabled = true;
  settings.SwapSize = 2048;
  settings.WatchDogTimeout = 3600;
  testing::ScopedConfig config(settings);
  host.On(kChipIdQuery, testing::Output(c.chipId));
  host.On(kModelQuery, testing::Output(c.model));
  host.On("sudo nvfancontrol -q", testing::Output("FAN_1:FAN_PROFILE:cool\n"));

  RunUntilMaintained();

  EXPECT_TRUE(log.Contains(c.logged)) << c.logged;
  EXPECT_EQ(BoardCommands(), c.commands);
}

// Chip id "33" runs the swap script with the configured 2048, "25" runs nothing, an empty chip id
// with an Orin model string queries the fan and reads the hardware clock, and nothing detected
// logs an error and runs nothing.
INSTANTIATE_TEST_SUITE_P(
    Boards, StartupBoardCaseTest,
    ::testing::Values(
        BoardCase{"Tegra210AppliesTheConfiguredSwap",
                  "33",
                  "",
                  "Device Type: 33",
                  {"sudo chmod +x scripts/enable-swap.sh", "sudo scripts/enable-swap.sh 2048"}},
        BoardCase{"Tegra194NeedsNothing", "25", "", "Device Type: 25", {}},
        BoardCase{"OrinGetsItsFanProfileAndClock",
                  "",
                  "NVIDIA Jetson Orin Nano Developer Kit",
                  "Device Type: orin",
                  {"sudo nvfancontrol -q", "sudo hwclock --hctosys"}},
        BoardCase{"UnknownBoardIsLoggedAndSkipped", "", "", "Error getting device type: ", {}}),
    testing::CaseName());

TEST_F(StartupBoardTest, Tegra210WithoutLoadedSettingsLeavesSwapAlone) {
  // What a configuration that failed to load leaves: no swap settings at all.
  testing::ScopedConfig config;
  host.On(kChipIdQuery, testing::Output("33"));

  RunUntilMaintained();

  EXPECT_TRUE(log.Contains("Device Type: 33"));
  EXPECT_TRUE(log.Contains("No swap settings loaded: swap left unchanged"));
  // Without swap settings the Tegra210 board runs nothing between the detection and the zone read.
  EXPECT_EQ(BoardCommands(), std::vector<std::string>{});
}

}  // namespace
}  // namespace trellick
