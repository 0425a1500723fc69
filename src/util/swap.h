// Switching the appliance's swap on and off through the scripts installed beside the agent.
#pragma once

#include <string_view>

#include "util/config.h"
#include "util/result.h"

namespace trellick::util {

// Runs scripts/<script> (made executable first) with an optional parameter.
MaybeFailure RunSwapCommands(std::string_view script, std::string_view parameter);
// Applies the record's swap settings: enable with its size, or disable.
MaybeFailure ChangeSwapWithConfig(AppConfig config);
// The one-time migration that switches swap off the first time a configuration is loaded; changes
// the record in place and saves it.
MaybeFailure applySwapFirstRunMigration(AppConfig& config);

}  // namespace trellick::util
