/*
 * Checks a one-place signal slot. TryPut sets at most one pending signal and reports whether it
 * set it, while TryTake and the waits consume it. WaitFor tells apart a wake by signal, by timeout
 * or by stop request. A signal put while the consumer is busy waits for its next wait.
 */
#include "base/notification_slot.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace trellick::base {
namespace {

using namespace std::chrono_literals;

TEST(NotificationSlot, HoldsAtMostOnePendingSignal) {
  NotificationSlot slot;
  EXPECT_TRUE(slot.TryPut());
  EXPECT_FALSE(slot.TryPut());  // returns at once; the pending one stands for it
  EXPECT_TRUE(slot.TryTake());
  EXPECT_FALSE(slot.TryTake());
}

TEST(NotificationSlot, SignalPutBeforeTheWaitIsTakenByIt) {
  NotificationSlot slot;
  slot.TryPut();
  std::stop_source never;
  // Even a zero timeout takes a signal that is already pending, and that take clears it.
  EXPECT_EQ(slot.WaitFor(never.get_token(), 0ns), NotificationSlot::Wake::Signal);
  EXPECT_FALSE(slot.Pending());
  EXPECT_EQ(slot.WaitFor(never.get_token(), 1ms), NotificationSlot::Wake::Timeout);
}

TEST(NotificationSlot, WakesAWaiterAndStopInterruptsIt) {
  NotificationSlot slot;
  std::stop_source never;
  auto woken = std::async(std::launch::async, [&] { return slot.Wait(never.get_token()); });
  slot.TryPut();
  EXPECT_TRUE(woken.get());

  std::stop_source stop;
  auto stopped = std::async(std::launch::async,
                            [&] { return slot.WaitFor(stop.get_token(), std::chrono::hours(1)); });
  stop.request_stop();
  EXPECT_EQ(stopped.get(), NotificationSlot::Wake::Stopped);
}

// Two puts during a pass collapse into one: exactly one more Signal, then Timeout.
TEST(NotificationSlot, SignalRaisedDuringAPassCausesOneMorePass) {
  NotificationSlot slot;
  std::stop_source never;
  slot.TryPut();
  ASSERT_TRUE(slot.Wait(never.get_token()));  // the pass begins
  slot.TryPut();                              // a change during the pass
  slot.TryPut();
  EXPECT_EQ(slot.WaitFor(never.get_token(), 0ns), NotificationSlot::Wake::Signal);
  EXPECT_EQ(slot.WaitFor(never.get_token(), 0ns), NotificationSlot::Wake::Timeout);
}

}  // namespace
}  // namespace trellick::base
