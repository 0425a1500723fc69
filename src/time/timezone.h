// Time zones and the clock, as the host's own tools report them.
//
// A zone is shown and exchanged as its label: the zone name followed by its current offset from
// UTC, for example "Asia/Kolkata (GMT+05:30)". The offset is the one in force when the label is
// made, so the label of a zone with daylight saving time changes twice a year.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace trellick::time {

// The file that names the host's zone.
inline constexpr const char* kTimezoneFile = "/etc/timezone";
// The host's tz database: one compiled file a zone, named as the zone.
inline constexpr const char* kZoneInfoDir = "/usr/share/zoneinfo";

// "NAME (GMT+HH:MM)" from a zone name and an offset split into sign with hours ("+05") and
// minutes ("30").
std::string ZoneLabel(std::string_view name, std::string_view signAndHours,
                      std::string_view minutes);

// The names of every zone the host knows, in the host's order (timedatectl's list).
base::Result<std::vector<std::string>> ListTimeZoneNames();

// The labels of the zones `names` at the moment `when`, in the same order. The offsets come from
// the host's tz database (the zoneinfo files date reads), in-process; only a name the database
// lacks is asked of date, as `TZ="name" date "+%z"`, all such names in one shell.
base::Result<std::vector<std::string>> LabelTimeZones(
    const std::vector<std::string>& names,
    std::chrono::system_clock::time_point when = std::chrono::system_clock::now());

// The labels of every zone the host knows, in the host's order, with their offsets now.
base::Result<std::vector<std::string>> ListTimeZones();

// The offset of zone `name` at `when` as date's "+%z" prints it ("+0530", "-0300"), read from the
// host's tz database; nothing when the database has no zone of that name.
std::optional<std::string> ZoneOffset(
    const std::string& name,
    std::chrono::system_clock::time_point when = std::chrono::system_clock::now());

// The label of the host's current zone, with "Etc/" removed from its name (Etc/UTC is UTC).
// Error 502 when the zone file cannot be read, 601 when the offset cannot be obtained. Reading the
// zone file and the offset start no process unless the zone is missing from the tz database.
base::Result<std::string, base::Error> GetCurrentTimeZone(
    const std::string& timezoneFile = kTimezoneFile);

// The name by which texts that name a zone are compared: the first word of a zone name or label,
// with "Etc/" removed as from the current zone's name (so "Etc/UTC", "UTC" and
// "UTC (GMT+00:00)" all give "UTC", and a label with another season's offset gives its zone).
std::string CanonicalZoneName(std::string_view nameOrLabel);

// Whether the system clock reports itself synchronized: absent when it does, else Error 701 (no
// status line) or 505 (not synchronized).
base::MaybeError SynchronizeTime();
// Records what a clock check found ("system": the system clock's own status; "chrony": its
// sources) and when, for the metrics.
void CountClockCheck(std::string_view check, bool synchronized);

// The label of the zone the host was last seen to be set to (empty until first set). Read and
// written by several tasks.
std::string prevTimeZone();
void SetPrevTimeZone(std::string pTimeZone);

namespace detail {
// Where the zone answers come from: the zone file and the tz database of the host by default.
// Tests install their own with ReplaceZoneFacts (before any task runs) and put the old one back.
struct ZoneFacts {
  std::function<base::Result<std::string>(const std::string& path)> readZoneFile;
  std::function<std::optional<std::string>(const std::string& name,
                                           std::chrono::system_clock::time_point when)>
      offset;
};
// Installs `facts` (an empty member stands for the host's) and returns the ones it replaces.
ZoneFacts ReplaceZoneFacts(ZoneFacts facts);

// Whether a text is made only of the characters of the tz database's zone names (letters,
// digits, "/_-+.", not starting with "-").
bool IsZoneName(std::string_view name);
// Whether a zone name is a relative path inside the tz database: a zone name whose every
// "/"-separated part is a name ("", "." and ".." are not).
bool IsZoneFileName(std::string_view name);
}  // namespace detail

}  // namespace trellick::time
