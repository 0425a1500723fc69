// The time settings over the HTTP API as a management tool on the LAN uses them: the road of one
// request that changes the NTP servers, the catalog with the appliance's zones, and the clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "appliance_test.h"

namespace trellick::e2e {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* kEmptyError = "{\n\t\"error_code\": 0\n}";

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The position of the first journal line equal to `line`; -1 when none.
long position(const std::vector<std::string>& journal, const std::string& line) {
  const auto it = std::find(journal.begin(), journal.end(), line);
  return it == journal.end() ? -1 : static_cast<long>(it - journal.begin());
}

class SettingsApiTest : public ApplianceTest {
 protected:
  // The start is over once chrony has been made the cameras' time server. Unless the test chose
  // its own, the appliance knows a few zones only: every change of the settings walks the zone
  // list, which takes one `date` per zone.
  void StartAgent() {
    if (!sandbox().State("timezones")) {
      sandbox().SetState("timezones", "UTC\nEtc/UTC\nEurope/Berlin\nAsia/Kolkata\n");
    }
    ASSERT_EQ(sandbox().StartAgent(), "");
    ASSERT_TRUE(sandbox().WaitForLog(
        "Executing command: sudo systemctl enable chrony && sudo systemctl restart chrony"))
        << sandbox().Log();
  }
};

// The appliance's default route as the kernel has it.
std::string DefaultRoute(const Sandbox& box) {
  const auto run = box.Exec(Side::Appliance, {"ip", "-4", "route", "show", "default"});
  return run.out;
}

TEST_F(SettingsApiTest, AGatewayTheKernelRefusesLeavesTheDefaultRouteInPlace) {
  StartAgent();
  const std::string before = DefaultRoute(sandbox());
  ASSERT_THAT(before, HasSubstr("default via 192.0.2.1 dev eth0"));

  const HttpResponse bad = sandbox().Http("POST", "/api/config",
                                          R"([{"name": "defaultGateway", "value": "127.0.0.1"}])");
  ASSERT_EQ(bad.error, "");
  EXPECT_THAT(bad.body, HasSubstr("\"error_code\": 303")) << sandbox().Log();
  EXPECT_EQ(DefaultRoute(sandbox()), before);

  // The right gateway changes nothing and still works; another one in the network moves the route.
  const HttpResponse same = sandbox().Http("POST", "/api/config",
                                           R"([{"name": "defaultGateway", "value": "192.0.2.1"}])");
  EXPECT_EQ(same.body, "") << sandbox().Log();
  EXPECT_EQ(DefaultRoute(sandbox()), before);
  const HttpResponse moved = sandbox().Http(
      "POST", "/api/config", R"([{"name": "defaultGateway", "value": "192.0.2.64"}])");
  EXPECT_EQ(moved.body, "") << sandbox().Log();
  EXPECT_THAT(DefaultRoute(sandbox()), HasSubstr("default via 192.0.2.64 dev eth0"));
}

TEST_F(SettingsApiTest, NewNtpServersFromTheLanReachChronyAndReadBack) {
  StartAgent();
  sandbox().ClearJournal();

  const HttpResponse change =
      sandbox().Http("POST", "/api/config",
                     R"([{"name": "ntpServer_0", "value": "ntp1.example.net"},
                         {"name": "ntpServer_1", "value": "198.51.100.7"},
                         {"name": "ntpEnable", "value": "true"},
                         {"name": "ntpPollIntervalMin", "value": "4"},
                         {"name": "ntpPollIntervalMax", "value": "8"}])");
  ASSERT_EQ(change.error, "");
  EXPECT_EQ(change.status, 200);
  EXPECT_EQ(change.body, "") << sandbox().Log();

  const auto conf = sandbox().ReadFile("/etc/chrony/chrony.conf");
  ASSERT_TRUE(conf.has_value());
  std::vector<std::string> managed;
  for (const auto& line : lines(*conf)) {
    for (const char* prefix : {"server", "pool", "makestep", "maxdistance", "allow", "local "}) {
      if (line.starts_with(prefix)) {
        managed.push_back(line);
        break;
      }
    }
  }
  EXPECT_THAT(managed,
              ::testing::ElementsAre("server ntp1.example.net minpoll 4 maxpoll 8",
                                     "server 198.51.100.7 minpoll 4 maxpoll 8", "makestep 1 -1",
                                     "maxdistance 16.0", "allow", "local stratum 10"));
  EXPECT_THAT(sandbox().Journal(), Contains("systemctl restart chrony"));

  const HttpResponse read = sandbox().Http("GET", "/api/config");
  EXPECT_EQ(read.status, 200);
  EXPECT_THAT(read.body,
              HasSubstr("\"name\": \"ntpServer_0\",\n\t\t\"value\": \"ntp1.example.net\""));
  EXPECT_THAT(read.body, HasSubstr("\"name\": \"ntpServer_1\",\n\t\t\"value\": \"198.51.100.7\""));
  EXPECT_THAT(read.body, HasSubstr("\"name\": \"ntpPollIntervalMax\",\n\t\t\"value\": \"8\""));
  EXPECT_THAT(read.body, HasSubstr("\"name\": \"defaultGateway\",\n\t\t\"value\": \"192.0.2.1\""));
  EXPECT_FALSE(sandbox().AgentExit().has_value());
}

