/*
 * Captures the lines written to one stream by swapping in its own sink in the constructor and
 * handing the previous one back in the destructor. Each line is stored raw under the mutex, and
 * the condition variable wakes any waiter. Lines, Contains and WaitFor all compare messages with
 * the log time stamp and the final line feed removed.
 */
#include "captured_lines.h"

#include <algorithm>

namespace trellick::testing {

namespace {
constexpr std::size_t kStampLength = 20;  // "2026/12/15 03:19:00 "

std::string messageOf(base::Stream stream, std::string line) {
  // A log line shorter than the stamp becomes empty instead of throwing.
  if (stream == base::Stream::Log) line.erase(0, std::min(kStampLength, line.size()));
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}
}  // namespace

CapturedLines::CapturedLines(base::Stream stream) : stream_(stream) {
  previous_ = base::ReplaceSink(stream_, [this](std::string_view line) {
    {
      std::lock_guard lock(m_);
      raw_.emplace_back(line);
    }
    cv_.notify_all();
  });
}

CapturedLines::~CapturedLines() { base::ReplaceSink(stream_, std::move(previous_)); }

std::vector<std::string> CapturedLines::RawLines() const {
  std::lock_guard lock(m_);
  return raw_;
}

std::vector<std::string> CapturedLines::Lines() const {
  std::vector<std::string> out;
  for (std::string& line : RawLines()) out.push_back(messageOf(stream_, std::move(line)));
  return out;
}

bool CapturedLines::Contains(std::string_view message) const {
  const auto lines = Lines();
  return std::find(lines.begin(), lines.end(), message) != lines.end();
}

bool CapturedLines::WaitFor(std::string_view message, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(m_);
  return cv_.wait_for(lock, timeout, [&] {
    return std::any_of(raw_.begin(), raw_.end(), [&](const std::string& line) {
      return messageOf(stream_, line) == message;
    });
  });
}

}  // namespace trellick::testing
