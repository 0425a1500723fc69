/*
 * Tests how the agent reads the host's time settings. GetSystemConfig reads chrony's file and the
 * route table in-process through fake host files and takes the zone from a fake zone list. A
 * missing gateway comes back as a note inside a successful result, and the chrony parsing is
 * compared with bash grep lines fed the same file. GetOldSystemConfig reads systemd-timesyncd's
 * settings through shell queries answered by a fake runner. Further tests cover GetSyncStatus on
 * chronyc's source list and its metric, the JSON round trip of SystemConfig, and the cleaning,
 * saving and loading of the cached NTP server list.
 */
#include "time/time_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/agent_metrics.h"
#include "captured_lines.h"
#include "config/config.h"
#include "fake_host_files.h"
#include "fake_runner.h"
#include "fake_zones.h"
#include "named_cases.h"
#include "scoped_config.h"
#include "scoped_work_dir.h"

namespace trellick::time {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Path under which the fake host files hold chrony's configuration for GetSystemConfig to read.
constexpr const char* kChronyConf = "/etc/chrony/chrony.conf";

// A host in Berlin whose configured interface is eth0.
class TimeConfigTest : public ::testing::Test {
 protected:
  // The configured interface decides which route table rows count; each test starts with a default
  // route through eth0, so the gateway is found unless a test replaces the table.
  void SetUp() override {
    config::AppConfig settings;
    settings.NetworkName = "eth0";
    scopedConfig.Set(settings);
    files.WriteRoutes("eth0", "010200C0");  // via 192.0.2.1
  }

