// The real runner, on harmless programs (printf, sleep, kill of itself); nothing here changes the
// host.
#include "base/command.h"

#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <string>

#include "base/agent_metrics.h"
#include "captured_lines.h"
#include "fake_runner.h"
#include "scoped_work_dir.h"

namespace trellick::base {
namespace {

using ::testing::ElementsAre;

// How many host commands the metrics counted with this outcome.
double ranWith(const char* outcome) {
  return metrics::Agent().hostCommands.Value({outcome}).value_or(-1);
}

int openDescriptors() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n;
}

TEST(RunCommand, CapturesStandardOutputAndLogsTheCommandUnchanged) {
  testing::LogCapture log;
  auto result = RunCommand("echo OK; echo noise >&2; date +%Y >/dev/null");
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_EQ(result->ErrorCode, 0);
  EXPECT_EQ(result->Result, "OK\n");
  EXPECT_THAT(log.Lines(),
              ElementsAre("Executing command: echo OK; echo noise >&2; date +%Y >/dev/null"));
}

TEST(RunCommand, NonZeroExitGivesNoResultAndTheStatusText) {
  testing::LogCapture log;
  auto result = RunCommand("echo partial; exit 2");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "exit status 2");
  EXPECT_EQ(result.error().kind, FailureKind::ExitStatus);
  EXPECT_EQ(result.error().code, 2);
  EXPECT_THAT(log.Lines(),
              ElementsAre("Executing command: echo partial; exit 2", "Error: exit status 2"));
}

TEST(RunCommandWoLog, LogsOnlyFailures) {
  testing::LogCapture log;
  EXPECT_EQ(RunCommandWoLog("printf quiet")->Result, "quiet");
  EXPECT_TRUE(log.Lines().empty());
  EXPECT_EQ(RunCommandWoLog("exit 3").error().text, "exit status 3");
  EXPECT_THAT(log.Lines(), ElementsAre("Error: exit status 3"));
}

TEST(RunCommandCombinedOutput, KeepsBothStreamsAndTheOutputOnFailure) {
  testing::LogCapture log;
  auto [result, err] = RunCommandCombinedOutput("echo out; echo broken >&2; exit 1");
  EXPECT_EQ(result.ErrorCode, 1);
  EXPECT_EQ(result.Result, "out\nbroken\n");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text, "exit status 1");
  EXPECT_THAT(log.Lines(), ElementsAre("Executing command: echo out; echo broken >&2; exit 1",
                                       "Error: exit status 1"));
}

TEST(Runner, CapturesAnyBytesExactlyAndAnySize) {
  const auto binary = RunShell(R"(printf 'a\000b\377\376\n')");
  ASSERT_FALSE(binary.err);
  EXPECT_EQ(binary.output, std::string("a\0b\xff\xfe\n", 6));

  // Larger than any pipe buffer, so the runner must read while the child writes.
  const auto big = RunShell("head -c 3000000 /dev/zero | tr '\\0' 'z'");
  ASSERT_FALSE(big.err);
  EXPECT_EQ(big.output.size(), 3000000u);
  EXPECT_EQ(big.output.find_first_not_of('z'), std::string::npos);
}

TEST(Runner, HandsInputToTheProgramAsData) {
  // Quotes, a line reading EOF and a NUL byte reach the program unchanged, and a program that
  // reads none of a large input neither blocks nor breaks the runner.
  const std::string input = std::string("a 'quoted' $(line)\nEOF\n") + std::string(1, '\0') + "end";
  const auto copied = RunProgramWithInput({"cat"}, input);
  ASSERT_FALSE(copied.err);
  EXPECT_EQ(copied.output, input);

  const auto ignored = RunProgramWithInput({"true"}, std::string(1 << 20, 'x'));
  EXPECT_FALSE(ignored.err);
  // Without input the program reads an empty standard input.
  EXPECT_EQ(RunProgram({"cat"}).output, "");
}

