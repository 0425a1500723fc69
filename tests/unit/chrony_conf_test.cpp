/*
 * Tests how SetSystemConfig and EnsureChronyCameraServerConfig apply a record of time zone, NTP
 * servers, poll intervals and default gateway by running host commands. Most tests run against a
 * scripted FakeRunner and compare the exact order of commands, what is printed, what is logged and
 * the server cache file. ApplyTest supplies fake zones, a fake kernel interface and the
 * configuration, and captures the log and stdout. It also empties the process-wide camera NTP
 * trigger channel before and after each test, so a pending trigger can only come from that test.
 * Failure tests check the returned status and that a failed chrony edit puts the saved file back
 * through install, dd and mv. GateRunner replaces the process runner to hold one command so that
 * two applications can overlap. ChronyFileTest runs the sed and echo edits for real on a temporary
 * file and then has chronyd parse the result.
 */
#include "time/chrony_conf.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "base/command.h"
#include "cameras/camera_ntp_trigger.h"
#include "captured_lines.h"
#include "config/config.h"
#include "fake_host_files.h"
#include "fake_kernel_network.h"
#include "fake_runner.h"
#include "fake_zones.h"
#include "named_cases.h"
#include "scoped_config.h"
#include "scoped_work_dir.h"
#include "time/timezone.h"

