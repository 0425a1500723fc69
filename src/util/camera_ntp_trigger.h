// The link by which a time change asks the camera NTP monitor for an early pass: a notification
// queue with one slot. Putting never blocks; a full slot means one early pass is pending.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace trellick::util {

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

// Creates the process's trigger (start-up, before any task runs).
void InitCameraNTPTrigger();
// Asks for an early camera pass; returns at once in every case.
void TriggerCameraNTPSync();
// The receiving side, on which the camera NTP monitor waits.
NotificationSlot& CameraNTPTriggerChan();

}  // namespace trellick::util
