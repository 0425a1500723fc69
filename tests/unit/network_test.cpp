#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "captured_lines.h"
#include "fake_runner.h"
#include "network/interfaces.h"

namespace trellick::network {
namespace {

TEST(GetHostName, GivesTheFirstLine) {
  testing::FakeRunner host;
  host.On("hostname", testing::Output("appliance-7\nextra\n"));
  EXPECT_EQ(GetHostName(), "appliance-7");
  EXPECT_THAT(host.Commands(), ::testing::ElementsAre("hostname"));
}

TEST(GetHostName, LogsAFailureAndGivesEmptyText) {
  testing::LogCapture log;
  testing::FakeRunner host;
  host.On("hostname", testing::Exit(1));
  EXPECT_EQ(GetHostName(), "");
  EXPECT_TRUE(log.Contains("Error getting host name: exit status 1"));
}

}  // namespace
}  // namespace trellick::network
