#include "time/time_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/agent_metrics.h"
#include "captured_lines.h"
#include "config/config.h"
#include "fake_runner.h"
#include "fake_zones.h"
#include "scoped_config.h"
#include "scoped_work_dir.h"

namespace trellick::time {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr const char* kSourcesQuery = "cat /etc/chrony/chrony.conf | grep -E '^server|^pool'";
constexpr const char* kServerQuery = "cat /etc/chrony/chrony.conf | grep \"^server\"";
constexpr const char* kRouteQuery = "ip route | grep default | grep eth0 | tr '\\n' ' '";

// A host in Berlin whose configured interface is eth0.
class TimeConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::AppConfig settings;
    settings.NetworkName = "eth0";
    scopedConfig.Set(settings);
    host.On(kRouteQuery, testing::Output("default via 192.0.2.1 dev eth0 proto static "));
  }

  testing::ScopedConfig scopedConfig;
  testing::ScopedWorkDir dir;
  testing::FakeRunner host;
  testing::FakeZones zones{host, {{"Europe/Berlin", "+0100"}}, "Europe/Berlin"};
  testing::LogCapture log;
};

TEST_F(TimeConfigTest, ReadsServersAndPollingLimitsWrittenByAnApplication) {
  const std::string lines =
      "server a.example minpoll 4 maxpoll 6\nserver b.example minpoll 4 maxpoll 6\n";
  host.On(kSourcesQuery, testing::Output(lines));
  host.On(kServerQuery, testing::Output(lines));

  auto config = GetSystemConfig();
  ASSERT_TRUE(config.ok()) << base::DescribeError(config.error());
  EXPECT_EQ(base::json::Marshal(*config),
            R"j({"timezone":"Europe/Berlin (GMT+01:00)","ntpEnable":true,)j"
            R"("ntpServer":["a.example","b.example"],"ntpPollIntervalMin":4,)"
            R"("ntpPollIntervalMax":6,"defaultGateway":"192.0.2.1","error":{"error_code":0}})");
  // The server query runs once for the names and once for each limit; nothing is logged.
  EXPECT_EQ(host.Count(kServerQuery), 3u);
  EXPECT_THAT(log.Lines(), IsEmpty());
}

TEST_F(TimeConfigTest, PollingLimitsComeFromTheFirstKeywordAcrossAllServerLines) {
  struct Case {
    const char* lines;
    std::int64_t min;
    std::int64_t max;
  };
  const Case cases[] = {
      {"server a.example iburst minpoll 4\nserver b.example maxpoll 9 minpoll 2\n", 4, 9},
      {"server a.example minpoll x maxpoll 6\n", 0, 6},  // not a number
      {"server a.example maxpoll 6 minpoll\n", 1, 6},    // keyword is the last word
      {"server a.example\nserver b.example\n", 1, 1},    // no keywords
      {"server a.example minpoll -1 maxpoll +3\n", -1, 3},
  };
  for (const auto& c : cases) {
    host.On(kServerQuery, testing::Output(c.lines));
    auto config = GetSystemConfig();
    ASSERT_TRUE(config.ok());
    EXPECT_EQ(config->NTPPollIntervalMin, c.min) << c.lines;
    EXPECT_EQ(config->NTPPollIntervalMax, c.max) << c.lines;
  }
}

TEST_F(TimeConfigTest, PoolOnlyFileGivesCachedOrDefaultServers) {
  host.On(kSourcesQuery, testing::Output("pool 2.debian.pool.ntp.org iburst\n"));
  host.On(kServerQuery, testing::Exit(1));

  auto config = GetSystemConfig();
  ASSERT_TRUE(config.ok());
  EXPECT_TRUE(config->NTPEnable);
  EXPECT_THAT(config->NTPServer, ElementsAre(kDefaultNTPServer));
  EXPECT_EQ(config->NTPPollIntervalMin, 1);
  EXPECT_EQ(config->NTPPollIntervalMax, 1);

  dir.Write("config/ntp_servers_cache.json", R"(["c.example","d.example"])");
  config = GetSystemConfig();
  ASSERT_TRUE(config.ok());
  EXPECT_THAT(config->NTPServer, ElementsAre("c.example", "d.example"));
}

