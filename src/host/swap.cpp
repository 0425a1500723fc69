/*
 * Runs the swap scripts under scripts/, relative to the working directory, with sudo, making them
 * executable first. Each command's combined output is printed when it fails, and its failure is
 * returned. A failed chmod therefore stops the script from running.
 */
#include "host/swap.h"

#include "base/command.h"
#include "base/log.h"

namespace trellick::host {

namespace {

base::MaybeFailure runReporting(const std::string& command,
                                std::chrono::seconds timeout = base::kCommandTimeout) {
  auto [result, err] = base::RunCommandCombinedOutput(command, timeout);
  if (err) {
    base::PrintLine(command + " failed: " + err->text);
    base::PrintLine(result.Result);
  }
  return err;
}

}  // namespace

base::MaybeFailure RunSwapCommands(std::string_view script, std::string_view parameter) {
  if (auto err = runReporting("sudo chmod +x scripts/" + std::string(script))) return err;
  std::string command = "sudo scripts/" + std::string(script);
  // An empty parameter adds nothing, so disabling runs "sudo scripts/disable-swap.sh".
  if (!parameter.empty()) command += " " + std::string(parameter);
  return runReporting(command, kSwapScriptTimeout);
}

base::MaybeFailure ChangeSwapWithConfig(const SwapSettings& swap) {
  base::PrintLine("ChangeSwapWithConfig called");
  if (swap.enabled.value_or(false)) {
    // An enabled setting without a size passes "0": {true, nullopt} runs "sudo
    // scripts/enable-swap.sh 0". An absent enabled flag disables.
    return RunSwapCommands("enable-swap.sh", std::to_string(swap.size.value_or(0)));
  }
  return RunSwapCommands("disable-swap.sh", "");
}

}  // namespace trellick::host
