// The data drive's entry in /etc/fstab: other entries for its device or its mount point go, its own
// line is added once. Entries are told apart by their fields, never by text found anywhere in a
// line, so that /dev/sda never touches /dev/sda1 and /mnt/data never touches /mnt/data2; every line
// that stays is kept byte for byte, comments and blank lines included.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace trellick::storage {

inline constexpr const char* kFstab = "/etc/fstab";

// Removes the entries whose device is /dev/`dev` or whose mount point is `point` (one log line
// for each), rewriting the file atomically when one went. A missing file has none.
base::MaybeFailure dropFstabEntries(const std::string& fstab, std::string_view dev,
                                    std::string_view point);

// Adds the drive's line unless an entry for /dev/`dev` is there; the file is replaced atomically
// (or made, 0644).
base::MaybeFailure recordFstabEntry(const std::string& fstab, std::string_view dev,
                                    std::string_view point);

namespace detail {

// The line recorded for the drive, without its line feed.
std::string fstabLine(std::string_view dev, std::string_view point);

// The blank-separated fields of an fstab line; none for a comment or a blank line.
std::vector<std::string_view> fstabFields(std::string_view line);

// `content` without the entries of `device` (a device field equal to it) or of `point` (a mount
// point field equal to it, trailing slashes aside). The lines removed, without their line feeds,
// go to `dropped`.
std::string withoutEntries(std::string_view content, std::string_view device,
                           std::string_view point, std::vector<std::string>& dropped);

// Whether some entry's device field is `device`.
bool hasEntry(std::string_view content, std::string_view device);

}  // namespace detail

}  // namespace trellick::storage
