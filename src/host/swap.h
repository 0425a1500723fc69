// Switching the appliance's swap on and off through the scripts installed beside the agent.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/result.h"

namespace trellick::host {

// The swap the appliance should have: on with a size in MiB, or off. Absent values count as off
// and as size 0, the way the configuration leaves them before its defaults are applied.
struct SwapSettings {
  std::optional<bool> enabled;
  std::optional<std::int64_t> size;
};

// How long a swap script may run: switching off a large swap that is in use moves all of it back
// into memory, which takes minutes on a busy board.
inline constexpr std::chrono::seconds kSwapScriptTimeout{15 * 60};

// Runs scripts/<script> (made executable first) with an optional parameter; the script may run for
// kSwapScriptTimeout.
base::MaybeFailure RunSwapCommands(std::string_view script, std::string_view parameter);
// Applies the swap settings: enable with their size, or disable.
base::MaybeFailure ChangeSwapWithConfig(const SwapSettings& swap);

}  // namespace trellick::host