namespace trellick::time {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

using Commands = std::vector<std::string>;

// Takes its left side by value and appends the right, so expected sequences can be chained in the
// order the code runs them without changing the constants.
Commands operator+(Commands a, const Commands& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// In every successful run these three come right after the zone list. Their failures are only
// printed and never stop the application (see RetiringTimesyncdMayFail).
const Commands kRetireTimesyncd = {
    "sudo systemctl disable systemd-timesyncd",
    "sudo systemctl stop systemd-timesyncd",
    "sudo systemctl mask systemd-timesyncd",
};
// The sed idiom '$a\' ends the last line with a line feed if it has none. This way a later echo >>
// starts a line of its own, as CameraServerAloneOnAFileWithoutFinalLineFeed shows with "rtcsync".
const std::string kLineFeed = "sudo sed -i -e '$a\\' /etc/chrony/chrony.conf";
// The expected strings are compared exactly, so the trailing space after each file name is part of
// what the code must emit.
const Commands kDeleteSources = {
    kLineFeed,
    "sudo sed -i '/^server/d' /etc/chrony/chrony.conf ",
    "sudo sed -i '/^pool/d' /etc/chrony/chrony.conf ",
};
// Each directive is deleted before it is appended, so running the change again still leaves
// exactly one line of each. These values equal the fallbacks used when the configuration is empty.
const Commands kStepAndDistance = {
    "sudo sed -i '/^makestep/d' /etc/chrony/chrony.conf ",
    "sudo sh -c \"echo 'makestep 1 -1' >> /etc/chrony/chrony.conf\"",
    "sudo sed -i '/^maxdistance/d' /etc/chrony/chrony.conf ",
    "sudo sh -c \"echo 'maxdistance 16.0' >> /etc/chrony/chrony.conf\"",
};
// A bare allow lets any client sync from chrony, and local stratum 10 makes it serve its own clock
// when it has no source. The '^local ' pattern ends in a space, so it only removes lines where the
// word local stands alone. Enabling and restarting chrony is the last step of the chrony part.
const Commands kCameraServer = {
    kLineFeed,
    "sudo sed -i '/^allow/d' /etc/chrony/chrony.conf ",
    "sudo sed -i '/^local /d' /etc/chrony/chrony.conf ",
    "sudo sh -c \"echo 'allow' >> /etc/chrony/chrony.conf\"",
    "sudo sh -c \"echo 'local stratum 10' >> /etc/chrony/chrony.conf\"",
    "sudo systemctl enable chrony && sudo systemctl restart chrony",
};
// Every application reads this first. When a record is refused, it is the only command that has
// run.
const std::string kListZones = "timedatectl list-timezones | tr '\\n' ' '";
// The host's zones, with their offsets (from its tz database, in-process).
const std::vector<testing::FakeZones::Zone> kZones = {
    {"Europe/Berlin", "+0100"}, {"Asia/Kolkata", "+0530"}, {"UTC", "+0000"}};
// The file as it was before a change, kept to be put back when an edit of the change fails.
const std::string kReadChronyConf = "cat /etc/chrony/chrony.conf";
// The last step of putting the file back: the saved content, written beside it, replaces it.
const std::string kMoveChronyConf =
    "sudo mv -fT /etc/chrony/chrony.conf.tmp /etc/chrony/chrony.conf";
// Only the host's zone name appears here. The request's label, such as "(GMT+05:30)", never
// reaches the shell line.
const std::string kSetKolkata =
    "sudo timedatectl set-timezone Asia/Kolkata --adjust-system-clock && sudo dpkg-reconfigure "
    "--frontend noninteractive tzdata && sudo hwclock --systohc";
// These run only when the zone name actually changes, and their failures are only logged.
const Commands kRestartServices = {
    "sudo systemctl restart mendo_core && sudo systemctl restart mendo-core && sudo systemctl "
    "restart cron",
    "sudo systemctl restart kesto-updater",
};

// Builds the append command for any chrony line, not just server lines; makestep, allow and local
// are built with it too.
std::string serverLine(const std::string& line) {
  return "sudo sh -c \"echo '" + line + "' >> /etc/chrony/chrony.conf\"";
}

// Checks the channel without taking from it, so a test can ask several times whether a successful
// application queued a camera sync.
bool triggerPending() { return cameras::CameraNTPTriggerChan().Pending(); }

// A host in Berlin with three zones, eth0 as configured interface and the shipped chrony values.
class ApplyTest : public ::testing::Test {
 protected:
  // Empties anything a previous test left on the channel. It also resets the previous zone to ""
  // so prevTimeZone() shows only what this run stored, and creates config/ for the server cache
  // file.
  void SetUp() override {
    cameras::InitCameraNTPTrigger();
    while (cameras::CameraNTPTriggerChan().TryTake()) {
    }
    SetPrevTimeZone("");
    dir.Write("config/.keep", "");
  }
  // The channel is process-wide, so a trigger left pending here would leak into the next test.
  void TearDown() override {
    while (cameras::CameraNTPTriggerChan().TryTake()) {
    }
  }

  // With poll 4 and 6, each server line ends in "minpoll 4 maxpoll 6", as
  // NtpOnWithTwoServersAndANewZone expects.
  static SystemConfig request(std::string zone) {
    SystemConfig c;
    c.TimeZone = std::move(zone);
    c.NTPEnable = true;
    c.NTPServer = {"a.example", "b.example"};
    c.NTPPollIntervalMin = 4;
    c.NTPPollIntervalMax = 6;
    return c;
  }

  testing::ScopedConfig scopedConfig{testing::ApplianceSettings()};
  testing::ScopedWorkDir dir;
  testing::FakeHostFiles files;
  testing::FakeRunner host;
  // Takes host by reference, so host must be declared above it: members are built in declaration
  // order.
  testing::FakeZones zones{host, kZones, "Europe/Berlin"};
  // eth0 as the sandbox's appliance has it: 192.0.2.10/24.
  testing::FakeKernelNetwork kernel{{{"eth0", {"192.0.2.10", "255.255.255.0"}}}};
  // Collects logged lines, which tests search with Contains.
  testing::LogCapture log;
  // Collects printed lines, which tests compare in full.
  testing::StdoutCapture out;
};

// The chrony file is read before any edit so it can be restored. The line-feed command appears
// twice, once before the source deletions and once before the camera-server lines. Cron restarts
// after chrony, and the services restart because the zone moves away from Berlin.
TEST_F(ApplyTest, NtpOnWithTwoServersAndANewZone) {
  EXPECT_EQ(SetSystemConfig(request("Asia/Kolkata (GMT+05:30)")), std::nullopt);

  EXPECT_THAT(
      host.Commands(),
      ElementsAreArray(Commands{kListZones} + kRetireTimesyncd + Commands{kReadChronyConf} +
                       kDeleteSources +
                       Commands{serverLine("server a.example minpoll 4 maxpoll 6"),
                                serverLine("server b.example minpoll 4 maxpoll 6")} +
                       kStepAndDistance + kCameraServer + Commands{"sudo systemctl restart cron"} +
                       Commands{kSetKolkata} + kRestartServices));
  // Every change runs in a shell line of the system's own; only the file is read directly.
  for (const auto& call : host.Calls()) {
    // Shell lines are marked in the call records; the saved-file read is the one direct call
    // allowed here.
    EXPECT_TRUE(call.shell || call.command == kReadChronyConf) << call.command;
  }
  // The previous label is built from the host's zone and its offset: +0100 is printed as
  // "(GMT+01:00)".
  EXPECT_THAT(out.Lines(), ElementsAre("prevTimezone:Europe/Berlin (GMT+01:00)",
                                       "config.TimeZone:Asia/Kolkata (GMT+05:30)"));
  EXPECT_EQ(prevTimeZone(), "Asia/Kolkata (GMT+05:30)");
  // The cache is rewritten as a JSON array of the request's servers, in the order given.
  EXPECT_EQ(dir.Read("config/ntp_servers_cache.json"), R"(["a.example","b.example"])");
  EXPECT_TRUE(triggerPending());
  // Every change is logged before it runs.
  EXPECT_TRUE(log.Contains("Executing command: sudo sed -i '/^server/d' /etc/chrony/chrony.conf "));
  EXPECT_TRUE(log.Contains("Executing command: " + kSetKolkata));
}

// With NTP off and an empty list, no server lines are written, but the step, distance and
// camera-server lines still are. The zone is unchanged, so the service restarts are missing from
// the expected list.
TEST_F(ApplyTest, NtpOffWritesNoSourcesButStillServesTheCameras) {
  dir.Write("config/ntp_servers_cache.json", R"(["c.example"])");
  SystemConfig c = request("Europe/Berlin (GMT+01:00)");
  c.NTPEnable = false;
  c.NTPServer = {};

  EXPECT_EQ(SetSystemConfig(c), std::nullopt);

  EXPECT_THAT(host.Commands(),
              ElementsAreArray(Commands{kListZones} + kRetireTimesyncd + Commands{kReadChronyConf} +
                               kDeleteSources + kStepAndDistance + kCameraServer +
                               Commands{"sudo systemctl restart cron"} +
                               Commands{"sudo timedatectl set-timezone Europe/Berlin "
                                        "--adjust-system-clock && sudo dpkg-reconfigure "
                                        "--frontend noninteractive tzdata && sudo hwclock "
                                        "--systohc"}));
  // The cache keeps the list for a later switch back on.
  EXPECT_EQ(dir.Read("config/ntp_servers_cache.json"), R"(["c.example"])");
}

// DefaultWhenNothingIsKnown: no names and no cache give pool.ntp.org, and poll values 0 and 0
// become 1 and 1. CachedListRestored: blank names count as none, so the cached list is used.
// CleanedDistinctNames: names are trimmed and deduplicated, and names with spaces, quotes or shell
// characters are dropped; minpoll -1 is kept while maxpoll 0 becomes 1. OffStillRemembersTheList:
// nothing is written but the cache takes the new list.
TEST_F(ApplyTest, ServerLinesFromRequestCacheOrDefault) {
  struct Case {
    const char* name;
    bool enable;
    std::vector<std::string> servers;
    const char* cacheBefore;  // nullptr: no cache file
    std::int64_t min;
    std::int64_t max;
    Commands lines;
    // The whole expected cache content after the run.
    const char* cacheAfter;
  };
  const Case cases[] = {
      {"DefaultWhenNothingIsKnown",
       true,
       {},
       nullptr,
       0,
       0,
       {serverLine("server pool.ntp.org minpoll 1 maxpoll 1")},
       R"(["pool.ntp.org"])"},
      {"CachedListRestored",
       true,
       {" ", ""},
       R"(["c.example","d.example"])",
       3,
       5,
       {serverLine("server c.example minpoll 3 maxpoll 5"),
        serverLine("server d.example minpoll 3 maxpoll 5")},
       R"(["c.example","d.example"])"},
      {"CleanedDistinctNames",
       true,
       {" a.example ", "a.example", "b.example\n", "bad name", "x';reboot;'", "$(reboot)",
        "`reboot`", "a\"b"},
       nullptr,
       -1,
       0,
       {serverLine("server a.example minpoll -1 maxpoll 1"),
        serverLine("server b.example minpoll -1 maxpoll 1")},
       R"(["a.example","b.example"])"},
      {"OffStillRemembersTheList",
       false,
       {"e.example"},
       R"(["c.example"])",
       4,
       6,
       {},
       R"(["e.example"])"},
  };
  // Each case gets its own work directory, runner and zones, so commands and cache contents from
  // one case cannot mix with another's.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedWorkDir caseDir;
    caseDir.Write("config/.keep", "");
    if (c.cacheBefore) caseDir.Write("config/ntp_servers_cache.json", c.cacheBefore);
    testing::FakeRunner caseHost;
    testing::FakeZones caseZones(caseHost, {{"Europe/Berlin", "+0100"}}, "Europe/Berlin");
    SystemConfig r = request("Europe/Berlin");
    r.NTPEnable = c.enable;
    r.NTPServer = c.servers;
    r.NTPPollIntervalMin = c.min;
    r.NTPPollIntervalMax = c.max;

    EXPECT_EQ(SetSystemConfig(r), std::nullopt);

    Commands written;
    // Keeps only the appended server lines. The makestep and camera lines use the same shell form
    // but a different first word.
    for (const auto& command : caseHost.Commands()) {
      if (command.find("echo 'server") != std::string::npos) written.push_back(command);
    }
    EXPECT_EQ(written, c.lines);
    EXPECT_EQ(caseDir.Read("config/ntp_servers_cache.json"), c.cacheAfter);
    // No dropped name leaks into any command, not only into the server lines.
    for (const auto& command : caseHost.Commands()) {
      EXPECT_THAT(command, Not(HasSubstr("reboot")));
    }
  }
}

// The failures are printed in command order, ahead of the zone lines, and the application still
// succeeds.
TEST_F(ApplyTest, RetiringTimesyncdMayFail) {
  for (const auto& command : kRetireTimesyncd) host.On(command, testing::Exit(1));
  EXPECT_EQ(SetSystemConfig(request("Europe/Berlin (GMT+01:00)")), std::nullopt);
  EXPECT_THAT(out.Lines(), ElementsAre("sudo systemctl disable systemd-timesyncd failed",
                                       "sudo systemctl stop systemd-timesyncd failed",
                                       "sudo systemctl mask systemd-timesyncd failed",
                                       "prevTimezone:Europe/Berlin (GMT+01:00)",
                                       "config.TimeZone:Europe/Berlin (GMT+01:00)"));
}

// One failing chrony step: the command made to exit 1, the single line expected on stdout, and
// whether the file is put back afterwards. PrintTo prints only the name, which keeps gtest's
// output readable.
struct EditFailure {
  const char* name;
  std::string command;
  const char* printed;
  bool restoresTheFile = true;
  friend void PrintTo(const EditFailure& c, std::ostream* os) { *os << c.name; }
};

// Reuses the whole ApplyTest fixture, with one EditFailure per instance.
class ChronyEditFailure : public ApplyTest, public ::testing::WithParamInterface<EditFailure> {};

TEST_P(ChronyEditFailure, StopsWith701AndPutsTheFileBack) {
  const auto& c = GetParam();
  const std::string original = "pool 2.debian.pool.ntp.org iburst\nmakestep 1 3\n";
  // This is the content that the restore must write back.
  host.On(kReadChronyConf, testing::Output(original));
  host.On(c.command, testing::Exit(1));

  EXPECT_EQ(SetSystemConfig(request("Asia/Kolkata")),
            base::MakeError(base::StatusExecutingCommandError, testing::ExitFailure(1)));

  const auto calls = host.Calls();
  // Finds the first call of the failing command.
  const auto failed = std::find_if(calls.begin(), calls.end(), [&](const testing::Call& call) {
    return call.command == c.command;
  });
  ASSERT_NE(failed, calls.end());
  // Exactly once: a failed edit is not retried.
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                          [&](const testing::Call& call) { return call.command == c.command; }),
            1);
  // After a failed edit the file is put back as it was, so chrony never keeps a half-done change;
  // a failed restart leaves the edited file, which is complete.
  if (c.restoresTheFile) {
    // Exactly three calls follow the failure: install, dd and mv.
    ASSERT_EQ(calls.end() - failed, 4);
    EXPECT_THAT((failed + 1)->command, StartsWith("sudo install "));
    const testing::Call& restore = *(failed + 2);
    // The saved content goes to dd as standard input of a direct call, so the file's text never
    // passes through a shell line. mv -fT then swaps the .tmp file in place of the original.
    EXPECT_THAT(restore.argv, ElementsAre("sudo", "dd", "of=/etc/chrony/chrony.conf.tmp",
                                          "conv=fsync", "status=none"));
    EXPECT_EQ(restore.input, original);
    EXPECT_EQ((failed + 3)->command, kMoveChronyConf);
  } else {
    // A failed restart is the last call; nothing is restored.
    EXPECT_EQ(calls.end() - failed, 1);
  }
  EXPECT_THAT(out.Lines(), ElementsAre(c.printed));
  // Both are set only after success, so a failed edit leaves no trigger and no stored zone.
  EXPECT_FALSE(triggerPending());
  EXPECT_EQ(prevTimeZone(), "");
}

