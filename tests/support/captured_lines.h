// Captures the agent's log lines or standard-output lines for the life of the object, restoring
// the previous destination afterwards. Log lines are kept without their time stamp.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace trellick::testing {

class CapturedLines {
 public:
  explicit CapturedLines(base::Stream stream);
  ~CapturedLines();
  CapturedLines(const CapturedLines&) = delete;
  CapturedLines& operator=(const CapturedLines&) = delete;

  // The messages so far, without time stamp and final line feed.
  std::vector<std::string> Lines() const;
  // The lines exactly as they would have been written.
  std::vector<std::string> RawLines() const;
  bool Contains(std::string_view message) const;
  // Waits until the message has been written, or the time-out has passed; gives whether it was.
  bool WaitFor(std::string_view message, std::chrono::milliseconds timeout) const;

 private:
  base::Stream stream_;
  base::LineSink previous_;
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::vector<std::string> raw_;
};

struct LogCapture : CapturedLines {
  LogCapture() : CapturedLines(base::Stream::Log) {}
};
struct StdoutCapture : CapturedLines {
  StdoutCapture() : CapturedLines(base::Stream::Stdout) {}
};

}  // namespace trellick::testing
