/*
 * Checks the maintenance pass against a fake host runner: six fixed shell commands run in one
 * order, a failing one (non-zero exit or failure to start) prints its own line, and the pass goes
 * on. The repeating loop runs whole passes with a pause until its stop token is triggered. The
 * constants are the exact command texts the runner must receive, leading space and line feeds
 * included.
 */
#include "host/maintenance.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <stop_token>

#include "captured_lines.h"
#include "fake_runner.h"

namespace trellick::host {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

const std::string kEarlyoom =
    "echo 'EARLYOOM_ARGS=\"-m 1\"' > earlyoom && sudo cp earlyoom /etc/default/earlyoom";
const std::string kNvzram = "sudo systemctl disable nvzramconfig || true";
const std::string kUnattended =
    " if [ $(dpkg-query -W -f='${Status}' unattended-upgrades 2>/dev/null | grep -c \"ok "
    "installed\") -eq 1 ];\nthen\nsudo yes | sudo aptdcon --remove unattended-upgrades || "
    "true\nfi";
const std::string kApport = "sudo systemctl mask apport || true";
const std::string kBootTarget = "sudo systemctl set-default multi-user.target";
const std::string kDebugGroup = "sudo getent group debug || sudo groupadd debug";

// Three kinds of failure (exit 1, exit 100 and a start failure) each print one line; the three
// commands that succeed print nothing.
TEST(RunMaintenancePass, RunsEveryCommandAndReportsEachFailure) {
  testing::FakeRunner host;
  testing::StdoutCapture out;
  host.On(kEarlyoom, testing::Exit(1));
  host.On(kUnattended, testing::Exit(100));
  host.On(kDebugGroup, testing::StartFailure("exec: \"bash\": executable file not found"));

  RunMaintenancePass();

  EXPECT_THAT(host.Commands(),
              ElementsAre(kEarlyoom, kNvzram, kUnattended, kApport, kBootTarget, kDebugGroup));
  EXPECT_THAT(out.Lines(),
              ElementsAre("earlyoom configuration failed",
                          "unattended-upgrades configuration failed", "groupadd debug failed"));
}

TEST(RunMaintenancePass, OtherFailuresHaveTheirOwnLines) {
  testing::FakeRunner host;
  testing::StdoutCapture out;
  // A predicate matching every call fails all six, which shows each command's line in pass order.
  host.When([](const testing::Call&) { return true; }, testing::Exit(1));
  RunMaintenancePass();
  EXPECT_THAT(out.Lines(),
              ElementsAre("earlyoom configuration failed", "nvzram configuration failed",
                          "unattended-upgrades configuration failed", "apport configuration failed",
                          "multi-user.target configuration failed", "groupadd debug failed"));
}

TEST(RunMaintenance, RepeatsThePassUntilStopped) {
  testing::FakeRunner host;
  std::stop_source stop;
  int passes = 0;
  host.Handle([&](const testing::Call& call) -> std::optional<testing::Outcome> {
    // The debug-group command is last in a pass, so it counts passes; stopping during the third
    // means no fourth pass starts: 3 passes of 6 commands give 18 calls.
    if (call.command == kDebugGroup && ++passes == 3) stop.request_stop();
    return std::nullopt;
  });

  RunMaintenance(stop.get_token(), 1ms);

  EXPECT_EQ(passes, 3);
  EXPECT_EQ(host.Count(kEarlyoom), 3u);
  EXPECT_EQ(host.Calls().size(), 18u);
}

}  // namespace
}  // namespace trellick::host