// Covers every edit step of the chrony sequence in order. The printed text leaves out sudo, and
// append steps are named by their directive only.
INSTANTIATE_TEST_SUITE_P(
    Edits, ChronyEditFailure,
    ::testing::Values(
        EditFailure{"LineFeed", kLineFeed, "sed -i -e '$a\\' /etc/chrony/chrony.conf failed"},
        EditFailure{"DeleteServer", "sudo sed -i '/^server/d' /etc/chrony/chrony.conf ",
                    "sed -i '/^server/d' /etc/chrony/chrony.conf failed"},
        EditFailure{"DeletePool", "sudo sed -i '/^pool/d' /etc/chrony/chrony.conf ",
                    "sed -i '/^pool/d' /etc/chrony/chrony.conf failed"},
        EditFailure{"AppendServer", serverLine("server a.example minpoll 4 maxpoll 6"),
                    "echo server to /etc/chrony/chrony.conf failed"},
        EditFailure{"DeleteMakestep", "sudo sed -i '/^makestep/d' /etc/chrony/chrony.conf ",
                    "sed -i '/^makestep/d' /etc/chrony/chrony.conf failed"},
        EditFailure{"AppendMakestep", serverLine("makestep 1 -1"),
                    "echo makestep to /etc/chrony/chrony.conf failed"},
        EditFailure{"DeleteMaxdistance", "sudo sed -i '/^maxdistance/d' /etc/chrony/chrony.conf ",
                    "sed -i '/^maxdistance/d' /etc/chrony/chrony.conf failed"},
        EditFailure{"AppendMaxdistance", serverLine("maxdistance 16.0"),
                    "echo maxdistance to /etc/chrony/chrony.conf failed"},
        EditFailure{"DeleteAllow", "sudo sed -i '/^allow/d' /etc/chrony/chrony.conf ",
                    "sed -i '/^allow/d' /etc/chrony/chrony.conf failed"},
        EditFailure{"DeleteLocal", "sudo sed -i '/^local /d' /etc/chrony/chrony.conf ",
                    "sed -i '/^local /d' /etc/chrony/chrony.conf failed"},
        EditFailure{"AppendAllow", serverLine("allow"),
                    "echo allow to /etc/chrony/chrony.conf failed"},
        EditFailure{"AppendLocal", serverLine("local stratum 10"),
                    "echo local stratum to /etc/chrony/chrony.conf failed"},
        EditFailure{"RestartChrony",
                    "sudo systemctl enable chrony && sudo systemctl restart chrony",
                    "systemctl enable/restart chrony failed", false}),
    testing::CaseName());

