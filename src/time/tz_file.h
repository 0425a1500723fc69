// The tz database's compiled zone files (TZif, the format of /usr/share/zoneinfo that date and the
// C library read), read in-process: which local time type is in force at a moment.
//
// A file holds the zone's transitions with the time type each starts; after the last one, the
// file's footer, a POSIX TZ rule ("CET-1CEST,M3.5.0,M10.5.0/3"), gives the times to come. Version 1
// files (32-bit times, no footer) are read too.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace trellick::time {

// A local time type: the offset from UTC in seconds east, whether it is daylight-saving time, and
// its designation ("CEST", "+0530", "-00" where the offset is unknown).
struct LocalTimeType {
  std::int32_t utcOffset = 0;
  bool dst = false;
  std::string designation;

  bool operator==(const LocalTimeType&) const = default;
};

// The type in force at `unixSeconds` in the zone whose whole TZif file is `file`; nothing when the
// file is not one (wrong magic, truncated, counts or indices out of range).
std::optional<LocalTimeType> LookUpTzif(std::string_view file, std::int64_t unixSeconds);

// The type in force at `unixSeconds` under the POSIX TZ rule `rule` (with the TZif extensions:
// rule times from -167 to 167 hours); nothing when it is not a valid rule.
std::optional<LocalTimeType> LookUpPosixRule(std::string_view rule, std::int64_t unixSeconds);

}  // namespace trellick::time
