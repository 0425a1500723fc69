// The bound on discovery answers. Each answer is a 256-byte broadcast to every host of the segment,
// made for an 8-byte request whose sender anyone can forge: unbounded, the appliance would be an
// amplifier. Answers go out at most kAnswersPerSecond a second overall (a burst of that many at
// once); requests beyond it are dropped and counted, and the count is reported once a minute.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace trellick::discovery {

inline constexpr std::int64_t kAnswersPerSecond = 20;
// How long dropped requests are counted, from the first one, before the count is reported.
inline constexpr std::chrono::minutes kDroppedReportPeriod{1};

class AnswerLimit {
 public:
  using Clock = std::chrono::steady_clock;

  explicit AnswerLimit(std::int64_t perSecond = kAnswersPerSecond,
                       Clock::duration reportPeriod = kDroppedReportPeriod);

  // Whether an answer may go out at `now`; a request that may not is counted as dropped.
  bool Admit(Clock::time_point now);
  // The requests dropped since the last report, once the report is due at `now`; nothing while it
  // is not (or nothing was dropped). Taking it starts the count again.
  std::optional<std::uint64_t> TakeReport(Clock::time_point now);
  // When the pending report falls due; nothing while no request has been dropped, so that an idle
  // responder has no timer to wake for.
  std::optional<Clock::time_point> ReportDue() const { return reportDue_; }

 private:
  Clock::duration interval_;  // between answers at the steady rate
  Clock::duration burst_;     // how far ahead of the steady rate answers may run
  Clock::duration reportPeriod_;
  // The moment the next answer would be due at the steady rate (a virtual scheduling time).
  std::optional<Clock::time_point> nextDue_;
  std::uint64_t dropped_ = 0;
  std::optional<Clock::time_point> reportDue_;
};

}  // namespace trellick::discovery
