// Helpers for long-running tasks: every wait can be cut short by a stop request, so that tests can
// start a task, drive it and stop it. Production never stops them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace trellick::base {

// Sleeps for `duration` or until a stop is requested. Gives false when stopped.
template <class Rep, class Period>
bool SleepFor(std::stop_token stop, std::chrono::duration<Rep, Period> duration) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_for(lock, stop, duration, [] { return false; });
  return !stop.stop_requested();
}

// Blocks until a stop is requested (for ever in production).
void WaitForever(std::stop_token stop);

}  // namespace trellick::base
