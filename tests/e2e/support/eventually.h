// Waiting for a state of the sandbox that no log line announces (a process, a file, a route):
// checked again every 200 ms until it holds or the time is up. For log lines, Sandbox::WaitForLog
// and its siblings wake on every write instead.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace trellick::e2e {

inline bool Eventually(const std::function<bool()>& done, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

}  // namespace trellick::e2e