TEST_F(TimeConfigTest, NtpIsOffWithoutServerOrPoolLines) {
  host.On(kSourcesQuery, testing::Exit(1));
  host.On(kServerQuery, testing::Exit(1));
  auto config = GetSystemConfig();
  ASSERT_TRUE(config.ok());
  EXPECT_FALSE(config->NTPEnable);

  // A line that only begins with the word, or lacks the name, does not count.
  host.On(kSourcesQuery, testing::Output("servers\npool\n"));
  config = GetSystemConfig();
  ASSERT_TRUE(config.ok());
  EXPECT_FALSE(config->NTPEnable);
}

TEST_F(TimeConfigTest, MissingDefaultRouteIsNotedInsideASuccessfulRead) {
  host.On(kRouteQuery, testing::Exit(1));
  auto config = GetSystemConfig();
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(config->DefaultGateway, "");
  EXPECT_EQ(config->Error,
            base::MakeError(base::StatusGatewayGettingError, testing::ExitFailure(1)));
  EXPECT_THAT(base::json::Marshal(*config),
              HasSubstr(R"("defaultGateway":"","error":{"error_code":302}})"));

  host.On(kRouteQuery, testing::Output(""));
  config = GetSystemConfig();
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(config->Error, base::MakeError(base::StatusGatewayGettingError));
}

TEST_F(TimeConfigTest, AnInterfaceNameReachesGrepAsOneQuotedWord) {
  config::AppConfig settings;
  settings.NetworkName = "eth9;id>x";
  scopedConfig.Set(settings);
  (void)GetSystemConfig();
  EXPECT_THAT(host.Commands(),
              ::testing::Contains(R"(ip route | grep default | grep 'eth9;id>x' | tr '\n' ' ')"));
}

// A default route without a gateway (what "ip route replace default via 0.0.0.0" leaves) is read
// like a missing one: the rest of the settings answer, so that a new gateway can be set.
TEST_F(TimeConfigTest, DefaultRouteWithoutGatewayIsNotedInsideASuccessfulRead) {
  host.On(kRouteQuery, testing::Output("default dev eth0 scope link "));
  auto config = GetSystemConfig();
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(config->DefaultGateway, "");
  EXPECT_EQ(config->Error, base::MakeError(base::StatusGatewayGettingError));
  EXPECT_EQ(config->TimeZone, "Europe/Berlin (GMT+01:00)");
  EXPECT_EQ(CurrentDefaultGateway(), "");
}

TEST_F(TimeConfigTest, ZoneFailureFailsTheRead) {
  zones.FailZoneFile(true);
  auto config = GetSystemConfig();
  ASSERT_FALSE(config.ok());
  EXPECT_EQ(config.error().Code, base::StatusTimeZoneGettingError);
}

TEST(SystemConfigJson, ReadsBackWhatItWrites) {
  SystemConfig in;
  in.TimeZone = "Asia/Kolkata (GMT+05:30)";
  in.NTPEnable = true;
  in.NTPServer = {"a.example"};
  in.NTPPollIntervalMin = 3;
  in.NTPPollIntervalMax = 5;
  in.DefaultGateway = "192.0.2.1";
  in.Error = base::Error{base::StatusGatewayGettingError, std::nullopt, "no route"};
  const std::string text = base::json::Marshal(in);
  EXPECT_THAT(text, HasSubstr(R"("error":{"error_code":302,"error_message":"no route"})"));
  SystemConfig out;
  ASSERT_EQ(base::json::Unmarshal(text, out), std::nullopt);
  EXPECT_EQ(base::json::Marshal(out), text);
}

// systemd-timesyncd, the former time service.
class OldConfigTest : public TimeConfigTest {
 protected:
  static constexpr const char* kOldStatus = "timedatectl status | grep systemd-timesyncd.service";
  static constexpr const char* kNewStatus = "timedatectl status | grep \"NTP service\"";
  static constexpr const char* kNtp = "cat /etc/systemd/timesyncd.conf | grep '^NTP'";
  static constexpr const char* kMin =
      "cat /etc/systemd/timesyncd.conf | grep '^PollIntervalMinSec'";
  static constexpr const char* kMax =
      "cat /etc/systemd/timesyncd.conf | grep '^PollIntervalMaxSec'";
};

