/*
 * Tests switching the MySQL performance schema off on a fake host. The configuration is read with
 * sudo cat and rewritten only when its [mysqld] sections need it, through a temporary file:
 * install, then dd fed the content on standard input, then mv over the original. mysql is
 * restarted whether or not anything changed. A failing step stops the sequence and its exit status
 * is returned. The delayed wrapper waits first, gives up if stopped, and logs failures.
 */
#include "host/mysql.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "captured_lines.h"
#include "fake_runner.h"
#include "named_cases.h"

namespace trellick::host {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const std::string kRead = "sudo cat /etc/mysql/mysql.conf.d/mysqld.cnf";
// The new content goes to a temporary file beside the old one (made first with its owner and
// mode), flushed, and is renamed over it.
const auto kMakeTemporary = ::testing::StartsWith("sudo install -m ");
const std::string kWrite =
    "sudo dd of=/etc/mysql/mysql.conf.d/mysqld.cnf.tmp conv=fsync status=none";
const std::string kMove =
    "sudo mv -fT /etc/mysql/mysql.conf.d/mysqld.cnf.tmp /etc/mysql/mysql.conf.d/mysqld.cnf";
const std::string kRemoveTemporary = "sudo rm -f /etc/mysql/mysql.conf.d/mysqld.cnf.tmp";
const std::string kRestart = "sudo systemctl restart mysql";

struct CnfCase {
  const char* name;
  std::string before;
  std::optional<std::string> after;  // what is written; absent when the file is left as it is
  // Printing only the name keeps each case's name short in failure output.
  friend void PrintTo(const CnfCase& c, std::ostream* os) { *os << c.name; }
};

class MysqlConfigTest : public ::testing::TestWithParam<CnfCase> {};

TEST_P(MysqlConfigTest, SwitchesThePerformanceSchemaOffAndRestartsMysql) {
  const CnfCase& c = GetParam();
  testing::FakeRunner host;
  testing::LogCapture log;
  host.On(kRead, testing::Output(c.before));

  EXPECT_EQ(EnsureMysqlPerformanceSchemaOff(), std::nullopt);

  const auto calls = host.Calls();
  if (c.after) {
    // The ASSERT stops the test before calls[2] is read if the order differs.
    ASSERT_THAT(host.Commands(), ElementsAre(kRead, kMakeTemporary, kWrite, kMove, kRestart));
    // The content reaches the privileged writer as data, never through a shell line.
    EXPECT_FALSE(calls[2].shell);
    EXPECT_THAT(calls[2].argv, ElementsAre("sudo", "dd", "of=/etc/mysql/mysql.conf.d/mysqld.cnf.tmp",
                                           "conv=fsync", "status=none"));
    EXPECT_EQ(calls[2].input, c.after);
    // Run again on what was written, nothing changes.
    EXPECT_EQ(detail::withPerformanceSchemaOff(*c.after), *c.after);
  } else {
    // Even an unchanged file is followed by a restart.
    EXPECT_THAT(host.Commands(), ElementsAre(kRead, kRestart));
  }
}

// The cases show the rules. With no setting, it is appended after a blank line when [mysqld] is
// the last section, or just before the next section header otherwise; without any [mysqld], a new
// section is appended, adding a missing final line feed. Headers match in any case and with spaces
// around them, and an existing line is replaced in place without its indent. CRLF becomes LF only
// in a file that is written. Every performance_schema line in each [mysqld] section is removed
// save one OFF in the first, while other sections keep theirs.
INSTANTIATE_TEST_SUITE_P(
    Files, MysqlConfigTest,
    ::testing::Values(
        CnfCase{"SectionWithoutTheSetting", "[mysqld]\nuser=mysql\n",
                "[mysqld]\nuser=mysql\n\nperformance_schema=OFF\n"},
        CnfCase{"SettingAlreadyOffIsLeftAlone", "[mysqld]\nuser=mysql\n\nperformance_schema=OFF\n",
                std::nullopt},
        CnfCase{"MixedCaseHeaderAndSettingReplacedInPlace",
                "[client]\nport=3306\n  [MySQLd] \nuser=mysql\n\tperformance_schema = ON\n"
                "key_buffer_size=16M\n",
                "[client]\nport=3306\n  [MySQLd] \nuser=mysql\nperformance_schema=OFF\n"
                "key_buffer_size=16M\n"},
        CnfCase{"ClientSectionOnly", "[client]\nuser=x\n",
                "[client]\nuser=x\n\n[mysqld]\nperformance_schema=OFF\n"},
        CnfCase{"ClientSectionOnlyWithoutFinalLineFeed", "[client]\nuser=x",
                "[client]\nuser=x\n\n[mysqld]\nperformance_schema=OFF\n"},
        CnfCase{"SettingGoesBeforeTheNextSection", "[mysqld]\nuser=mysql\n[client]\nuser=x\n",
                "[mysqld]\nuser=mysql\nperformance_schema=OFF\n[client]\nuser=x\n"},
        CnfCase{"WindowsLineEndsBecomePlain", "[mysqld]\r\nuser=mysql\r\n[client]\r\nuser=x\r\n",
                "[mysqld]\nuser=mysql\nperformance_schema=OFF\n[client]\nuser=x\n"},
        CnfCase{"WindowsLineEndsWithTheSettingOffAreLeftAlone",
                "[mysqld]\r\nperformance_schema=OFF\r\n", std::nullopt},
        CnfCase{"EveryPerformanceSchemaLineOfTheSectionsGoes",
                "[mysqld]\nperformance_schema=ON\nperformance_schema_max_table_instances=500\n"
                "[client]\nperformance_schema=kept\n[mysqld]\nPERFORMANCE_SCHEMA=ON\nport=1\n",
                "[mysqld]\nperformance_schema=OFF\n[client]\nperformance_schema=kept\n[mysqld]\n"
                "port=1\n"},
        CnfCase{"LineReadingEofIsCarriedWhole", "[mysqld]\nuser=mysql\nEOF\nmax_connections=10\n",
                "[mysqld]\nuser=mysql\nEOF\nmax_connections=10\n\nperformance_schema=OFF\n"}),
    testing::CaseName());

TEST(EnsureMysqlPerformanceSchemaOff, UnreadableFileIsTheErrorAndNothingElseRuns) {
  testing::FakeRunner host;
  testing::LogCapture log;
  host.On(kRead, testing::Exit(1));
  // A read failure returns its exit status, and nothing is written or restarted.
  EXPECT_EQ(EnsureMysqlPerformanceSchemaOff(), testing::ExitFailure(1));
  EXPECT_THAT(host.Commands(), ElementsAre(kRead));
}

TEST(EnsureMysqlPerformanceSchemaOff, FailedWriteSkipsTheRestart) {
  testing::FakeRunner host;
  testing::LogCapture log;
  host.On(kRead, testing::Output("[client]\n"));
  host.On(kWrite, testing::Exit(1));
  EXPECT_EQ(EnsureMysqlPerformanceSchemaOff(), testing::ExitFailure(1));
  // The half-written temporary file goes; the file itself was never touched.
  EXPECT_THAT(host.Commands(), ElementsAre(kRead, kMakeTemporary, kWrite, kRemoveTemporary));
  // The failing command and its error both reach the log.
  EXPECT_TRUE(log.Contains("Executing command: " + kWrite));
  EXPECT_TRUE(log.Contains("Error: exit status 1"));
}

TEST(EnsureMysqlPerformanceSchemaOff, FailedRestartIsTheError) {
  testing::FakeRunner host;
  testing::LogCapture log;
  host.On(kRead, testing::Output("[mysqld]\nperformance_schema=OFF\n"));
  host.On(kRestart, testing::Exit(5));
  // A restart failure is returned even when the file needed no change.
  EXPECT_EQ(EnsureMysqlPerformanceSchemaOff(), testing::ExitFailure(5));
}

TEST(TuneMysqlLater, StopBeforeTheDelayTunesNothing) {
  testing::FakeRunner host;
  std::stop_source stop;
  stop.request_stop();
  // A stop already requested returns at once, without waiting the hour or running a command.
  TuneMysqlLater(stop.get_token(), 1h);
  EXPECT_THAT(host.Calls(), IsEmpty());
}

TEST(TuneMysqlLater, LogsAFailureAfterTheDelay) {
  testing::FakeRunner host;
  testing::LogCapture log;
  host.On(kRead, testing::Exit(1));
  // The failure is logged rather than returned; the default stop token never stops the wait.
  TuneMysqlLater({}, 1ms);
  EXPECT_THAT(host.Commands(), ElementsAre(kRead));
  EXPECT_TRUE(log.Contains("Error disabling mysql performance schema: exit status 1"));
}

}  // namespace
}  // namespace trellick::host
