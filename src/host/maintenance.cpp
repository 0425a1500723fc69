#include "host/maintenance.h"

#include "base/command.h"
#include "base/log.h"
#include "base/task.h"

namespace trellick::host {

namespace {

struct MaintenanceStep {
  const char* command;
  const char* failure;
  // Removing a package may take minutes on a busy board; killing it halfway would leave dpkg to
  // repair.
  std::chrono::seconds timeout = base::kCommandTimeout;
};

// The earlyoom file is written in the working directory and copied only when that worked.
constexpr MaintenanceStep kSteps[] = {
    {"echo 'EARLYOOM_ARGS=\"-m 1\"' > earlyoom && sudo cp earlyoom /etc/default/earlyoom",
     "earlyoom configuration failed"},
    {"sudo systemctl disable nvzramconfig || true", "nvzram configuration failed"},
    {" if [ $(dpkg-query -W -f='${Status}' unattended-upgrades 2>/dev/null | grep -c \"ok "
     "installed\") -eq 1 ];\n"
     "then\n"
     "sudo yes | sudo aptdcon --remove unattended-upgrades || true\n"
     "fi",
     "unattended-upgrades configuration failed", std::chrono::minutes(15)},
    {"sudo systemctl mask apport || true", "apport configuration failed"},
    {"sudo systemctl set-default multi-user.target", "multi-user.target configuration failed"},
    {"sudo getent group debug || sudo groupadd debug", "groupadd debug failed"},
};

}  // namespace

void RunMaintenancePass() {
  for (const MaintenanceStep& step : kSteps) {
    if (!base::RunCommand(step.command, step.timeout)) base::PrintLine(step.failure);
  }
}

void RunMaintenance(std::stop_token stop, std::chrono::milliseconds period) {
  do {
    RunMaintenancePass();
  } while (base::SleepFor(stop, period));
}

}  // namespace trellick::host
