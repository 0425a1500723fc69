// The host's disks and partitions as lsblk lists them, and whether a device name is among them.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "base/result.h"

namespace trellick::storage {

// Device name to its columns (name, kname, size, type, mountpoint, pkname), names and values
// lower-cased. Only disks and partitions are listed.
using Disks = std::map<std::string, std::map<std::string, std::string>>;

// Runs lsblk directly (no shell, no sudo) and parses its output; logs "lsblk - error" and gives
// the failure when it cannot run or fails.
base::Result<Disks> lsblk();

// Parses lsblk's pairs output (KEY="value" pairs, one device per line). Never fails: lines without
// pairs or of other device types are left out, and a line longer than 64 KiB ends the reading.
Disks parserLsblk(std::string_view output);

// Whether some listed device's name begins with `check_disk` (letter case counting): a disk counts
// as present through its partitions, and a partial name through the names it begins. False when
// lsblk fails.
bool checkDiskExists(std::string_view check_disk);

namespace detail {
// The longest line the parser reads; a longer one ends the reading.
inline constexpr std::size_t kMaxLsblkLine = std::size_t{64} * 1024;
}  // namespace detail

}  // namespace trellick::storage
