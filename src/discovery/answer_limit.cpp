#include "discovery/answer_limit.h"

#include <algorithm>

namespace trellick::discovery {

AnswerLimit::AnswerLimit(std::int64_t perSecond, Clock::duration reportPeriod)
    : interval_(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)) /
                std::max<std::int64_t>(perSecond, 1)),
      burst_(interval_ * (std::max<std::int64_t>(perSecond, 1) - 1)),
      reportPeriod_(reportPeriod) {}

bool AnswerLimit::Admit(Clock::time_point now) {
  // A virtual scheduling clock: each answer moves the next due moment one interval on; an answer
  // may go out while that moment lies no further ahead of now than the burst allows.
  const Clock::time_point due = nextDue_ ? std::max(*nextDue_, now) : now;
  if (due - now <= burst_) {
    nextDue_ = due + interval_;
    return true;
  }
  ++dropped_;
  if (!reportDue_) reportDue_ = now + reportPeriod_;
  return false;
}

std::optional<std::uint64_t> AnswerLimit::TakeReport(Clock::time_point now) {
  if (!reportDue_ || now < *reportDue_) return std::nullopt;
  const std::uint64_t dropped = dropped_;
  dropped_ = 0;
  reportDue_.reset();
  return dropped;
}

}  // namespace trellick::discovery