// An empty published configuration has no chrony values, so the appended lines fall back to
// makestep 1 -1 and maxdistance 16.0.
TEST_F(ApplyTest, EmptyChronyValuesFallBackToTheShippedDefaults) {
  config::PublishConfig(config::AppConfig{});  // the configuration could not be loaded
  EXPECT_EQ(SetSystemConfig(request("Europe/Berlin")), std::nullopt);
  EXPECT_THAT(host.Commands(), Contains(serverLine("makestep 1 -1")));
  EXPECT_THAT(host.Commands(), Contains(serverLine("maxdistance 16.0")));
}

// The fixture's route table gives the present gateway, so a different address must move the route.
TEST_F(ApplyTest, AnotherGatewayReplacesTheDefaultRouteInOneStepWithoutAShell) {
  files.WriteRoutes("eth0", "010200C0");  // via 192.0.2.1
  SystemConfig c = request("Europe/Berlin (GMT+01:00)");
  c.DefaultGateway = "192.0.2.254";
  EXPECT_EQ(SetSystemConfig(c), std::nullopt);

  const auto calls = host.Calls();
  std::vector<std::vector<std::string>> direct;
  std::size_t cronAt = 0;
  std::size_t routeAt = 0;
  // Collects every direct call except the file read; routeAt ends at the last of them.
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].command == "sudo systemctl restart cron") cronAt = i;
    if (!calls[i].shell && calls[i].command != kReadChronyConf) {
      routeAt = i;
      direct.push_back(calls[i].argv);
    }
  }
  // The route change is a single argv with no shell, so the gateway text cannot be split or
  // expanded.
  EXPECT_THAT(direct, ElementsAre(ElementsAre("sudo", "ip", "route", "replace", "default", "via",
                                              "192.0.2.254", "dev", "eth0")));
  // The route moves after chrony and cron, and the zone follows.
  EXPECT_GT(routeAt, cronAt);
  // The call right after the route is the zone command, which runs even when the zone stays the
  // same.
  EXPECT_THAT(calls[routeAt + 1].command,
              StartsWith("sudo timedatectl set-timezone Europe/Berlin "));
  EXPECT_TRUE(
      log.Contains("Executing command: sudo ip route replace default via 192.0.2.254 dev eth0"));
  EXPECT_TRUE(triggerPending());
}

// Gives the present gateway, so no route command may appear.
TEST_F(ApplyTest, TheSameGatewayLeavesTheRouteAlone) {
  files.WriteRoutes("eth0", "010200C0");  // via 192.0.2.1
  SystemConfig c = request("Europe/Berlin (GMT+01:00)");
  c.DefaultGateway = "192.0.2.1";
  EXPECT_EQ(SetSystemConfig(c), std::nullopt);
  for (const auto& call : host.Calls()) EXPECT_THAT(call.command, Not(HasSubstr("route replace")));
}

