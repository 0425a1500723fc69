/*
 * Implements the one-slot signal as a flag guarded by a mutex, with a stop-aware condition
 * variable for waiting. TryPut sets the flag and wakes one waiter, and a successful wait clears
 * the flag, so several puts before a take collapse into one signal.
 */
#include "base/notification_slot.h"

#include <utility>

namespace trellick::base {

bool NotificationSlot::TryPut() {
  {
    std::lock_guard lock(m_);
    if (full_) return false;  // the pending signal already stands for this one
    full_ = true;
  }
  // Notifies after the lock is released, so the woken waiter does not block on the mutex.
  cv_.notify_one();
  return true;
}

bool NotificationSlot::TryTake() {
  std::lock_guard lock(m_);
  return std::exchange(full_, false);
}

bool NotificationSlot::Pending() const {
  std::lock_guard lock(m_);
  return full_;
}

NotificationSlot::Wake NotificationSlot::WaitFor(std::stop_token stop,
                                                 std::chrono::nanoseconds timeout) {
  std::unique_lock lock(m_);
  // A false result means the flag is still clear, so either a stop or the time-out ended the wait.
  if (!cv_.wait_for(lock, stop, timeout, [this] { return full_; })) {
    return stop.stop_requested() ? Wake::Stopped : Wake::Timeout;
  }
  full_ = false;
  return Wake::Signal;
}

bool NotificationSlot::Wait(std::stop_token stop) {
  std::unique_lock lock(m_);
  if (!cv_.wait(lock, stop, [this] { return full_; })) return false;
  full_ = false;
  return true;
}

}  // namespace trellick::base