TEST(Runner, ACommandPastItsTimeIsKilledWithEverythingItStarted) {
  testing::ScopedWorkDir dir;
  const double timedOut = ranWith("timeout");
  // The shell starts a child that would outlive it and keeps the output open; both go.
  const auto run =
      RunShell("(sleep 30; touch late) & sleep 30", Capture::Stdout, std::chrono::seconds(1));
  ASSERT_TRUE(run.err);
  EXPECT_EQ(run.err->text, "timed out after 1 s");
  EXPECT_EQ(run.err->kind, FailureKind::Timeout);

  // One that ignores the request to end is killed all the same.
  const auto stubborn =
      RunShell("trap '' TERM; sleep 30", Capture::Stdout, std::chrono::seconds(1));
  ASSERT_TRUE(stubborn.err);
  EXPECT_EQ(stubborn.err->kind, FailureKind::Timeout);
  EXPECT_EQ(ranWith("timeout"), timedOut + 2);

  // Nothing of the first command is left to finish its work.
  const auto left = RunProgram({"pgrep", "-f", "sleep 30; touch late"});
  EXPECT_TRUE(left.err) << left.output;
}

TEST(Runner, KilledAndUnstartableCommandsAreErrorValues) {
  testing::LogCapture log;
  auto killed = RunCommand("kill -KILL $$");
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error().text, "signal: killed");
  EXPECT_EQ(killed.error().kind, FailureKind::Signal);

  auto missing = RunProgram({"trellick-no-such-program"});
  ASSERT_TRUE(missing.err);
  EXPECT_EQ(missing.err->text,
            "exec: \"trellick-no-such-program\": executable file not found in $PATH");
  EXPECT_EQ(missing.err->kind, FailureKind::NotStarted);
}

TEST(Runner, CountsEveryCommandOnTheHostByItsOutcome) {
  testing::LogCapture log;
  const char* const outcomes[] = {"success", "exit_status", "signal", "not_started"};
  std::map<std::string, double> before;
  for (const char* o : outcomes) before[o] = ranWith(o);
  (void)RunCommand("true");
  (void)RunShell("exit 3");
  (void)RunShell("exit 3");
  (void)RunCommand("kill -KILL $$");
  // Nothing to run: not started. (A program that cannot be found is not started either, but an
  // emulator that runs the tests for another architecture shows that one as an exit of 127.)
  (void)RunProgram({});
  EXPECT_EQ(ranWith("success"), before["success"] + 1);
  EXPECT_EQ(ranWith("exit_status"), before["exit_status"] + 2);
  EXPECT_EQ(ranWith("signal"), before["signal"] + 1);
  EXPECT_EQ(ranWith("not_started"), before["not_started"] + 1);

  // A test's stand-in runs nothing on the host, and counts nothing.
  testing::FakeRunner fake;
  (void)RunCommand("true");
  EXPECT_EQ(ranWith("success"), before["success"] + 1);
}

TEST(RunProgram, PassesArgumentsWithoutAShell) {
  const auto out = RunProgram({"printf", "%s|", "two words", "$(id)", "; rm -rf /"});
  ASSERT_FALSE(out.err);
  EXPECT_EQ(out.output, "two words|$(id)|; rm -rf /|");
}

TEST(Runner, LeavesNoZombieAndNoDescriptorBehind) {
  const int before = openDescriptors();
  for (int i = 0; i < 50; ++i) {
    (void)RunShell("echo x");
    (void)RunShell("exit 1");
    (void)RunProgram({"trellick-no-such-program"});
  }
  EXPECT_EQ(openDescriptors(), before);
  // Every child has been reaped: there is nothing left to wait for.
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(Runner, ChildSeesNoDescriptorOfTheAgentBeyondItsStandardOnes) {
  // A descriptor opened without close-on-exec must still not leak into children.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  const auto out = RunShell("ls /proc/self/fd | wc -l");
  ::close(leaked);
  ASSERT_FALSE(out.err);
  // 0, 1, 2 and the descriptor ls uses to read the directory
  EXPECT_EQ(out.output, "4\n");
}

TEST(Runner, RunsInTheAgentsWorkingDirectoryAndEnvironment) {
  ::setenv("TRELLICK_TEST_MARK", "seen", 1);
  const auto out = RunShell("printf '%s %s' \"$TRELLICK_TEST_MARK\" \"$(pwd -P)\"");
  ::unsetenv("TRELLICK_TEST_MARK");
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  char real[4096];
  ASSERT_NE(::realpath(cwd, real), nullptr);
  EXPECT_EQ(out.output, std::string("seen ") + real);
}

TEST(Runner, ChildrenGetTheDefaultBrokenPipeBack) {
  // The agent ignores SIGPIPE; a pipeline it runs ("... | head -n 1") relies on the default, which
  // ends a writer whose reader has gone.
  const auto previous = std::signal(SIGPIPE, SIG_IGN);
  const auto out = RunShell("grep '^SigIgn:' /proc/self/status");
  std::signal(SIGPIPE, previous);
  ASSERT_FALSE(out.err) << out.err->text;
  ASSERT_EQ(out.output.rfind("SigIgn:", 0), 0u) << out.output;
  const unsigned long long ignored = std::stoull(out.output.substr(7), nullptr, 16);
  EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0u) << out.output;
}

