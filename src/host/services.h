// systemd restart policy for the services the agent depends on: chrony, the time service, is
// restarted by systemd whenever it exits.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>

namespace trellick::host {

inline constexpr const char* kChronyServiceFile = "/lib/systemd/system/chrony.service";
// How long after its start the policy task waits before it touches chrony: start-up has then
// finished its own chrony changes.
inline constexpr std::chrono::seconds kSetupServicesDelay{60};

// The policy task: waits `delay` (cut short by a stop request, which then skips the work), then
// gives chrony's unit file at `serviceFile` the restart settings.
void SetupServices(std::stop_token stop, const std::string& serviceFile = kChronyServiceFile,
                   std::chrono::milliseconds delay = kSetupServicesDelay);

// Adds "Restart=always" and "RestartSec=10" after every [Service] header of the unit file, unless
// it already mentions Restart=always, then reloads systemd and restarts `serviceName`. Every
// outcome is a plain line on standard output.
void SetupService(const std::string& serviceFile, const std::string& serviceName);

}  // namespace trellick::host
