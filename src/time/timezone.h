// Time zones and the clock, as the host's own tools report them.
//
// A zone is shown and exchanged as its label: the zone name followed by its current offset from
// UTC, for example "Asia/Kolkata (GMT+05:30)". The offset is the one in force when the label is
// made, so the label of a zone with daylight saving time changes twice a year.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace trellick::time {

// The file that names the host's zone.
inline constexpr const char* kTimezoneFile = "/etc/timezone";

// "NAME (GMT+HH:MM)" from a zone name and an offset split into sign with hours ("+05") and
// minutes ("30").
std::string ZoneLabel(std::string_view name, std::string_view signAndHours,
                      std::string_view minutes);

// The labels of every zone the host knows, in the host's order. The offsets of all zones come
// from one shell invocation and are matched back to the zones by position.
base::Result<std::vector<std::string>> ListTimeZones();

// The label of the host's current zone, with "Etc/" removed from its name (Etc/UTC is UTC).
// Error 502 when the zone file cannot be read, 601 when the offset cannot be obtained.
base::Result<std::string, base::Error> GetCurrentTimeZone(
    const std::string& timezoneFile = kTimezoneFile);

// Whether the system clock reports itself synchronized: absent when it does, else Error 701 (no
// status line) or 505 (not synchronized).
base::MaybeError SynchronizeTime();

// The label of the zone the host was last seen to be set to (empty until first set). Read and
// written by several tasks.
std::string prevTimeZone();
void SetPrevTimeZone(std::string pTimeZone);

namespace detail {
// Whether a text is made only of the characters of the tz database's zone names (letters,
// digits, "/_-+.", not starting with "-").
bool IsZoneName(std::string_view name);
}  // namespace detail

}  // namespace trellick::time