// The host's programs without sudo (the test's own user writes its own files), and optionally a
// write that dies half-way: the program reading content gets half of it, and the run is reported
// killed, as a crash or a kill -9 of the agent's service would leave it.
class UnprivilegedHost final : public ProcessRunner {
 public:
  explicit UnprivilegedHost(bool killWrites) : killWrites_(killWrites) {
    previous_ = ReplaceProcessRunner(this);
  }
  ~UnprivilegedHost() override { ReplaceProcessRunner(previous_); }
  UnprivilegedHost(const UnprivilegedHost&) = delete;
  UnprivilegedHost& operator=(const UnprivilegedHost&) = delete;

  ProcessOutcome Run(const ProcessSpec& asked) override {
    ProcessSpec run = asked;
    if (!run.argv.empty() && run.argv.front() == "sudo") run.argv.erase(run.argv.begin());
    if (!killWrites_ || !run.input) return SystemProcessRunner().Run(run);
    run.input->resize(run.input->size() / 2);
    ProcessOutcome outcome = SystemProcessRunner().Run(run);
    outcome.err = Fail("signal: killed", FailureKind::Signal, SIGKILL);
    return outcome;
  }

 private:
  bool killWrites_;
  ProcessRunner* previous_;
};

TEST(WriteHostFile, ReplacesTheFileWholeAndKeepsItsOwnerAndMode) {
  testing::ScopedWorkDir dir;
  testing::LogCapture log;
  const UnprivilegedHost host(false);
  dir.Write("chrony.conf", "server old.example\n");
  const std::string path = (dir.path() / "chrony.conf").string();
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);

  const std::string content = "server 'new'.example $(id)\nEOF\n";
  ASSERT_EQ(WriteHostFile(path, content), std::nullopt);
  EXPECT_EQ(dir.Read("chrony.conf"), content);
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  // A new file, not the old one written over: a reader that opened the old one keeps reading it.
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

  // A file reached through a link is replaced where it is; the link stays.
  ASSERT_EQ(::symlink("chrony.conf", (dir.path() / "linked.conf").c_str()), 0);
  ASSERT_EQ(WriteHostFile((dir.path() / "linked.conf").string(), "through the link\n"),
            std::nullopt);
  EXPECT_TRUE(std::filesystem::is_symlink(dir.path() / "linked.conf"));
  EXPECT_EQ(dir.Read("chrony.conf"), "through the link\n");

  // A file that did not exist is made root's way: mode 0644.
  const std::string fresh = (dir.path() / "fresh.cnf").string();
  ASSERT_EQ(WriteHostFile(fresh, "[mysqld]\n"), std::nullopt);
  EXPECT_EQ(dir.Read("fresh.cnf"), "[mysqld]\n");
  struct stat made {};
  ASSERT_EQ(::stat(fresh.c_str(), &made), 0);
  EXPECT_EQ(made.st_mode & 07777, 0644u);
}

TEST(WriteHostFile, AWriteKilledHalfWayLeavesTheFileAsItWas) {
  testing::ScopedWorkDir dir;
  testing::LogCapture log;
  const UnprivilegedHost host(true);
  const std::string old = "[mysqld]\nuser=mysql\n";
  dir.Write("mysqld.cnf", old);
  const std::string path = (dir.path() / "mysqld.cnf").string();

  const auto err = WriteHostFile(path, "[mysqld]\nuser=mysql\nperformance_schema=OFF\n");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->kind, FailureKind::Signal);
  EXPECT_EQ(dir.Read("mysqld.cnf"), old);
  // The half-written temporary file is removed.
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

}  // namespace
}  // namespace trellick::base
