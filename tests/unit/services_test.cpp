/*
 * Tests that SetupService adds Restart=always and RestartSec=10 under each [Service] header of a
 * unit file. It skips this when the text Restart=always already appears anywhere. After a rewrite
 * it reloads systemd and restarts the named service. SetupServices does the same for chrony after
 * a delay that a stop request can cut short. A fake runner records commands instead of running
 * them, a scratch directory holds the unit, and captured stdout holds the messages.
 */
#include "host/services.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "captured_lines.h"
#include "fake_runner.h"
#include "named_cases.h"
#include "scoped_work_dir.h"

namespace trellick::host {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Printed after a rewrite and restart, and printed when the settings are found and nothing is
// done.
const std::vector<std::string> kRestarted = {"Inserted restart options into chrony.service",
                                             "chrony restarted with modified service file."};
const std::vector<std::string> kAlreadyPresent = {"Restart settings already present."};

const char* const kDebianUnit =
    "[Unit]\n"
    "Description=chrony, an NTP client/server\n"
    "Conflicts=systemd-timesyncd.service\n"
    "\n"
    "[Service]\n"
    "Type=forking\n"
    "PIDFile=/run/chrony/chronyd.pid\n"
    "ExecStart=/usr/sbin/chronyd $DAEMON_OPTS\n"
    "\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n";

const char* const kDebianUnitWithRestart =
    "[Unit]\n"
    "Description=chrony, an NTP client/server\n"
    "Conflicts=systemd-timesyncd.service\n"
    "\n"
    "[Service]\n"
    "Restart=always\n"
    "RestartSec=10\n"
    "Type=forking\n"
    "PIDFile=/run/chrony/chronyd.pid\n"
    "ExecStart=/usr/sbin/chronyd $DAEMON_OPTS\n"
    "\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n";

// One unit file: its text before and after, the lines expected on stdout, and whether
// daemon-reload and restart must run.
struct UnitCase {
  const char* name;
  std::string before;
  std::string after;
  std::vector<std::string> printed;
  bool restarted;
  friend void PrintTo(const UnitCase& c, std::ostream* os) { *os << c.name; }
};

class SetupServiceTest : public ::testing::TestWithParam<UnitCase> {};

TEST_P(SetupServiceTest, GivesTheUnitItsRestartSettingsOnce) {
  const UnitCase& c = GetParam();
  testing::ScopedWorkDir dir;
  testing::FakeRunner host;
  testing::StdoutCapture out;
  dir.Write("chrony.service", c.before);
  const std::string path = (dir.path() / "chrony.service").string();

  SetupService(path, "chrony");

  EXPECT_EQ(dir.Read("chrony.service"), c.after);
  EXPECT_EQ(out.Lines(), c.printed);
  if (c.restarted) {
    const auto calls = host.Calls();
    ASSERT_EQ(calls.size(), 2u);
    // Started directly, without a shell and without sudo.
    EXPECT_THAT(calls[0].argv, ElementsAre("systemctl", "daemon-reload"));
    EXPECT_FALSE(calls[0].shell);
    EXPECT_THAT(calls[1].argv, ElementsAre("systemctl", "restart", "chrony"));
    EXPECT_FALSE(calls[1].shell);
  } else {
    EXPECT_THAT(host.Calls(), IsEmpty());
  }
}

// A header counts only as a whole line, with leading blanks, trailing blanks and a carriage return
// allowed. Inserted lines end in a plain line feed even in a CRLF file, and a last line without a
// feed gets none after the insert. A unit with no [Service] header is rewritten unchanged yet
// still restarted. Restart=always in another section or a comment counts as present.
INSTANTIATE_TEST_SUITE_P(
    Units, SetupServiceTest,
    ::testing::Values(
        UnitCase{"DebianUnit", kDebianUnit, kDebianUnitWithRestart, kRestarted, true},
        UnitCase{"HeaderIndentedBySpaces", "[Unit]\n  [Service]\nType=simple\n",
                 "[Unit]\n  [Service]\nRestart=always\nRestartSec=10\nType=simple\n", kRestarted,
                 true},
        UnitCase{"HeaderWithTrailingBlanksAndCarriageReturn", "[Service] \t\r\nType=simple\r\n",
                 "[Service] \t\r\nRestart=always\nRestartSec=10\nType=simple\r\n", kRestarted,
                 true},
        UnitCase{"HeaderOnTheLastLineWithoutLineFeed", "[Unit]\n[Service]",
                 "[Unit]\n[Service]\nRestart=always\nRestartSec=10", kRestarted, true},
        UnitCase{"TwoServiceHeaders", "[Service]\nA=1\n[Service]\nB=2\n",
                 "[Service]\nRestart=always\nRestartSec=10\nA=1\n"
                 "[Service]\nRestart=always\nRestartSec=10\nB=2\n",
                 kRestarted, true},
        UnitCase{"HeaderInsideAnotherLineIsNoHeader", "# [Service]\nX=[Service]\n",
                 "# [Service]\nX=[Service]\n", kRestarted, true},
        UnitCase{"NoServiceSectionIsStillRewrittenAndRestarted", "[Unit]\nDescription=x\n",
                 "[Unit]\nDescription=x\n", kRestarted, true},
        UnitCase{"AlreadyPresent", kDebianUnitWithRestart, kDebianUnitWithRestart, kAlreadyPresent,
                 false},
        UnitCase{"AlreadyPresentInAnotherSection", "[Unit]\nRestart=always\n[Service]\nA=1\n",
                 "[Unit]\nRestart=always\n[Service]\nA=1\n", kAlreadyPresent, false},
        UnitCase{"AlreadyPresentInAComment", "# Restart=always was here\n[Service]\n",
                 "# Restart=always was here\n[Service]\n", kAlreadyPresent, false}),
    testing::CaseName());

// The rewrite must keep mode 0640. Masking with 07777 also compares the setuid, setgid and sticky
// bits.
TEST(SetupService, RewriteKeepsTheFilePermissions) {
  testing::ScopedWorkDir dir;
  testing::FakeRunner host;
  testing::StdoutCapture out;
  dir.Write("chrony.service", kDebianUnit);
  const std::string path = (dir.path() / "chrony.service").string();
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);