// A refused record changes nothing: only the zone list has been read when it is answered.
void ExpectOnlyReads(const testing::FakeRunner& runner) {
  // Only the zone list read: nothing on the host has been changed.
  EXPECT_THAT(runner.Commands(), ElementsAre(kListZones));
}

// Refused shapes include option-like text, extra words, a separator, three octets, an octet above
// 255, IPv6 and a leading space. Each must be refused with the exact "is not an IPv4 address"
// text.
TEST_F(ApplyTest, GatewayThatIsNotAnIPv4AddressGives303BeforeAnythingChanges) {
  for (const char* gateway : {"-A inet6", "--help", "192.0.2.1 -net 0.0.0.0", "192.0.2.1;reboot",
                              "192.0.2", "192.0.2.300", "2001:db8::1", " 192.0.2.1"}) {
    SCOPED_TRACE(gateway);
    // Each case records its commands in its own runner, which ExpectOnlyReads then checks.
    testing::FakeRunner caseHost;
    testing::FakeZones caseZones(caseHost, kZones, "Europe/Berlin");
    SystemConfig c = request("Europe/Berlin");
    c.DefaultGateway = gateway;
    auto err = SetSystemConfig(c);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->Code, base::StatusGatewaySettingError);
    ASSERT_TRUE(err->Err.has_value());
    EXPECT_EQ(err->Err->text,
              std::string("invalid gateway: ") + gateway + " is not an IPv4 address");
    ExpectOnlyReads(caseHost);
    EXPECT_FALSE(triggerPending());
  }
}

// A gateway that would cut the appliance off (no route through it could work, or it would take the
// appliance's own or the network's address) is refused before the first host command: only the
// zone list has been read (and the present gateway, from the kernel).
TEST_F(ApplyTest, AnImpossibleGatewayGives303BeforeAnythingChanges) {
  const struct {
    const char* gateway;
    const char* reason;
  } cases[] = {
      {"0.0.0.0", "0.0.0.0 is outside the network 192.0.2.0/24"},
      {"192.0.2.10", "192.0.2.10 is the interface's own address"},
      {"192.0.2.0", "192.0.2.0 is the network address of 192.0.2.0/24"},
      {"192.0.2.255", "192.0.2.255 is the broadcast address of 192.0.2.0/24"},
      {"127.0.0.1", "127.0.0.1 is outside the network 192.0.2.0/24"},
      {"224.0.0.1", "224.0.0.1 is outside the network 192.0.2.0/24"},
      {"198.51.100.1", "198.51.100.1 is outside the network 192.0.2.0/24"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gateway);
    testing::FakeRunner caseHost;
    testing::FakeZones caseZones(caseHost, kZones, "Europe/Berlin");
    files.WriteRoutes("eth0", "010200C0");
    SystemConfig c2 = request("Europe/Berlin");
    c2.DefaultGateway = c.gateway;
    // These refusals are typed Parse failures whose text names the reason.
    EXPECT_EQ(SetSystemConfig(c2),
              base::MakeError(base::StatusGatewaySettingError,
                              base::Fail(std::string("invalid gateway: ") + c.reason,
                                         base::FailureKind::Parse)));
    EXPECT_THAT(caseHost.Commands(), ElementsAre(kListZones));
    EXPECT_FALSE(triggerPending());
  }
  // Without an IPv4 address on the interface no gateway can be reached.
  kernel.Set({{"eth0", {}}});
  SystemConfig c = request("Europe/Berlin");
  c.DefaultGateway = "192.0.2.254";
  const auto err = SetSystemConfig(c);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Code, base::StatusGatewaySettingError);
  EXPECT_THAT(host.Commands(), ElementsAre(kListZones));
}

// The gateway the route has now passes whatever it is (a route added "onlink" outside the network,
// say): the endpoints send it back with every change of the other settings, and the route stays.
TEST_F(ApplyTest, ThePresentGatewayAlwaysPasses) {
  files.WriteRoutes("eth0", "016433C6");  // via 198.51.100.1, outside the network
  SystemConfig c = request("Europe/Berlin");
  c.DefaultGateway = "198.51.100.1";
  EXPECT_EQ(SetSystemConfig(c), std::nullopt);
  for (const auto& call : host.Calls()) EXPECT_THAT(call.command, Not(HasSubstr("route replace")));
}

// The route command exits 2. It is the last command, so the zone is never set, nothing is printed
// and no trigger is queued.
TEST_F(ApplyTest, FailedRouteCommandGives303AndTheRouteStays) {
  host.On("sudo ip route replace default via 192.0.2.254 dev eth0", testing::Exit(2));
  SystemConfig c = request("Europe/Berlin");
  c.DefaultGateway = "192.0.2.254";
  EXPECT_EQ(SetSystemConfig(c),
            base::MakeError(base::StatusGatewaySettingError, testing::ExitFailure(2)));
  EXPECT_EQ(host.Commands().back(), "sudo ip route replace default via 192.0.2.254 dev eth0");
  EXPECT_TRUE(log.Contains("Error: exit status 2"));
  EXPECT_THAT(out.Lines(), IsEmpty());
  EXPECT_FALSE(triggerPending());
}

// The zone command fails after the route has moved. The route is then put back to the old gateway
// as the very last command, and the zone's error is what is returned.
TEST_F(ApplyTest, AFailureAfterTheRouteMovedPutsTheRouteBack) {
  files.WriteRoutes("eth0", "010200C0");  // via 192.0.2.1
  host.On(kSetKolkata, testing::Exit(1));
  SystemConfig c = request("Asia/Kolkata");
  c.DefaultGateway = "192.0.2.254";
  EXPECT_EQ(SetSystemConfig(c),
            base::MakeError(base::StatusTimeZoneSettingError, testing::ExitFailure(1)));
  const auto commands = host.Commands();
  ASSERT_GE(commands.size(), 2u);
  EXPECT_EQ(commands[commands.size() - 2], kSetKolkata);
  EXPECT_EQ(commands.back(), "sudo ip route replace default via 192.0.2.1 dev eth0");
}

