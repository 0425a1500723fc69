// The installed agent starts inside a fresh appliance.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "appliance_test.h"

namespace trellick::e2e {
namespace {

class StartupTest : public ApplianceTest {
 protected:
  // A host name of the appliance's own, which the agent can only have learnt from the host.
  SandboxOptions Options() const override { return {.hostname = "kv8-yard-07"}; }
};

TEST_F(StartupTest, LogsItsStartAndTheAppliancesHostName) {
  ASSERT_EQ(sandbox().StartAgent(Sandbox::Wait::Started), "");
  ASSERT_TRUE(sandbox().WaitForLog("Host name: ")) << sandbox().Log();

  const auto messages = sandbox().LogMessages();
  const auto started = std::find(messages.begin(), messages.end(), "Trellick started");
  const auto host = std::find(messages.begin(), messages.end(), "Host name: kv8-yard-07");
  ASSERT_NE(started, messages.end()) << sandbox().Log();
  ASSERT_NE(host, messages.end()) << sandbox().Log();
  EXPECT_LT(started, host) << "the host name is logged after the start";

  std::array<char, 256> real{};
  ::gethostname(real.data(), real.size());
  EXPECT_NE(std::string(real.data()), "kv8-yard-07");

  // Every line of the log is whole and carries the date and time.
  const std::regex stamped(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} .+)");
  std::istringstream log(sandbox().Log());
  for (std::string line; std::getline(log, line);) {
    EXPECT_TRUE(std::regex_match(line, stamped)) << line;
  }
  EXPECT_FALSE(sandbox().AgentExit().has_value()) << "the agent keeps running";

  // It runs as root with its install directory as working directory, as on an appliance, and
  // ignores SIGPIPE: a peer that resets a connection while the agent writes to it (an https
  // camera) fails that write instead of ending the agent.
  const ProgramResult process =
      sandbox().Exec(Side::Appliance, {"bash", "-c",
                                       "pid=$(cat /run/trellick-sandbox/agent.pid); "
                                       "readlink /proc/$pid/cwd; stat -c %U /proc/$pid; "
                                       "sed -n 's/^SigIgn:[[:space:]]*//p' /proc/$pid/status"});
  ASSERT_TRUE(process.ok()) << process.err;
  std::istringstream lines(process.out);
  std::string cwd, user, ignored;
  ASSERT_TRUE(std::getline(lines, cwd) && std::getline(lines, user) && std::getline(lines, ignored))
      << process.out;
  EXPECT_EQ(cwd, "/opt/trellick");
  EXPECT_EQ(user, "root");
  EXPECT_NE(std::stoull(ignored, nullptr, 16) & (1ULL << (SIGPIPE - 1)), 0u) << ignored;
}

// The start's steps run in their order, from the first line to the API answering: each marker is
// the first line of its step that the log shows.
TEST_F(StartupTest, RunsItsStepsInOrderUntilTheApiAnswers) {
  ASSERT_EQ(sandbox().StartAgent(), "");
  const auto ping = sandbox().Http("GET", "/api/ping");
  ASSERT_EQ(ping.status, 200) << ping.error;
  EXPECT_EQ(ping.body, "OK");

  const std::vector<std::string> steps = {
      "Executing command: sudo pkill dhclient",  // initialisation ends
      "Trellick started",
      "Host name: kv8-yard-07",
      "Executing command: cat /etc/machine-id",
      // The first start moves systemd-timesyncd's settings to chrony.
      "Executing command: timedatectl status | grep systemd-timesyncd.service",
      "Device Type: ",
      // chrony serves the cameras: its first edit.
      "Executing command: sudo sed -i -e '$a\\' /etc/chrony/chrony.conf",
  };
  const auto messages = sandbox().LogMessages();
  auto from = messages.begin();
  for (const auto& step : steps) {
    const auto found = std::find_if(from, messages.end(),
                                    [&](const std::string& m) { return m.starts_with(step); });
    ASSERT_NE(found, messages.end()) << "\"" << step << "\" missing, or out of order\n"
                                     << sandbox().Log();
    from = found + 1;
  }
  EXPECT_EQ(std::find(messages.begin(), messages.end(), "Trellick exited"), messages.end());
}

}  // namespace
}  // namespace trellick::e2e