  SetupService(path, "chrony");

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(dir.Read("chrony.service"), kDebianUnitWithRestart);
}

// A missing file prints the open error, runs nothing, and is not created.
TEST(SetupService, MissingFilePrintsTheReadFailureAndRestartsNothing) {
  testing::ScopedWorkDir dir;
  testing::FakeRunner host;
  testing::StdoutCapture out;
  const std::string path = (dir.path() / "chrony.service").string();

  SetupService(path, "chrony");

  EXPECT_THAT(out.Lines(), ElementsAre("Failed to read service file: open " + path +
                                       ": no such file or directory"));
  EXPECT_THAT(host.Calls(), IsEmpty());
  EXPECT_FALSE(std::filesystem::exists(path));
}

// /proc/version can be read and lacks the settings, so only the write fails: one line is printed
// and nothing runs.
TEST(SetupService, UnwritableFilePrintsTheWriteFailureAndRestartsNothing) {
  // Readable, holds no restart settings, and nothing can be created beside it.
  testing::FakeRunner host;
  testing::StdoutCapture out;

  SetupService("/proc/version", "chrony");

  const auto lines = out.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], StartsWith("Failed to write service file: "));
  EXPECT_THAT(host.Calls(), IsEmpty());
}

TEST(SetupServices, WorksOnChronyAfterTheDelay) {
  testing::ScopedWorkDir dir;
  testing::FakeRunner host;
  testing::StdoutCapture out;
  dir.Write("chrony.service", kDebianUnit);

  // An empty stop token and a zero delay let the work run at once.
  SetupServices({}, (dir.path() / "chrony.service").string(), 0ms);

  EXPECT_EQ(dir.Read("chrony.service"), kDebianUnitWithRestart);
  EXPECT_EQ(out.Lines(), kRestarted);
  EXPECT_THAT(host.Commands(), ElementsAre("systemctl daemon-reload", "systemctl restart chrony"));
}

TEST(SetupServices, StopRequestDuringTheDelayLeavesEverythingAlone) {
  testing::ScopedWorkDir dir;
  testing::FakeRunner host;
  testing::StdoutCapture out;
  dir.Write("chrony.service", kDebianUnit);
  std::stop_source stop;

  // The whole production delay: only the stop request can end it.
  std::jthread task([&](std::stop_token) {
    // Without a delay argument the production delay applies, so this thread waits until stop is
    // requested. Nothing is then read, written, printed or run.
    SetupServices(stop.get_token(), (dir.path() / "chrony.service").string());
  });
  stop.request_stop();
  task.join();

  EXPECT_EQ(dir.Read("chrony.service"), kDebianUnit);
  EXPECT_THAT(out.Lines(), IsEmpty());
  EXPECT_THAT(host.Calls(), IsEmpty());
}

}  // namespace
}  // namespace trellick::host
