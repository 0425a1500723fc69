// The data-drive mounter: a task that checks at a fixed interval whether the drive the product
// information names is mounted, and once it has found it unmounted at three checks in a row,
// formats it when needed, mounts it and records the mount in /etc/fstab.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>

#include "base/command.h"
#include "config/applications.h"
#include "config/config.h"
#include "storage/device_probe.h"
#include "storage/fstab.h"

namespace trellick::storage {

// The task body: a check every MountCheckTimeout seconds of the copy it was given, the first one
// interval after the start, for the life of the process (until `stop` is requested).
void Mount(std::stop_token stop, config::AppConfig config);

namespace detail {

// The pause between checks: the configured seconds, or 30 s (with one log line) when the value is
// not positive, so that checks never follow each other without pause.
std::chrono::seconds checkInterval(std::int64_t mountCheckTimeout);

// What the mounter takes from its surroundings; tests replace them.
struct MounterHooks {
  std::string productInfoFile = config::kProductInfoFile;
  // Where the mount is recorded.
  std::string fstab = kFstab;
  DeviceProbe probe = ProbeDevice;
  // Pauses between checks; false when stopped. Default: an interruptible sleep.
  std::function<bool(std::stop_token, std::chrono::seconds)> wait;
  // How long a probe may take before the drive is left alone (its thread goes on alone).
  std::chrono::milliseconds probeLimit = base::kCommandTimeout;
};

// The checks and the count of consecutive checks that found the same drive unmounted.
class Mounter {
 public:
  explicit Mounter(MounterHooks hooks = {});

  // One check.
  void checkAndMount();
  // Checks with `interval` between them until stopped.
  void Run(std::stop_token stop, std::chrono::seconds interval);

  const std::string& lastMountDrive() const { return lastMountDrive_; }
  int lastMountCounter() const { return lastMountCounter_; }

 private:
  MounterHooks hooks_;
  BoundedProbe probe_;
  std::string lastMountDrive_;
  int lastMountCounter_ = 0;
  // The last check could not tell whether the drive is mounted (logged once until one can).
  bool unanswered_ = false;
};

}  // namespace detail

}  // namespace trellick::storage
