#include "host/board.h"

#include <string_view>

#include "base/command.h"
#include "base/log.h"
#include "base/task.h"

namespace trellick::host {

namespace {

// tr removes the carriage return and line feed between its quotes.
constexpr const char* kChipIdCommand =
    "cat /sys/module/tegra_fuse/parameters/tegra_chip_id | tr -d '\r\n'";
constexpr const char* kModelCommand = "cat /proc/device-tree/model | tr -d '\r\n'";

// Runs a command and prints "COMMAND failed" when it fails; gives whether it worked.
bool runOrSay(const std::string& command) {
  if (base::RunCommand(command)) return true;
  base::PrintLine(command + " failed");
  return false;
}

// The kernel ends device-tree strings with a NUL byte, which is no part of the text.
std::string withoutTerminator(std::string text) {
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

}  // namespace

base::Result<std::string, base::Error> GetDeviceType() {
  if (auto chip = base::RunCommand(kChipIdCommand); chip && !chip->Result.empty()) {
    return chip->Result;
  }
  auto model = base::RunCommand(kModelCommand);
  if (!model) return base::MakeError(base::StatusExecutingCommandError, model.error());
  const std::string text = withoutTerminator(model->Result);
  base::PrintLine("result:" + text);
  if (text.find("Orin") != std::string::npos) return std::string("orin");
  return base::MakeError(base::StatusExecutingCommandError);
}

void SetOrinFan() {
  auto query = base::RunCommand("sudo nvfancontrol -q");
  if (!query) {
    base::PrintLine("sudo nvfancontrol -q failed");
    return;
  }
  if (query->Result.find("FAN_PROFILE:cool") != std::string::npos) return;
  // Each step runs whatever the one before gave: a controller that would not stop still gets the
  // new default profile and is started.
  runOrSay("sudo systemctl stop nvfancontrol");
  runOrSay("sed -i 's/FAN_DEFAULT_PROFILE.*/FAN_DEFAULT_PROFILE cool/g' /etc/nvfancontrol.conf");
  runOrSay("sudo rm /var/lib/nvfancontrol/status");
  runOrSay("sudo systemctl start nvfancontrol");
}

std::jthread ConfigureOrin() {
  SetOrinFan();
  runOrSay("sudo hwclock --hctosys");
  return std::jthread([](std::stop_token stop) { RunOrinClock(stop); });
}

void RunOrinClock(std::stop_token stop, std::chrono::milliseconds period) {
  using Clock = std::chrono::steady_clock;
  Clock::time_point next = Clock::now() + period;
  while (base::SleepFor(stop, next - Clock::now())) {
    runOrSay("sudo hwclock --systohc");
    next += period;
    // A command that outlasted whole periods: go on with the next tick still ahead.
    if (const Clock::time_point now = Clock::now(); next <= now) {
      next += period * ((now - next) / period + 1);
    }
  }
}

}  // namespace trellick::host
