/*
 * Runs the swap scripts in scripts/ with sudo and applies a configuration's swap setting. It also
 * holds a one-time step that turns swap off and records in the configuration that it did so.
 */
#include "util/swap.h"

#include "util/command.h"
#include "util/log.h"

namespace trellick::util {

namespace {

MaybeFailure runReporting(const std::string& command) {
  auto [result, err] = RunCommandCombinedOutput(command);
  if (err) {
    PrintLine(command + " failed: " + err->text);
    // The combined output is printed after the failure line, so a failing script's own messages
    // show too.
    PrintLine(result ? result->Result : std::string());
  }
  return err;
}

}  // namespace

MaybeFailure RunSwapCommands(std::string_view script, std::string_view parameter) {
  if (auto err = runReporting("sudo chmod +x scripts/" + std::string(script))) return err;
  std::string command = "sudo scripts/" + std::string(script);
  if (!parameter.empty()) command += " " + std::string(parameter);
  return runReporting(command);
}

MaybeFailure ChangeSwapWithConfig(AppConfig config) {
  PrintLine("ChangeSwapWithConfig called");
  if (config.SwapEnabled.value_or(false)) {
    return RunSwapCommands("enable-swap.sh", std::to_string(config.SwapSize.value_or(0)));
  }
  return RunSwapCommands("disable-swap.sh", "");
}

MaybeFailure applySwapFirstRunMigration(AppConfig& config) {
  if (config.SwapFirstRunDisableDone.value_or(false)) return std::nullopt;
  config.SwapFirstRunDisableDone = true;
  // An absent setting counts as on here, so a record that never set swap still runs the disable
  // script. A failed script returns before SetConfig, so the flag is not saved and the step runs
  // again on the next load.
  const bool wasOn = config.SwapEnabled.value_or(true);
  config.SwapEnabled = false;
  if (wasOn) {
    if (auto err = ChangeSwapWithConfig(config)) return err;
  }
  return SetConfig(config);
}

}  // namespace trellick::util
