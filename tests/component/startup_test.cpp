#include "startup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>

#include "captured_lines.h"
#include "config/config.h"
#include "fake_host_interfaces.h"
#include "fake_runner.h"
#include "loopback_start.h"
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
    dir.Write("config/applications.json", "[]");
  }
  testing::ScopedWorkDir dir;
  testing::LogCapture log;
  testing::StdoutCapture out;
  testing::FakeRunner host;
};

TEST_F(StartupTest, LogsStartAndHostNameThenWaitsUntilStopped) {
  std::stop_source stop;
  auto done = std::async(std::launch::async,
                         [&] { return EntryPoint(stop.get_token(), testing::kLoopbackStart); });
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
  Initialise();
  ASSERT_FALSE(log.Lines().empty());
  EXPECT_TRUE(log.Lines()[0].starts_with("Init error: ")) << log.Lines()[0];
  EXPECT_EQ(config::Config()->NetworkName, "");
  EXPECT_EQ(dir.Read("config/config.json"), "{broken");
  // Then the netplan document is read (without an interface nothing can be created from the live
  // state) and dhclient is stopped.
  EXPECT_THAT(host.Commands(),
              ::testing::ElementsAre("cat /etc/netplan/01-networkd.yaml | tr '\\n' '$'",
                                     "sudo pkill dhclient"));
  EXPECT_TRUE(log.Contains("Error creating netplan config: no interface configured"));
}

TEST_F(StartupTest, ChecksTheMachineIdentityAndTunesTheRoutesInTheirPlaces) {
  dir.Write("migrated_to_chrony", "");
  config::AppConfig settings;
  settings.NetworkName = "eth0";
  settings.RtoMin = "10ms";
  settings.WatchDogTimeout = 3600;
  testing::ScopedConfig config(settings);
  testing::FakeHostInterfaces interfaces({{"eth0", {0x02, 0x54, 0x52, 0x00, 0x02, 0x0a}, {}}});
  host.On("cat /etc/machine-id", testing::Output("5c1f0e9a7d2b4c3e8f6a1b0d9e2c7f41\n"));
  host.On("ip route", testing::Output("default via 192.0.2.1 dev eth0 proto static\n"));

  std::stop_source stop;
  auto done = std::async(std::launch::async,
                         [&] { return EntryPoint(stop.get_token(), testing::kLoopbackStart); });
  const bool tuned = log.WaitFor(
      "Set ip route sudo ip route change default via 192.0.2.1 dev eth0 proto static rto_min 10ms",
      30s);
  stop.request_stop();
  EXPECT_EQ(done.get(), 0);
  ASSERT_TRUE(tuned);

  const auto commands = host.Commands();
  auto at = [&](const std::string& command) {
    return std::find(commands.begin(), commands.end(), command) - commands.begin();
  };
  // The identity right after the applications list, the first route pass after the time zone and
  // before chrony serves the cameras.
  EXPECT_LT(at("cat /etc/machine-id"), at("cat /etc/timezone"));
  EXPECT_LT(at("cat /etc/timezone"), at("ip route"));
  EXPECT_LT(at("ip route"),
            at("sudo ip route change default via 192.0.2.1 dev eth0 proto static rto_min 10ms"));
  EXPECT_LT(at("ip route"), at("sudo sed -i '/^allow/d' /etc/chrony/chrony.conf "));
  EXPECT_LT(at("sudo sed -i '/^allow/d' /etc/chrony/chrony.conf "), std::ssize(commands));
  EXPECT_LT(at("echo 02545200020a02545200020a02545200 > /etc/machine-id"), std::ssize(commands));
  EXPECT_TRUE(out.Contains("Machine ID doesn't match"));
}

TEST_F(StartupTest, MissingApplicationsListEndsTheStart) {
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
  EXPECT_EQ(service.Requests(), 1u);
}

TEST_F(StartupTest, RemembersTheZoneAndServesTheCamerasWithoutMovingTimeAgain) {
  dir.Write("migrated_to_chrony", "");
  time::SetPrevTimeZone("");
  host.On("cat /etc/timezone", testing::Output("Europe/Berlin\n"));
  host.On("TZ='Europe/Berlin' date '+%z'", testing::Output("+0100\n"));
  host.On("sudo sed -i '/^allow/d' /etc/chrony/chrony.conf ", testing::Exit(1));

  std::stop_source stop;
  auto done = std::async(std::launch::async,
                         [&] { return EntryPoint(stop.get_token(), testing::kLoopbackStart); });
  const bool logged = log.WaitFor("Error applying chrony camera server config: exit status 1", 30s);
  stop.request_stop();
  EXPECT_EQ(done.get(), 0);
  ASSERT_TRUE(logged);

  EXPECT_EQ(time::prevTimeZone(), "Europe/Berlin (GMT+01:00)");
  // With the marker present nothing of systemd-timesyncd is read.
  EXPECT_EQ(host.Count("timedatectl status | grep systemd-timesyncd.service"), 0u);
  EXPECT_EQ(host.Count("cat /etc/systemd/timesyncd.conf | grep '^NTP'"), 0u);
}

}  // namespace
}  // namespace trellick
