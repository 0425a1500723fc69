/*
 * Checks the host's swap commands against a fake runner. ChangeSwapWithConfig picks the enable
 * script with the size, or the disable script with no argument, and each script runs under sudo
 * only after a chmod +x of it. RunSwapCommands stops at the first failing command, returns "exit
 * status N" and prints the failed command followed by its output.
 */
#include "host/swap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "captured_lines.h"
#include "fake_runner.h"

namespace trellick::host {
namespace {

using ::testing::ElementsAre;

TEST(ChangeSwapWithConfig, RunsTheScriptForTheSetting) {
  struct Case {
    std::optional<bool> enabled;
    std::optional<std::int64_t> size;
    std::vector<std::string> commands;
  };
  // The disable case carries a size too, but no size reaches the disable script.
  const Case cases[] = {
      {true, 2048, {"sudo chmod +x scripts/enable-swap.sh", "sudo scripts/enable-swap.sh 2048"}},
      {false, 2048, {"sudo chmod +x scripts/disable-swap.sh", "sudo scripts/disable-swap.sh"}},
  };
  for (const auto& c : cases) {
    testing::FakeRunner host;
    testing::StdoutCapture out;
    EXPECT_FALSE(ChangeSwapWithConfig({c.enabled, c.size}));
    EXPECT_EQ(host.Commands(), c.commands);
    const auto calls = host.Calls();
    ASSERT_EQ(calls.size(), 2u);
    // Both commands capture stdout and stderr together; that combined output is what gets printed
    // when a command fails.
    for (const auto& call : calls) EXPECT_EQ(call.capture, base::Capture::Combined);
    // Switching a large swap off moves it back into memory, which takes minutes: the script has a
    // budget of its own, not the usual minute.
    EXPECT_EQ(calls[0].timeout, base::kCommandTimeout);
    EXPECT_EQ(calls[1].timeout, std::chrono::minutes(15));
    EXPECT_THAT(out.Lines(), ElementsAre("ChangeSwapWithConfig called"));
  }
}

TEST(RunSwapCommands, FailedChmodStopsBeforeTheScript) {
  testing::FakeRunner host;
  testing::StdoutCapture out;
  host.On("sudo chmod +x scripts/enable-swap.sh",
          testing::Exit(1, "chmod: cannot access 'scripts/enable-swap.sh'\n"));
  auto err = RunSwapCommands("enable-swap.sh", "512");
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->text, "exit status 1");
  EXPECT_THAT(host.Commands(), ElementsAre("sudo chmod +x scripts/enable-swap.sh"));
  // The command's output follows the failure line, with its trailing line feed dropped.
  EXPECT_THAT(out.Lines(), ElementsAre("sudo chmod +x scripts/enable-swap.sh failed: exit status 1",
                                       "chmod: cannot access 'scripts/enable-swap.sh'"));
}

TEST(RunSwapCommands, FailedScriptReportsItsOutput) {
  testing::FakeRunner host;
  testing::StdoutCapture out;
  host.On("sudo scripts/disable-swap.sh", testing::Exit(3, "swapoff failed\n"));
  // An empty argument leaves the script's command line with nothing after the script.
  EXPECT_EQ(RunSwapCommands("disable-swap.sh", "")->text, "exit status 3");
  EXPECT_THAT(out.Lines(), ElementsAre("sudo scripts/disable-swap.sh failed: exit status 3",
                                       "swapoff failed"));
}

}  // namespace
}  // namespace trellick::host
