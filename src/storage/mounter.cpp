/*
 * Mount runs a Mounter whose Run waits one interval before each check. Each check reads the
 * product information and takes the data storage of the jetson_nano component, or else the
 * jetson_orinnx one. It then asks checkIfMounted about that device. lastMountDrive_ and
 * lastMountCounter_ carry the run of unmounted findings from check to check, and the third finding
 * in a row formats the drive when needed, mounts it and records it.
 */
#include "storage/mounter.h"

#include <optional>
#include <utility>

#include "base/agent_metrics.h"
#include "base/log.h"
#include "base/task.h"
#include "storage/components.h"
#include "storage/data_drive.h"

namespace trellick::storage {

namespace {

// Checks one after another the drive must be found unmounted before it is acted on.
constexpr int kChecksBeforeMount = 3;
constexpr std::chrono::seconds kFloorInterval{30};

}  // namespace

void Mount(std::stop_token stop, config::AppConfig config) {
  const std::chrono::seconds interval = detail::checkInterval(config.MountCheckTimeout);
  detail::Mounter mounter;
  mounter.Run(std::move(stop), interval);
}

namespace detail {

std::chrono::seconds checkInterval(std::int64_t mountCheckTimeout) {
  if (mountCheckTimeout > 0) return std::chrono::seconds(mountCheckTimeout);
  base::Errorf("mountCheckTimeout %d is not a positive number of seconds: checking every %d s",
               mountCheckTimeout, static_cast<std::int64_t>(kFloorInterval.count()));
  return kFloorInterval;
}

Mounter::Mounter(MounterHooks hooks)
    : hooks_(std::move(hooks)),
      probe_(hooks_.probe ? hooks_.probe : DeviceProbe(ProbeDevice), hooks_.probeLimit) {
  if (!hooks_.wait) {
    hooks_.wait = [](std::stop_token stop, std::chrono::seconds pause) {
      return base::SleepFor(std::move(stop), pause);
    };
  }
}

void Mounter::Run(std::stop_token stop, std::chrono::seconds interval) {
  while (hooks_.wait(stop, interval)) checkAndMount();
}

void Mounter::checkAndMount() {
  auto& metrics = base::metrics::Agent();
  metrics.dataDriveChecks.Add();
  // A failed read returns before any counter is touched, so the check counts neither for nor
  // against the run.
  if (config::getProductInfo(hooks_.productInfoFile)) {
    base::Errorf("failed to read productinfo.json");
    return;
  }
  const config::ProductInfo info = config::productInfo();
  std::optional<Component> compute = getComponentByType(info, "jetson_nano");
  if (!compute) compute = getComponentByType(info, "jetson_orinnx");
  const DataStorage drive = getDataStorageData(compute);
  if (drive.dev.empty()) {
    base::Infof("disks not found");
    metrics.dataDriveMounted.Set({}, 0);
    return;
  }

  const MountedState state = checkIfMounted(drive.dev);
  // An unanswered check leaves the run count as it was. Only the first of a series of such checks
  // is logged.
  if (!state.answered) {
    if (!unanswered_) {
      base::Errorf(
          "check if mounted: df did not answer (%s): /dev/%s counts neither as mounted nor as "
          "unmounted",
          state.err ? state.err->text : std::string(), drive.dev);
    }
    unanswered_ = true;
    return;
  }
  unanswered_ = false;
  metrics.dataDriveMounted.Set({}, state.mounted ? 1 : 0);
  if (state.mounted) {
    lastMountDrive_.clear();
    lastMountCounter_ = 0;
    return;
  }
  // Counts are kept per device: unmounted findings for sdb, sdb, sdc, sdc, sdc act on the fifth
  // check, for sdc.
  if (drive.dev == lastMountDrive_) {
    ++lastMountCounter_;
  } else {
    lastMountDrive_ = drive.dev;
    lastMountCounter_ = 1;
  }
  if (lastMountCounter_ < kChecksBeforeMount) return;

  base::Infof("must mount drive");
  // The reset comes before acting, so a failed format or mount starts a fresh run of three checks
  // instead of retrying at the next one.
  lastMountCounter_ = 0;
  lastMountDrive_.clear();
  const DeviceProbe bounded = [this](const std::string& path) { return probe_(path); };
  if (!formatIfNeeded(drive.dev, drive.fileSystem, bounded)) return;
  const base::MaybeFailure recorded = mountDrive(drive.dev, drive.point, hooks_.fstab);
  // `recorded` holds a failure when set, so a set value counts as "failed".
  metrics.dataDriveMounts.Add({recorded ? "failed" : "ok"});
  if (!recorded) {
    base::Infof("%s mounted to %s", drive.dev, drive.point);
  }
}

}  // namespace detail

}  // namespace trellick::storage