TEST_F(SettingsApiTest, CatalogListsTheAppliancesZonesWithTheirOffsets) {
  // Zones without daylight saving time, so the offsets do not depend on the date of the run.
  sandbox().SetState("timezones", "Asia/Kolkata\nAmerica/Sao_Paulo\nEtc/UTC\nAsia/Tokyo\n");
  StartAgent();
  const HttpResponse catalog = sandbox().Http("GET", "/api/config/catalog");
  EXPECT_EQ(catalog.status, 200);
  EXPECT_THAT(catalog.body,
              HasSubstr("\"available_values\": [\n\t\t\t\t\"Asia/Kolkata (GMT+05:30)\",\n\t\t\t\t"
                        "\"America/Sao_Paulo (GMT-03:00)\",\n\t\t\t\t\"Etc/UTC (GMT+00:00)\",\n"
                        "\t\t\t\t\"Asia/Tokyo (GMT+09:00)\"\n\t\t\t]"))
      << catalog.body;
}

TEST_F(SettingsApiTest, DateTimeIsReadAndSetAfterNtpIsSwitchedOff) {
  StartAgent();
  const HttpResponse now = sandbox().Http("GET", "/api/datetime");
  EXPECT_EQ(now.status, 200);
  EXPECT_TRUE(std::regex_match(now.body, std::regex(R"(\[\n\t\{\n\t\t"name": "datetime",\n\t\t)"
                                                    R"("value": "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)"
                                                    R"(\\n"\n\t\}\n\])")))
      << now.body;

  sandbox().ClearJournal();
  const HttpResponse set = sandbox().Http(
      "POST", "/api/datetime", R"([{"name": "datetime", "value": "2031-02-03T04:05:06"}])");
  EXPECT_EQ(set.status, 200);
  EXPECT_EQ(set.body, kEmptyError) << sandbox().Log();
  EXPECT_EQ(sandbox().State("clock-set"), std::optional<std::string>("2031-02-03 04:05:06\n"));

  const auto journal = sandbox().Journal();
  const long sourcesRemoved = position(journal, "sudo sed -i '/^server/d' /etc/chrony/chrony.conf");
  const long clockSet = position(journal, "timedatectl set-time '2031-02-03 04:05:06'");
  ASSERT_GE(sourcesRemoved, 0);
  ASSERT_GE(clockSet, 0);
  EXPECT_LT(sourcesRemoved, clockSet) << "NTP is switched off before the clock is set";
  // The hardware clock is copied only by the zone step of switching NTP off: timedatectl did it.
  EXPECT_EQ(std::count(journal.begin(), journal.end(), "sudo hwclock --systohc"), 1);
  const auto conf = sandbox().ReadFile("/etc/chrony/chrony.conf");
  ASSERT_TRUE(conf.has_value());
  EXPECT_THAT(lines(*conf), Not(Contains(StartsWith("server "))));
}

TEST_F(SettingsApiTest, ClockSettingFallsBackToDateAndReportsItsFailure) {
  StartAgent();
  sandbox().Answer("timedatectl set-time *", 1);
  // date is the real tool: its call is answered by the sudo stand-in, so the clock is never set.
  sandbox().Answer("sudo date -s *", 1);
  sandbox().ClearJournal();
  const HttpResponse set = sandbox().Http(
      "PUT", "/api/datetime", R"([{"name": "datetime", "value": "2031-02-03 04:05:06"}])");
  EXPECT_EQ(set.status, 200);
  EXPECT_EQ(set.body, "{\n\t\"error_code\": 701,\n\t\"error_message\": \"exit status 1\"\n}");
  const auto journal = sandbox().Journal();
  EXPECT_THAT(journal, Contains("sudo date -s '2031-02-03 04:05:06'"));
  // Only the zone step of switching NTP off copied the hardware clock; after date failed, nothing.
  EXPECT_EQ(std::count(journal.begin(), journal.end(), "sudo hwclock --systohc"), 1);
}

TEST_F(SettingsApiTest, ATimeThatIsNoDateAndTimeNeverReachesTheClockTools) {
  StartAgent();
  struct Case {
    const char* value;
    const char* message;
  };
  // An option for the clock tools, and a text of the right form that names no moment: both are
  // judged before NTP is switched off.
  const Case cases[] = {
      {"-H 198.51.100.9", "invalid date and time \\\"-H 198.51.100.9\\\": expected YYYY-MM-DD "
                          "HH:MM:SS"},
      {"2024-13-45 25:61:61",
       "invalid date and time \\\"2024-13-45 25:61:61\\\": expected a month of 01 to 12"},
  };
  const auto conf = sandbox().ReadFile("/etc/chrony/chrony.conf");
  ASSERT_TRUE(conf.has_value());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    sandbox().ClearJournal();
    const HttpResponse set =
        sandbox().Http("POST", "/api/datetime",
                       std::string(R"([{"name": "datetime", "value": ")") + c.value + R"("}])");
    EXPECT_EQ(set.status, 200);
    EXPECT_EQ(set.body, std::string("{\n\t\"error_code\": 701,\n\t\"error_message\": \"") +
                            c.message + "\"\n}");
    const auto journal = sandbox().Journal();
    EXPECT_THAT(journal, Not(Contains(HasSubstr("set-time "))));
    EXPECT_THAT(journal, Not(Contains(HasSubstr("date -s"))));
    // A refused request changes nothing: NTP stays on, chrony keeps its sources.
    EXPECT_THAT(journal, Not(Contains(HasSubstr("chrony.conf"))));
    EXPECT_THAT(journal, Not(Contains(HasSubstr("restart chrony"))));
    EXPECT_EQ(sandbox().ReadFile("/etc/chrony/chrony.conf"), conf);
    EXPECT_FALSE(sandbox().State("clock-set").has_value());
  }
}

}  // namespace
}  // namespace trellick::e2e