// Without the host's zone list no name can be checked, so the zone list read is the only command
// and the result is the zone-getting status.
TEST_F(ApplyTest, UnreadableZoneListGives502BeforeAnythingChanges) {
  host.On(kListZones, testing::Exit(1));
  EXPECT_EQ(SetSystemConfig(request("Europe/Berlin")),
            base::MakeError(base::StatusTimeZoneGettingError, testing::ExitFailure(1)));
  EXPECT_THAT(host.Commands(), ElementsAre(kListZones));
  EXPECT_FALSE(triggerPending());
}

// Only the first word of the request must match a host zone, and the match is case-sensitive. So
// "Europe/Berlin;reboot", a bare label and a leading "$(reboot)" all fail. The gateway is valid,
// so the zone check alone refuses the record.
TEST_F(ApplyTest, ZoneNotInTheHostsListGives501BeforeAnythingChanges) {
  for (const char* zone : {"Mars/Olympus", "", "   ", "Europe/Berlin;reboot", "(GMT+01:00)",
                           "europe/berlin", "$(reboot) Europe/Berlin"}) {
    SCOPED_TRACE(zone);
    testing::FakeRunner caseHost;
    testing::FakeZones caseZones(caseHost, kZones, "Europe/Berlin");
    SystemConfig c = request(zone);
    c.DefaultGateway = "192.0.2.254";

    auto err = SetSystemConfig(c);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(*err, base::MakeError(base::StatusTimeZoneNotFound,
                                    base::Fail(std::string("Time zone not found: ") + zone)));
    ExpectOnlyReads(caseHost);
    EXPECT_FALSE(triggerPending());
  }
}

TEST_F(ApplyTest, OnlyTheHostsZoneNameReachesTheCommand) {
  // Text after the zone's name is ignored, so only the matched host name reaches the command.
  EXPECT_EQ(SetSystemConfig(request("Asia/Kolkata $(reboot)")), std::nullopt);
  EXPECT_THAT(host.Commands(), Contains(kSetKolkata));
  for (const auto& command : host.Commands()) EXPECT_THAT(command, Not(HasSubstr("reboot")));
}

// The previous zone is preset to show that a failed change keeps it. The error serializes to code
// 503 with the command's exit text.
TEST_F(ApplyTest, FailedZoneChangeGives503WithTheCommandsText) {
  host.On(kSetKolkata, testing::Exit(1));
  SetPrevTimeZone("Europe/Berlin (GMT+01:00)");
  auto err = SetSystemConfig(request("Asia/Kolkata"));
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(*err, base::MakeError(base::StatusTimeZoneSettingError, testing::ExitFailure(1)));
  EXPECT_EQ(base::ToJSON(*err),
            "{\n\t\"error_code\": 503,\n\t\"error_message\": \"exit status 1\"\n}");
  EXPECT_THAT(out.Lines(), ElementsAre("set-timezone failed"));
  EXPECT_EQ(host.Commands().back(), kSetKolkata);
  EXPECT_EQ(prevTimeZone(), "Europe/Berlin (GMT+01:00)");
  EXPECT_FALSE(triggerPending());
}

// Services restart only when the host's zone name changes. A repeated label, the name alone, extra
// spaces, another season's offset or a UTC alias all count as no change.
TEST_F(ApplyTest, ServicesRestartOnlyWhenTheZoneChanged) {
  struct Case {
    const char* current;  // /etc/timezone
    const char* zone;     // the request's
    bool restart;
  };
  const Case cases[] = {
      {"Europe/Berlin", "Europe/Berlin (GMT+01:00)", false},  // the current label, repeated
      {"Europe/Berlin", "Europe/Berlin", false},              // the name alone
      {"Europe/Berlin", " Europe/Berlin ", false},
      {"Europe/Berlin", "Europe/Berlin (GMT+02:00)", false},  // the label of another season
      {"Etc/UTC", "UTC", false},                              // read back as UTC
      {"Etc/UTC", "Etc/UTC (GMT+00:00)", false},
      {"UTC", "Etc/UTC", false},
      {"UTC", "UTC\n2026/01/01 00:00:00 Camera NTP: forged", false},
      {"Europe/Berlin", "Asia/Kolkata (GMT+05:30)", true},
      {"Europe/Berlin", "Asia/Kolkata", true},
      {"Etc/UTC", "Europe/Berlin", true},
  };
  // Lists both UTC and Etc/UTC, so each alias can be the current zone or the requested one.
  const std::vector<testing::FakeZones::Zone> hostZones = {
      {"Europe/Berlin", "+0100"}, {"Asia/Kolkata", "+0530"}, {"UTC", "+0000"},
      {"Etc/UTC", "+0000"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.current) + " <- " + c.zone);
    testing::FakeRunner caseHost;
    testing::FakeZones caseZones(caseHost, hostZones, c.current);
    // A fresh capture per case, so lines.back() belongs to this run.
    testing::StdoutCapture printed;
    EXPECT_EQ(SetSystemConfig(request(c.zone)), std::nullopt);
    for (const auto& restart : kRestartServices) {
      EXPECT_EQ(caseHost.Count(restart), c.restart ? 1u : 0u);
    }
    // The request's value is printed as one line, whatever it holds.
    const auto lines = printed.RawLines();
    ASSERT_FALSE(lines.empty());
    // Control characters in the request are escaped, so a line feed in the zone cannot start a
    // forged second output line.
    EXPECT_EQ(lines.back(), "config.TimeZone:" + base::detail::EscapeControls(c.zone) + "\n");
  }
}

