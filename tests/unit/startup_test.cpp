/*
 * Starts the agent's entry point on its own thread against a fake host whose hostname command
 * answers, then checks that it logs its start and host name, keeps running until its stop token is
 * triggered, and then returns 0 and logs its exit.
 */
#include "startup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "captured_lines.h"
#include "fake_runner.h"

namespace trellick {
namespace {

using namespace std::chrono_literals;

TEST(EntryPoint, LogsStartAndHostNameThenWaitsUntilStopped) {
  testing::LogCapture log;
  testing::FakeRunner host;
  host.On("hostname", testing::Output("appliance\n"));
  Initialise();

  std::stop_source stop;
  auto done = std::async(std::launch::async, [&] { return EntryPoint(stop.get_token()); });
  ASSERT_TRUE(log.WaitFor("Host name: appliance", 30s));
  // Still serving: nothing has ended the entry point.
  EXPECT_EQ(done.wait_for(0s), std::future_status::timeout);
  stop.request_stop();
  EXPECT_EQ(done.get(), 0);
  const auto lines = log.Lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front(), "Trellick started");
  EXPECT_EQ(lines.back(), "Trellick exited");
}

}  // namespace
}  // namespace trellick