  testing::ScopedConfig scopedConfig;
  testing::ScopedWorkDir dir;
  testing::FakeHostFiles files;
  testing::FakeRunner host;
  // One zone, Berlin at +0100, which the reads report as the label "Europe/Berlin (GMT+01:00)".
  testing::FakeZones zones{host, {{"Europe/Berlin", "+0100"}}, "Europe/Berlin"};
  testing::LogCapture log;
};

TEST_F(TimeConfigTest, ReadsServersAndPollingLimitsWrittenByAnApplication) {
  const std::string lines =
      "server a.example minpoll 4 maxpoll 6\nserver b.example minpoll 4 maxpoll 6\n";
  // The comment line and the makestep line are skipped; the two server lines give the names, in
  // file order, and the limits.
  files.Write(kChronyConf, "# written by the agent\nmakestep 1 3\n" + lines);

  auto config = GetSystemConfig();
  ASSERT_TRUE(config.ok()) << base::DescribeError(config.error());
  // Error code 0 in the answer means the default route through eth0 was found.
  EXPECT_EQ(base::json::Marshal(*config),
            R"j({"timezone":"Europe/Berlin (GMT+01:00)","ntpEnable":true,)j"
            R"("ntpServer":["a.example","b.example"],"ntpPollIntervalMin":4,)"
            R"("ntpPollIntervalMax":6,"defaultGateway":"192.0.2.1","error":{"error_code":0}})");
  // The file and the route table are read in-process: no command runs, nothing is logged.
  EXPECT_THAT(host.Commands(), IsEmpty());
  EXPECT_THAT(log.Lines(), IsEmpty());
}

TEST_F(TimeConfigTest, PollingLimitsComeFromTheFirstKeywordAcrossAllServerLines) {
  struct Case {
    const char* lines;
    std::int64_t min;
    std::int64_t max;
  };
  // Each limit comes from the first server line holding its keyword. In the first case minpoll 4
  // comes from line one and maxpoll 9 from line two, and line two's minpoll 2 is ignored. A word
  // that is not a number gives 0, a keyword with nothing after it or no keyword gives 1, and a
  // sign is accepted.
  const Case cases[] = {
      {"server a.example iburst minpoll 4\nserver b.example maxpoll 9 minpoll 2\n", 4, 9},
      {"server a.example minpoll x maxpoll 6\n", 0, 6},  // not a number
      {"server a.example maxpoll 6 minpoll\n", 1, 6},    // keyword is the last word
      {"server a.example\nserver b.example\n", 1, 1},    // no keywords
      {"server a.example minpoll -1 maxpoll +3\n", -1, 3},
  };
  for (const auto& c : cases) {
    files.Write(kChronyConf, c.lines);
    auto config = GetSystemConfig();
    ASSERT_TRUE(config.ok());
    EXPECT_EQ(config->NTPPollIntervalMin, c.min) << c.lines;
    EXPECT_EQ(config->NTPPollIntervalMax, c.max) << c.lines;
  }
}

TEST_F(TimeConfigTest, PoolOnlyFileGivesCachedOrDefaultServers) {
  // A pool line alone turns NTP on but names no server, so the list falls back to
  // kDefaultNTPServer and both limits to 1.
  files.Write(kChronyConf, "pool 2.debian.pool.ntp.org iburst\n");

  auto config = GetSystemConfig();
  ASSERT_TRUE(config.ok());
  EXPECT_TRUE(config->NTPEnable);
  EXPECT_THAT(config->NTPServer, ElementsAre(kDefaultNTPServer));
  EXPECT_EQ(config->NTPPollIntervalMin, 1);
  EXPECT_EQ(config->NTPPollIntervalMax, 1);

  // Once the cache file holds a list, a pool-only file reports the cached servers instead of the
  // default.
  dir.Write("config/ntp_servers_cache.json", R"(["c.example","d.example"])");
  config = GetSystemConfig();
  ASSERT_TRUE(config.ok());
  EXPECT_THAT(config->NTPServer, ElementsAre("c.example", "d.example"));
}

TEST_F(TimeConfigTest, NtpIsOffWithoutServerOrPoolLines) {
  // No file at all.
  auto config = GetSystemConfig();
  ASSERT_TRUE(config.ok());
  // With no chrony file the read still succeeds, with NTP off.
  EXPECT_FALSE(config->NTPEnable);

  // A line that only begins with the word, or lacks the name, does not count.
  files.Write(kChronyConf, "servers\npool\n");
  config = GetSystemConfig();
  ASSERT_TRUE(config.ok());
  // "servers" is another word, and a bare "pool" has no name after it, so NTP stays off.
  EXPECT_FALSE(config->NTPEnable);
}

TEST_F(TimeConfigTest, MissingDefaultRouteIsNotedInsideASuccessfulRead) {
  // A route table without a default route through eth0 (only one through eth1).
  files.WriteRoutes("eth1", "010200C0");
  auto config = GetSystemConfig();
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(config->DefaultGateway, "");
  // The gateway failure is carried in the Error field while the read as a whole succeeds; it
  // marshals as error code 302 beside an empty gateway.
  EXPECT_EQ(config->Error, base::MakeError(base::StatusGatewayGettingError));
  EXPECT_THAT(base::json::Marshal(*config),
              HasSubstr(R"("defaultGateway":"","error":{"error_code":302}})"));

  // An unreadable route table: the same note, with the reason underneath.
  files.Remove(network::kRouteTable);
  config = GetSystemConfig();
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(config->Error.Code, base::StatusGatewayGettingError);
  // This time the note also holds the underlying read error in Err, yet the JSON is the same, with
  // no message added.
  EXPECT_TRUE(config->Error.Err.has_value());
  EXPECT_THAT(base::json::Marshal(*config),
              HasSubstr(R"("defaultGateway":"","error":{"error_code":302}})"));
}

// The route of the configured interface alone counts, not one of an interface whose name merely
// contains it, nor a route to another network.
TEST_F(TimeConfigTest, OnlyTheDefaultRouteOfTheConfiguredInterfaceCounts) {
  files.Write(
      network::kRouteTable,
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "eth0.5\t00000000\t090200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
      "eth0\t0002000A\t050200C0\t0003\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
      "eth0\t00000000\t070200C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
      "eth0\t00000000\t080200C0\t0003\t0\t0\t200\t00000000\t0\t0\t0\n");
  auto config = GetSystemConfig();
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(config->DefaultGateway, "192.0.2.7");
  EXPECT_EQ(config->Error, base::Error{});
  // CurrentDefaultGateway reads the same table and agrees with the full read.
  EXPECT_EQ(CurrentDefaultGateway(), "192.0.2.7");
}

// A default route without a gateway (what "ip route replace default via 0.0.0.0" leaves) is read
// like a missing one: the rest of the settings answer, so that a new gateway can be set.
TEST_F(TimeConfigTest, DefaultRouteWithoutGatewayIsNotedInsideASuccessfulRead) {
  files.WriteRoutes("eth0", "00000000");
  auto config = GetSystemConfig();
  ASSERT_TRUE(config.ok());
  // A zero gateway gives the empty text and the same error as a missing route, while the zone is
  // still read.
  EXPECT_EQ(config->DefaultGateway, "");
  EXPECT_EQ(config->Error, base::MakeError(base::StatusGatewayGettingError));
  EXPECT_EQ(config->TimeZone, "Europe/Berlin (GMT+01:00)");
  EXPECT_EQ(CurrentDefaultGateway(), "");
}

TEST_F(TimeConfigTest, ZoneFailureFailsTheRead) {
  // Unlike a missing gateway, a zone that cannot be read fails the whole result.
  zones.FailZoneFile(true);
  auto config = GetSystemConfig();
  ASSERT_FALSE(config.ok());
  EXPECT_EQ(config.error().Code, base::StatusTimeZoneGettingError);
}

// chrony's file was once read through "cat FILE | grep ..." shell lines; the agent now reads it
// itself. Each fixture is also given to those lines through the real shell, which must print the
// very lines the agent selects, so that every answer stays as it was.
struct ChronyFileCase {
  // Printed by PrintTo, so a failing case shows up under its name.
  const char* name;
  const char* content;  // nullptr: no file
  bool enabled;
  std::vector<std::string> servers;
  std::int64_t min;
  std::int64_t max;
  friend void PrintTo(const ChronyFileCase& c, std::ostream* os) { *os << c.name; }
};

class ChronyFileTest : public TimeConfigTest,
                       public ::testing::WithParamInterface<ChronyFileCase> {};

// Each case writes its content, if any, to the fake file and hands the same path to real bash, so
// the agent's own line selection is compared with what cat and grep print.
TEST_P(ChronyFileTest, ReadsWhatTheShellLinesRead) {
  const auto& c = GetParam();
  if (c.content != nullptr) files.Write(kChronyConf, c.content);
  // The fake file's real path, so that cat can read it.
  const std::string file = files.PathOf(kChronyConf);
  const auto shell = [](const std::string& line) {
    base::ProcessSpec shellLine;
    shellLine.argv = {"bash", "-c", line};
    auto outcome = base::SystemProcessRunner().Run(shellLine);
    // grep fails when nothing matches and cat fails when the file is missing; both give the empty
    // text, which is what LinesStartingWith must give for no lines.
    return outcome.err ? std::string() : outcome.output;  // a failed query counted as no line
  };
  // A missing file is read as empty text.
  const std::string text = c.content == nullptr ? std::string() : std::string(c.content);
  // Two selections are compared, lines starting with server or pool and lines starting with server
  // alone; each must match grep byte for byte, line feeds included.
  EXPECT_EQ(detail::LinesStartingWith(text, {"server", "pool"}),
            shell("cat " + file + " | grep -E '^server|^pool'"));
  EXPECT_EQ(detail::LinesStartingWith(text, {"server"}),
            shell("cat " + file + " | grep \"^server\""));

  auto config = GetSystemConfig();
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(config->NTPEnable, c.enabled);
  EXPECT_EQ(config->NTPServer, c.servers);
  EXPECT_EQ(config->NTPPollIntervalMin, c.min);
  EXPECT_EQ(config->NTPPollIntervalMax, c.max);
}

// Comment, indented and ;-prefixed lines never count. NTP is on only when server or pool is
// followed by a space and a name, so tab-only, merely-beginning and bare keywords leave it off,
// yet server-beginning lines still give names and limits. A pool line's limits are ignored beside
// a server line, and a \r before the line feed reaches neither names nor numbers. With no server
// name the list falls back to kDefaultNTPServer.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, ChronyFileTest,
    ::testing::Values(
        ChronyFileCase{"DebianDefault",
                       "# Welcome to the chrony configuration file.\n"
                       "confdir /etc/chrony/conf.d\n"
                       "\n"
                       "# Use Debian vendor zone.\n"
                       "pool 2.debian.pool.ntp.org iburst\n"
                       "\n"
                       "sourcedir /run/chrony-dhcp\n"
                       "keyfile /etc/chrony/chrony.keys\n"
                       "driftfile /var/lib/chrony/chrony.drift\n"
                       "makestep 1 3\n",
                       true,
                       {kDefaultNTPServer},
                       1,
                       1},
        ChronyFileCase{"WrittenByTheAgent",
                       "keyfile /etc/chrony/chrony.keys\n"
                       "server a.example minpoll 4 maxpoll 6\n"
                       "server 192.0.2.5 minpoll 4 maxpoll 6\n"
                       "makestep 1.0 3\n"
                       "maxdistance 16.0\n"
                       "allow 192.0.2.0/24\n",
                       true,
                       {"a.example", "192.0.2.5"},
                       4,
                       6},
        ChronyFileCase{"CommentsAndIndentedLinesDoNotCount",
                       "#server a.example minpoll 2\n"
                       "! server b.example\n"
                       "  server c.example minpoll 3\n"
                       "\tpool d.example\n"
                       "; pool e.example\n",
                       false,
                       {kDefaultNTPServer},
                       1,
                       1},
        ChronyFileCase{"IburstAndOptionsInAnyOrder",
                       "server a.example iburst prefer maxpoll 9 minpoll 2 polltarget 30\n"
                       "server b.example minpoll 5 iburst\n",
                       true,
                       {"a.example", "b.example"},
                       2,
                       9},
        ChronyFileCase{"TabsBetweenWords",
                       "server\ta.example\tminpoll\t3\n"
                       "server  b.example   maxpoll  7\n",
                       true,
                       {"a.example", "b.example"},
                       3,
                       7},
        ChronyFileCase{"OnlyTabAfterTheKeywordLeavesNtpOff",
                       "server\ta.example\tiburst\n",
                       false,
                       {"a.example"},
                       1,
                       1},
        ChronyFileCase{"PoolBesideServersGivesNoLimits",
                       "pool p.example iburst minpoll 3 maxpoll 8\n"
                       "server s.example\n",
                       true,
                       {"s.example"},
                       1,
                       1},
        ChronyFileCase{"KeywordsThatMerelyBeginLikeServer",
                       "servers x.example minpoll 7\n"
                       "serverfoo\n"
                       "pooling y.example\n",
                       false,
                       {"x.example"},
                       7,
                       1},
        ChronyFileCase{"LimitsWithoutNumbersOrLast",
                       "server a.example minpoll x\n"
                       "server b.example maxpoll\n",
                       true,
                       {"a.example", "b.example"},
                       0,
                       1},
        ChronyFileCase{
            "SignedLimits", "server a.example minpoll -1 maxpoll +3\n", true, {"a.example"}, -1, 3},
        ChronyFileCase{"LastLineWithoutLineFeed",
                       "makestep 1 3\nserver a.example maxpoll 5",
                       true,
                       {"a.example"},
                       1,
                       5},
        ChronyFileCase{"WindowsLineEnds",
                       "server a.example minpoll 4\r\nserver b.example\r\n",
                       true,
                       {"a.example", "b.example"},
                       4,
                       1},
        ChronyFileCase{"KeywordAlone", "server\npool\nserver \n", false, {kDefaultNTPServer}, 1, 1},
        ChronyFileCase{"TextBeyondAscii",
                       "# Zeitserver für München\nserver zeit.example\n",
                       true,
                       {"zeit.example"},
                       1,
                       1},
        ChronyFileCase{"EmptyFile", "", false, {kDefaultNTPServer}, 1, 1},
        ChronyFileCase{"NoFile", nullptr, false, {kDefaultNTPServer}, 1, 1}),
    testing::CaseName());