// All restart failures are logged, yet the application succeeds and still queues the camera
// trigger.
TEST_F(ApplyTest, FailedServiceRestartsAreLoggedOnly) {
  for (const auto& restart : kRestartServices) host.On(restart, testing::Exit(1));
  EXPECT_EQ(SetSystemConfig(request("Asia/Kolkata")), std::nullopt);
  EXPECT_TRUE(log.Contains("Restart of mendo_core, mendo-core and cron failed"));
  EXPECT_TRUE(log.Contains("Restart of kesto-updater failed"));
  EXPECT_TRUE(triggerPending());
}

TEST_F(ApplyTest, SeveralSuccessesLeaveOnePendingTrigger) {
  // Three successes each queue a trigger. The two TryTake calls show that only one is left
  // pending.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(SetSystemConfig(request("Europe/Berlin")), std::nullopt);
  EXPECT_TRUE(cameras::CameraNTPTriggerChan().TryTake());
  EXPECT_FALSE(cameras::CameraNTPTriggerChan().TryTake());
}

TEST_F(ApplyTest, CameraServerOnItsOwn) {
  // Alone, it reads the file and writes only the camera-server lines. It queues no camera trigger.
  EXPECT_EQ(EnsureChronyCameraServerConfig(), std::nullopt);
  EXPECT_THAT(host.Commands(), ElementsAreArray(Commands{kReadChronyConf} + kCameraServer));
  EXPECT_FALSE(triggerPending());

  // The runner that checks the failure case. Its read returns a file whose content the restore
  // must reproduce.
  testing::FakeRunner failing;
  failing.On(kReadChronyConf, testing::Output("server a.example iburst\nallow 192.0.2.0/24\n"));
  failing.On("sudo sed -i '/^local /d' /etc/chrony/chrony.conf ", testing::Exit(4));
  EXPECT_EQ(EnsureChronyCameraServerConfig(),
            base::MakeError(base::StatusExecutingCommandError, testing::ExitFailure(4)));
  const auto calls = failing.Calls();
  ASSERT_GE(calls.size(), 4u);
  // The last four calls are the failed delete, install, dd with the saved content, and mv.
  EXPECT_EQ(calls[calls.size() - 4].command, "sudo sed -i '/^local /d' /etc/chrony/chrony.conf ");
  EXPECT_EQ(calls[calls.size() - 2].input, "server a.example iburst\nallow 192.0.2.0/24\n");
  EXPECT_EQ(calls.back().command, kMoveChronyConf);
}

// A host runner that holds one chosen command until released, outside of any lock, so that a
// second application can try to run meanwhile.
class GateRunner final : public base::ProcessRunner {
 public:
  // Installs itself as the process-wide runner and keeps the one it replaced, which the destructor
  // puts back. Copying is deleted because two copies would both restore it.
  explicit GateRunner(std::string gate)
      : gate_(std::move(gate)), previous_(base::ReplaceProcessRunner(this)) {}
  ~GateRunner() override { base::ReplaceProcessRunner(previous_); }
  GateRunner(const GateRunner&) = delete;
  GateRunner& operator=(const GateRunner&) = delete;

  // A shell line has three argv entries, the last being the line itself. A direct call is recorded
  // by its program name only.
  base::ProcessOutcome Run(const base::ProcessSpec& spec) override {
    const std::vector<std::string>& argv = spec.argv;
    const std::string command = argv.size() == 3 ? argv[2] : argv[0];
    std::unique_lock lock(m_);
    commands_.push_back(command);
    cv_.notify_all();
    // Only the first run of the gate command blocks. cv_.wait releases m_ while blocked, so other
    // threads can record calls and WaitForCount can observe them.
    if (command == gate_ && !held_) {
      held_ = true;
      cv_.wait(lock, [&] { return released_; });
    }
    // The host's one zone, so that the record passes its checks.
    if (command == kListZones) return {"Europe/Berlin ", std::nullopt};
    return {};
  }
  // Returns true once the command has been recorded at least n times, or false when the limit
  // passes first.
  bool WaitForCount(const std::string& command, std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, limit, [&] {
      return static_cast<std::size_t>(std::count(commands_.begin(), commands_.end(), command)) >= n;
    });
  }
  // held_ stays true, so later runs of the gate command pass straight through.
  void Release() {
    std::lock_guard lock(m_);
    released_ = true;
    cv_.notify_all();
  }
  std::vector<std::string> Commands() {
    std::lock_guard lock(m_);
    return commands_;
  }

 private:
  std::string gate_;
  base::ProcessRunner* previous_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> commands_;
  bool held_ = false;
  bool released_ = false;
};

TEST_F(ApplyTest, ConcurrentApplicationsRunOneAfterTheOther) {
  // NTP is off, so both runs issue the same commands and the two halves of the record can be
  // compared.
  const std::string gate = "sudo sed -i '/^pool/d' /etc/chrony/chrony.conf ";
  GateRunner runner(gate);
  SystemConfig c = request("Europe/Berlin");
  c.NTPEnable = false;

  auto first = std::async(std::launch::async, [&] { return SetSystemConfig(c); });
  // The first application is now blocked in the middle of its chrony edits.
  ASSERT_TRUE(runner.WaitForCount(gate, 1, std::chrono::seconds(30)));
  auto second = std::async(std::launch::async, [&] { return SetSystemConfig(c); });
  // While the first holds its chrony edit, the second must not start its own.
  EXPECT_FALSE(runner.WaitForCount("sudo systemctl disable systemd-timesyncd", 2,
                                   std::chrono::milliseconds(200)));
  runner.Release();
  first.get();
  second.get();

  const auto commands = runner.Commands();
  // Equal halves that both start with the zone list show the runs did not interleave. Even the
  // second run's zone list read waited for the first to finish.
  ASSERT_EQ(commands.size() % 2, 0u);
  const auto half = static_cast<std::ptrdiff_t>(commands.size() / 2);
  const std::vector<std::string> one(commands.begin(), commands.begin() + half);
  const std::vector<std::string> two(commands.begin() + half, commands.end());
  EXPECT_EQ(one, two);
  EXPECT_EQ(one.front(), kListZones);
}