TEST_F(OldConfigTest, ReadsServersAndIntervalsInSeconds) {
  host.On(kOldStatus, testing::Output("systemd-timesyncd.service active: yes\n"));
  host.On(kNtp, testing::Output("NTP=0.debian.pool.ntp.org  ab time.example\n"));
  host.On(kMin, testing::Output("PollIntervalMinSec=64\n"));
  host.On(kMax, testing::Output("PollIntervalMaxSec= 1024s\n"));

  auto config = GetOldSystemConfig();
  ASSERT_TRUE(config.ok()) << base::DescribeError(config.error());
  EXPECT_EQ(config->TimeZone, "Europe/Berlin (GMT+01:00)");
  EXPECT_TRUE(config->NTPEnable);
  // Pieces of two characters or without a dot are dropped; the last keeps its line end until the
  // list is cleaned.
  EXPECT_THAT(config->NTPServer, ElementsAre("0.debian.pool.ntp.org", "time.example\n"));
  EXPECT_EQ(config->NTPPollIntervalMin, 64);
  EXPECT_EQ(config->NTPPollIntervalMax, 1024);
  EXPECT_EQ(config->DefaultGateway, "192.0.2.1");
  EXPECT_EQ(host.Count(kNewStatus), 0u);

  // Queries of the migration are logged, except the maximum and the gateway.
  EXPECT_TRUE(log.Contains(std::string("Executing command: ") + kOldStatus));
  EXPECT_TRUE(log.Contains(std::string("Executing command: ") + kNtp));
  EXPECT_TRUE(log.Contains(std::string("Executing command: ") + kMin));
  EXPECT_THAT(log.Lines(), Not(::testing::Contains(HasSubstr("PollIntervalMaxSec"))));
  EXPECT_THAT(log.Lines(), Not(::testing::Contains(HasSubstr("ip route"))));
}

TEST_F(OldConfigTest, StatusLineForms) {
  struct Case {
    const char* oldForm;  // nullptr: the query fails
    const char* newForm;
    bool enabled;
  };
  const Case cases[] = {
      {"systemd-timesyncd.service active: yes\n", nullptr, true},
      {"systemd-timesyncd.service active: no\n", nullptr, false},
      {nullptr, "                NTP service: active\n", true},
      {nullptr, "                NTP service: inactive\n", false},
      {nullptr, "                NTP service: n/a\n", false},
  };
  for (const auto& c : cases) {
    host.On(kOldStatus, c.oldForm ? testing::Output(c.oldForm) : testing::Exit(1));
    host.On(kNewStatus, c.newForm ? testing::Output(c.newForm) : testing::Exit(1));
    auto config = GetOldSystemConfig();
    ASSERT_TRUE(config.ok());
    EXPECT_EQ(config->NTPEnable, c.enabled) << (c.oldForm ? c.oldForm : c.newForm);
  }
}

TEST_F(OldConfigTest, DefaultsWithoutSettings) {
  host.On(kOldStatus, testing::Exit(1));
  host.On(kNewStatus, testing::Output("NTP service: active\n"));
  host.On(kNtp, testing::Exit(1));
  host.On(kMin, testing::Exit(1));
  host.On(kMax, testing::Exit(1));
  auto config = GetOldSystemConfig();
  ASSERT_TRUE(config.ok());
  EXPECT_THAT(config->NTPServer, ElementsAre(kDefaultNTPServer));
  EXPECT_EQ(config->NTPPollIntervalMin, 32);
  EXPECT_EQ(config->NTPPollIntervalMax, 2048);

  // A zero, a value without digits or two settings in one answer count as no setting.
  host.On(kNtp, testing::Output("NTP=a.example\nNTP=b.example\n"));
  host.On(kMin, testing::Output("PollIntervalMinSec=0\n"));
  host.On(kMax, testing::Output("PollIntervalMaxSec=infinity\n"));
  config = GetOldSystemConfig();
  ASSERT_TRUE(config.ok());
  EXPECT_THAT(config->NTPServer, ElementsAre(kDefaultNTPServer));
  EXPECT_EQ(config->NTPPollIntervalMin, 32);
  EXPECT_EQ(config->NTPPollIntervalMax, 2048);
}

