// Applying time settings to the host: chrony's time sources and its role as the cameras' time
// server, the default route, and the time zone.
#pragma once

#include "base/error.h"
#include "time/time_config.h"

namespace trellick::time {

// Makes the host match the record: retires systemd-timesyncd, rewrites chrony's server, pool,
// makestep and maxdistance lines (every other line of the file stays), makes chrony serve the
// cameras and restarts it, moves the default route when a gateway is given, and sets the zone,
// which must be one of the host's own. On full success the camera NTP monitor is woken.
// Error 701 (a chrony edit), 303 (gateway), 502 (zone list), 501 (unknown zone) or 503 (zone
// change). Not transactional: the steps done before a failure stay done. Applications run one at
// a time.
base::MaybeError SetSystemConfig(SystemConfig config, const TimeFiles& files = {});

// Makes chrony serve time to any client and keep serving its own clock at stratum 10 when no
// source is reachable, then enables and restarts it. Error 701 when a step fails.
base::MaybeError EnsureChronyCameraServerConfig(const TimeFiles& files = {});

}  // namespace trellick::time
