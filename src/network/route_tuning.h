// Route tuning: every route of the main table carries the TCP minimum retransmission time-out
// (rto_min) of the configuration, at start and then every minute, so that routes added later get
// it too.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace trellick::network {

// One pass: each route line of "ip route" that does not yet carry the configured rto_min (compared
// as a duration) is changed to carry it, in place of its own. Failures are logged; a route that
// cannot be changed is tried again at the next pass.
void SetIpParameters();

// Runs one pass in the caller's task, then starts the periodic task (a pass every 60 s, at most one
// tick pending when a pass runs long) and gives it; a stop request ends it.
std::jthread RunSetIpParameters();

namespace detail {

// An rto_min value as ip reads and prints it ("200ms", "0.2s", "200", "1.5S"; milliseconds without
// a unit), in the whole milliseconds ip gives the kernel (rounded up); nothing for a text ip would
// not read.
std::optional<std::uint64_t> RtoMinMilliseconds(std::string_view value);

// A route line's words without its own "rto_min [lock] VALUE", and that VALUE when it has one.
struct RouteWithoutRtoMin {
  std::vector<std::string> words;
  std::optional<std::string> rtoMin;
};
RouteWithoutRtoMin SplitRtoMin(std::string_view line);

// The period of the route task; tests shorten it.
std::chrono::steady_clock::duration& routeTuningPeriod();

// When the pass after the one due at `tick` runs, given that it ended at `now`: the next tick on
// the grid, or at once (the latest tick already passed) when ticks fell while it ran. The ticks
// missed beyond that one are dropped.
std::chrono::steady_clock::time_point NextTick(std::chrono::steady_clock::time_point tick,
                                               std::chrono::steady_clock::time_point now,
                                               std::chrono::steady_clock::duration period);

}  // namespace detail

}  // namespace trellick::network