TEST(SystemConfigJson, ReadsBackWhatItWrites) {
  SystemConfig in;
  in.TimeZone = "Asia/Kolkata (GMT+05:30)";
  in.NTPEnable = true;
  in.NTPServer = {"a.example"};
  in.NTPPollIntervalMin = 3;
  in.NTPPollIntervalMax = 5;
  in.DefaultGateway = "192.0.2.1";
  // The third field marshals as error_message; an empty Err adds nothing to the text.
  in.Error = base::Error{base::StatusGatewayGettingError, std::nullopt, "no route"};
  const std::string text = base::json::Marshal(in);
  EXPECT_THAT(text, HasSubstr(R"("error":{"error_code":302,"error_message":"no route"})"));
  SystemConfig out;
  ASSERT_EQ(base::json::Unmarshal(text, out), std::nullopt);
  // Marshalling the decoded copy gives the same text, so no field is lost or renamed on the way
  // back.
  EXPECT_EQ(base::json::Marshal(out), text);
}

// systemd-timesyncd, the former time service.
class OldConfigTest : public TimeConfigTest {
 protected:
  // The old-form status query runs first; the new-form one runs only when that fails, as the
  // checks below show.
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
  // The value is split on spaces, and the double space yields no empty name.
  host.On(kNtp, testing::Output("NTP=0.debian.pool.ntp.org  ab time.example\n"));
  host.On(kMin, testing::Output("PollIntervalMinSec=64\n"));
  // A space after the equals sign and an s suffix still give 1024 seconds.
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
  // The old-form status answered, so the new-form query never ran.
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
    // Both queries are set in each round, so no answer carries over from an earlier case; Exit(1)
    // stands for a failing query.
    host.On(kOldStatus, c.oldForm ? testing::Output(c.oldForm) : testing::Exit(1));
    host.On(kNewStatus, c.newForm ? testing::Output(c.newForm) : testing::Exit(1));
    auto config = GetOldSystemConfig();
    ASSERT_TRUE(config.ok());
    EXPECT_EQ(config->NTPEnable, c.enabled) << (c.oldForm ? c.oldForm : c.newForm);
  }
}

