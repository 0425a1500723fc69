#include "fake_runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/command.h"
#include "captured_lines.h"

namespace trellick {
namespace {

using ::testing::ElementsAre;

TEST(FakeRunner, RecordsEveryCommandInOrderAndScriptsOutcomes) {
  testing::LogCapture log;
  testing::FakeRunner host;
  host.On("hostname", testing::Output("box\n"));
  host.OnSequence("sudo systemctl restart chrony", {testing::Exit(1, "ignored"), testing::Exit(0)});
  host.When([](const testing::Call& c) { return c.command.starts_with("cat "); },
            testing::Output("file"));

  EXPECT_EQ(base::RunCommand("hostname")->Result, "box\n");
  EXPECT_EQ(base::RunCommand("sudo systemctl restart chrony").error().text, "exit status 1");
  EXPECT_TRUE(base::RunCommand("sudo systemctl restart chrony"));
  EXPECT_TRUE(base::RunCommand("sudo systemctl restart chrony"));  // the last one repeats
  EXPECT_EQ(base::RunCommandWoLog("cat /etc/timezone")->Result, "file");
  EXPECT_EQ(base::RunCommand("unscripted")->Result, "");
  EXPECT_EQ(base::RunProgram({"systemctl", "daemon-reload"}).output, "");

  EXPECT_THAT(host.Commands(),
              ElementsAre("hostname", "sudo systemctl restart chrony",
                          "sudo systemctl restart chrony", "sudo systemctl restart chrony",
                          "cat /etc/timezone", "unscripted", "systemctl daemon-reload"));
  const auto calls = host.Calls();
  EXPECT_TRUE(calls.front().shell);
  EXPECT_THAT(calls.front().argv, ElementsAre("bash", "-c", "hostname"));
  EXPECT_FALSE(calls.back().shell);
  EXPECT_THAT(calls.back().argv, ElementsAre("systemctl", "daemon-reload"));
  EXPECT_EQ(host.Count("sudo systemctl restart chrony"), 3u);
  // The runners' log lines are those of the real runner.
  EXPECT_TRUE(log.Contains("Executing command: hostname"));
  EXPECT_TRUE(log.Contains("Error: exit status 1"));
}

TEST(FakeRunner, CombinedOutputKeepsScriptedOutputOnFailure) {
  testing::FakeRunner host;
  host.On("apt", testing::Exit(100, "E: locked\n"));
  auto [result, err] = base::RunCommandCombinedOutput("apt");
  EXPECT_EQ(result.ErrorCode, 1);
  EXPECT_EQ(result.Result, "E: locked\n");
  EXPECT_EQ(err->text, "exit status 100");
}

TEST(FakeRunner, RestoresTheRealRunnerWhenItEnds) {
  {
    testing::FakeRunner host;
    host.On("echo real", testing::Output("fake\n"));
    EXPECT_EQ(base::RunShell("echo real").output, "fake\n");
  }
  EXPECT_EQ(base::RunShell("echo real").output, "real\n");
}

}  // namespace
}  // namespace trellick
