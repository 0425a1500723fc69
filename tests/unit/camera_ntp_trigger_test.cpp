#include "cameras/camera_ntp_trigger.h"

#include <gtest/gtest.h>

#include <thread>

namespace trellick::cameras {
namespace {

TEST(CameraNTPTrigger, NeverBlocksWithoutAMonitor) {
  InitCameraNTPTrigger();
  while (CameraNTPTriggerChan().TryTake()) {
  }
  std::vector<std::jthread> callers;
  for (int i = 0; i < 8; ++i) callers.emplace_back([] { TriggerCameraNTPSync(); });
  callers.clear();  // all returned
  EXPECT_TRUE(CameraNTPTriggerChan().TryTake());
  EXPECT_FALSE(CameraNTPTriggerChan().TryTake());
}

}  // namespace
}  // namespace trellick::cameras