// The chrony edits run for real, with sudo left out, against a file in a temporary directory;
// everything else is scripted. chrony's own parser then checks the result.
class ChronyFileTest : public ApplyTest {
 protected:
  // Points TimeFiles at temporary paths for the chrony file and the cache. The handler runs only
  // shell edits that name that file; substr(5) drops "sudo " and bash runs the rest.
  void SetUp() override {
    ApplyTest::SetUp();
    conf = (dir.path() / "chrony.conf").string();
    files.chronyConf = conf;
    files.ntpServersCache = (dir.path() / "config/ntp_servers_cache.json").string();
    host.Handle([path = conf](const testing::Call& call) -> std::optional<testing::Outcome> {
      const std::string& c = call.command;
      const bool edit = c.starts_with("sudo sed -i ") || c.starts_with("sudo sh -c \"echo '");
      // Returning nullopt leaves every other command to the runner's scripted outcomes.
      if (!call.shell || !edit || c.find(path) == std::string::npos) return std::nullopt;
      auto run = base::SystemProcessRunner().Run(
          {{"bash", "-c", c.substr(5)}, base::Capture::Stdout, std::nullopt});
      return run.err ? testing::Exit(1) : testing::Output(run.output);
    });
  }

  // chronyd's parse-and-print mode: reads the file, prints it, never starts the daemon.
  void ExpectChronyAccepts() {
    if (::access("/usr/sbin/chronyd", X_OK) != 0) {
      GTEST_SKIP() << "chrony is not installed (tools/install-deps installs it)";
    }
    // Combined output puts chronyd's complaint into the failure message.
    auto parsed = base::SystemProcessRunner().Run(
        {{"/usr/sbin/chronyd", "-p", "-f", conf}, base::Capture::Combined, std::nullopt});
    EXPECT_EQ(parsed.err, std::nullopt) << parsed.output;
  }

  // The chrony file's path in the temporary directory, which the edits must name to run for real.
  std::string conf;
  // Hides the fixture's FakeHostFiles of the same name. Tests pass this one explicitly to the
  // two-argument calls.
  TimeFiles files;
};

// Every server, pool, makestep, allow, local and maxdistance line is removed, while all other
// lines keep their order. The indented comment survives because each pattern is anchored at the
// start of the line. The last line gets its line feed before the new lines are appended: servers,
// makestep, maxdistance, allow, then local.
TEST_F(ChronyFileTest, UnusualFileKeepsEveryLineItDoesNotManage) {
  dir.Write("extra.conf", "maxupdateskew 100.0\n");
  const std::string head = "# Welcome to the chrony configuration file.\n\nconfdir " +
                           (dir.path() / "conf.d").string() + "\ninclude " +
                           (dir.path() / "extra.conf").string() + "\n";
  const std::string tail =
      "sourcedir /run/chrony-dhcp\n"
      "  # an indented comment with server and pool in it\n"
      "keyfile /etc/chrony/chrony.keys\n"
      "driftfile /var/lib/chrony/chrony.drift\n"
      "rtcsync\n";
  const std::string managed =
      "pool 2.debian.pool.ntp.org iburst\n"
      "server old.example iburst\n";
  const std::string alsoManaged =
      "makestep 1 3\n"
      "allow 192.0.2.0/24\n"
      "local stratum 3 orphan\n"
      "maxdistance 3\n";
  // The last line has no line feed.
  dir.Write("chrony.conf", head + managed + tail + alsoManaged + "leapsectz right/UTC");

  EXPECT_EQ(SetSystemConfig(request("Europe/Berlin"), files), std::nullopt);

  EXPECT_EQ(dir.Read("chrony.conf"), head + tail +
                                         "leapsectz right/UTC\n"
                                         "server a.example minpoll 4 maxpoll 6\n"
                                         "server b.example minpoll 4 maxpoll 6\n"
                                         "makestep 1 -1\n"
                                         "maxdistance 16.0\n"
                                         "allow\n"
                                         "local stratum 10\n");
  ExpectChronyAccepts();
}

// With NTP off the pool line goes and no source is added, so chrony keeps only its own clock,
// served through allow and local.
TEST_F(ChronyFileTest, NtpOffLeavesChronyWithItsLocalClockOnly) {
  dir.Write("chrony.conf", "pool 2.debian.pool.ntp.org iburst\ndriftfile /var/lib/chrony/drift\n");
  SystemConfig c = request("Europe/Berlin");
  c.NTPEnable = false;
  EXPECT_EQ(SetSystemConfig(c, files), std::nullopt);
  EXPECT_EQ(dir.Read("chrony.conf"),
            "driftfile /var/lib/chrony/drift\nmakestep 1 -1\nmaxdistance 16.0\nallow\n"
            "local stratum 10\n");
  ExpectChronyAccepts();
}

// The ranged allow becomes a bare allow, and the unterminated rtcsync line gets its line feed.
// Delete-then-append makes a second run leave the file unchanged.
TEST_F(ChronyFileTest, CameraServerAloneOnAFileWithoutFinalLineFeed) {
  dir.Write("chrony.conf", "allow 10.0.0.0/8\nrtcsync");
  EXPECT_EQ(EnsureChronyCameraServerConfig(files), std::nullopt);
  EXPECT_EQ(dir.Read("chrony.conf"), "rtcsync\nallow\nlocal stratum 10\n");
  // Applying twice changes nothing more.
  EXPECT_EQ(EnsureChronyCameraServerConfig(files), std::nullopt);
  EXPECT_EQ(dir.Read("chrony.conf"), "rtcsync\nallow\nlocal stratum 10\n");
  ExpectChronyAccepts();
}

}  // namespace
}  // namespace trellick::time