TEST_F(OldConfigTest, DefaultsWithoutSettings) {
  host.On(kOldStatus, testing::Exit(1));
  // Only the new-form status answers; every settings query fails, so the servers fall back to
  // kDefaultNTPServer and the limits to 32 and 2048 seconds.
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
  // With neither status form answering the read fails, carrying an exit failure with status 1.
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
  // In chronyc's list the first column is the mode (^ server, = peer, # reference clock) and the
  // second is the state. Only a server or peer marked * or + counts as synchronised, so ?, -, a
  // selected reference clock and an empty list all give false.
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
  // A chronyc that cannot reach its daemon reads as not synchronised, sets the metric to 0 and
  // marshals with no error field.
  host.On("chronyc -n sources", testing::Exit(1, "506 Cannot talk to daemon\n"));
  EXPECT_FALSE(GetSyncStatus().NTPSynced);
  EXPECT_EQ(base::metrics::Agent().clockSynchronized.Value({"chrony"}), 0);
  EXPECT_EQ(base::json::Marshal(GetSyncStatus()), R"({"ntpSynced":false})");
}

TEST(SanitizeNTPServers, KeepsDistinctHostNamesInOrder) {
  // Names are trimmed, then empty and repeated ones are dropped in first-seen order, so
  // "b.example\n" absorbs the later "b.example". An underscore is refused, while IPv6 and IPv4
  // addresses pass.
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
  // Saving cleans the list first: the padded name and its duplicate become one entry and "x;y" is
  // dropped, which gives the compact two-name array below.
  saveCachedNTPServers({" a.example", "a.example", "b.example", "x;y"});
  EXPECT_EQ(dir.Read("config/ntp_servers_cache.json"), R"(["a.example","b.example"])");
  struct stat st {};
  ASSERT_EQ(::stat("config/ntp_servers_cache.json", &st), 0);
  // Only the permission bits are compared.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_THAT(loadCachedNTPServers(), ElementsAre("a.example", "b.example"));

  // An empty or unusable list leaves the cache as it was.
  saveCachedNTPServers({});
  // "bad name" cleans to an empty list, so like {} it leaves the file untouched.
  saveCachedNTPServers({"bad name"});
  EXPECT_EQ(dir.Read("config/ntp_servers_cache.json"), R"(["a.example","b.example"])");

  // Loading cleans as well, leaving a single c.example.
  dir.Write("config/ntp_servers_cache.json", R"j([" c.example ","c.example","$(x)"])j");
  EXPECT_THAT(loadCachedNTPServers(), ElementsAre("c.example"));
  // Empty text, broken JSON, an object, an array holding a non-text element, and null each load as
  // an empty list.
  for (const char* bad : {"", "{broken", R"({"a":1})", R"(["a.example",1])", "null"}) {
    dir.Write("config/ntp_servers_cache.json", bad);
    EXPECT_THAT(loadCachedNTPServers(), IsEmpty()) << bad;
  }
  // A missing file loads as an empty list too.
  EXPECT_THAT(loadCachedNTPServers("config/missing.json"), IsEmpty());
}

}  // namespace
}  // namespace trellick::time
