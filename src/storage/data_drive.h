// The steps on the data drive: where it is and where it goes, whether it is mounted, formatting it
// when it does not carry the expected file system, and mounting it for good (fstab).
//
// Every command here runs as `bash -c TEXT` without the runners' log lines. The device name, the
// mount point and the file-system type come from the product information and stand unquoted in
// those lines, so only plain values reach them (see detail below).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "storage/components.h"
#include "storage/device_probe.h"
#include "storage/fstab.h"

namespace trellick::storage {

inline constexpr const char* kDefaultMountPoint = "/mnt/data";
inline constexpr const char* kDefaultFileSystem = "ext4";

// The data drive of a compute-module component: all three empty when there is none.
struct DataStorage {
  std::string dev;         // kernel name without "/dev/"
  std::string point;       // mount point, without trailing slashes
  std::string fileSystem;  // for the format test and mkfs

  bool operator==(const DataStorage&) const = default;
};

// Reads the component's data-drive keys (logging the absent ones) and gives the first listed device
// that the host has, with the mount point and file system, or no drive.
DataStorage getDataStorageData(const std::optional<Component>& c);

struct MountedState {
  bool mounted = false;
  base::MaybeFailure err;  // when the test itself failed (grep found no line, among others)
  // False when the test could not be made: the command did not finish in time (df hangs on a
  // stale network mount), was killed or could not start. It then says nothing about the drive.
  bool answered = true;
};
// Whether df lists the device (or a partition of it) as mounted. Logs "check if mounted failed"
// when grep finds no line; a test that could not be made is not logged here.
MountedState checkIfMounted(std::string_view data_storage_dev);

// Formats the drive with `file_system` when the device's own line of lsblk -f does not show that
// type and the device itself does not hold it either. Gives true when it formatted, false when no
// format was needed, or the failure (also when the drive holds something that must not be formatted
// over).
base::Result<bool> formatIfNeeded(std::string_view data_storage_dev, std::string_view file_system,
                                  const DeviceProbe& probe = ProbeDevice);

// Mounts the drive at the mount point, restarts the web services and records the mount in `fstab`
// (the entries of the mount point and of the drive that were there go first). Nothing when the
// fstab step succeeded, else its failure (a failed mount itself goes unnoticed).
base::MaybeFailure mountDrive(std::string_view data_storage_dev,
                              std::string_view data_storage_point,
                              const std::string& fstab = kFstab);

namespace detail {

// A kernel device name as lsblk prints it: letters and digits only.
bool isPlainDeviceName(std::string_view name);
// An absolute path of letters, digits, '.', '_' and '-' between single slashes, without "." or
// ".." steps and other than "/" itself.
bool isPlainMountPoint(std::string_view point);
// A file-system type as mkfs takes it: letters, digits, '.', '_' and '-', beginning with a letter
// or digit.
bool isPlainFileSystem(std::string_view fileSystem);

// The line of lsblk -f's output whose name (the first word after the tree drawn before a child's
// name) is `dev`; none when no line is the device's.
std::optional<std::string> deviceLine(std::string_view output, std::string_view dev);

// The mount point with every trailing slash, then every trailing backslash, removed.
std::string trimMountPoint(std::string_view point);

}  // namespace detail

}  // namespace trellick::storage
