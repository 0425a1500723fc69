// A notification queue with one slot: a signal carries no data, and a full slot means one wake-up
// is pending. Putting never blocks; a signal put while the taker is busy stays for its next wait.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace trellick::base {

class NotificationSlot {
 public:
  enum class Wake { Signal, Timeout, Stopped };

  // Puts one signal when the slot is free; gives whether it did. Never blocks.
  bool TryPut();
  // Takes the pending signal, if any. Never blocks.
  bool TryTake();
  bool Pending() const;
  // Waits for a signal (and takes it), the time-out, or a stop request, whichever comes first.
  Wake WaitFor(std::stop_token stop, std::chrono::nanoseconds timeout);
  // Waits for a signal (true, taken) or a stop request (false).
  bool Wait(std::stop_token stop);

 private:
  mutable std::mutex m_;
  std::condition_variable_any cv_;
  bool full_ = false;
};

}  // namespace trellick::base
