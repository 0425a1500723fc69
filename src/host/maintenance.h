// Package and service settings of the appliance, re-applied at start and every five minutes so
// that an image update or a hand edit does not undo them.
#pragma once

#include <chrono>
#include <stop_token>

namespace trellick::host {

inline constexpr std::chrono::seconds kMaintenancePeriod{300};

// One pass: earlyoom's arguments, the NVIDIA zram service disabled, unattended-upgrades removed,
// apport masked, the text-mode boot target, the debug group. Every command runs whatever the
// others gave; a failure is a plain line on standard output.
void RunMaintenancePass();

// A pass at once, then one `period` after the end of each, until a stop is requested.
void RunMaintenance(std::stop_token stop, std::chrono::milliseconds period = kMaintenancePeriod);

}  // namespace trellick::host