TEST_F(OldConfigTest, UnqueryableServiceGives504) {
  host.On(kOldStatus, testing::Exit(1));
  host.On(kNewStatus, testing::Exit(1));
  auto config = GetOldSystemConfig();
  ASSERT_FALSE(config.ok());
  EXPECT_EQ(config.error(), base::MakeError(base::StatusNtpGettingError, testing::ExitFailure(1)));
}

TEST(GetSyncStatus, SynchronizedOnlyToAServerOrPeerInUseOrCombined) {
  const std::string header =
      "MS Name/IP address         Stratum Poll Reach LastRx Last sample\n"
      "===============================================================================\n";
  struct Case {
    std::string output;
    bool synced;
  };
  const Case cases[] = {
      {header + "^? 192.0.2.5   0   6     0     -     +0ns[   +0ns] +/-    0ns\n"
                "^- 192.0.2.6   2   6   377    12  +1ms[ +1ms] +/- 20ms\n",
       false},
      {header + "^+ 192.0.2.6   2   6   377    12  +1ms[ +1ms] +/- 20ms\n", true},
      {header + "^* 192.0.2.6   2   6   377    12  +1ms[ +1ms] +/- 20ms\n", true},
      {header + "=* 192.0.2.7   2   6   377    12  +1ms[ +1ms] +/- 20ms\n", true},
      {header + "#* GPS0   0   4   377    12  +1ms[ +1ms] +/- 20ms\n", false},
      {header, false},
  };
  for (const auto& c : cases) {
    testing::FakeRunner host;
    host.On("chronyc -n sources", testing::Output(c.output));
    EXPECT_EQ(GetSyncStatus().NTPSynced, c.synced) << c.output;
    // The metrics keep what the last check found.
    EXPECT_EQ(base::metrics::Agent().clockSynchronized.Value({"chrony"}), c.synced ? 1 : 0);
  }
  testing::FakeRunner host;
  testing::LogCapture log;
  host.On("chronyc -n sources", testing::Exit(1, "506 Cannot talk to daemon\n"));
  EXPECT_FALSE(GetSyncStatus().NTPSynced);
  EXPECT_EQ(base::metrics::Agent().clockSynchronized.Value({"chrony"}), 0);
  EXPECT_EQ(base::json::Marshal(GetSyncStatus()), R"({"ntpSynced":false})");
}

TEST(SanitizeNTPServers, KeepsDistinctHostNamesInOrder) {
  EXPECT_THAT(sanitizeNTPServers({" a.example ", "b.example\n", "a.example", "", "  ", "fe80::1",
                                  "192.0.2.1", "b.example", "under_score.example"}),
              ElementsAre("a.example", "b.example", "fe80::1", "192.0.2.1"));
  // Nothing that a shell or chrony's file would read as more than a name survives.
  EXPECT_THAT(sanitizeNTPServers({"a b", "a'b", "a\"b", "a;reboot", "$(reboot)", "`reboot`", "a\nb",
                                  "a/b", "a>b", "a\\b", "-x", "--help", "-"}),
              IsEmpty());
}

TEST(NtpServersCache, SavesCompactAndLoadsClean) {
  testing::ScopedWorkDir dir;
  ::mkdir("config", 0755);
  saveCachedNTPServers({" a.example", "a.example", "b.example", "x;y"});
  EXPECT_EQ(dir.Read("config/ntp_servers_cache.json"), R"(["a.example","b.example"])");
  struct stat st {};
  ASSERT_EQ(::stat("config/ntp_servers_cache.json", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_THAT(loadCachedNTPServers(), ElementsAre("a.example", "b.example"));

  // An empty or unusable list leaves the cache as it was.
  saveCachedNTPServers({});
  saveCachedNTPServers({"bad name"});
  EXPECT_EQ(dir.Read("config/ntp_servers_cache.json"), R"(["a.example","b.example"])");

  dir.Write("config/ntp_servers_cache.json", R"j([" c.example ","c.example","$(x)"])j");
  EXPECT_THAT(loadCachedNTPServers(), ElementsAre("c.example"));
  for (const char* bad : {"", "{broken", R"({"a":1})", R"(["a.example",1])", "null"}) {
    dir.Write("config/ntp_servers_cache.json", bad);
    EXPECT_THAT(loadCachedNTPServers(), IsEmpty()) << bad;
  }
  EXPECT_THAT(loadCachedNTPServers("config/missing.json"), IsEmpty());
}

}  // namespace
}  // namespace trellick::time
