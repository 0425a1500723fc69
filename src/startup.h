// The process's start: initialisation, then the entry point's one-time steps in their fixed order,
// then the long-running tasks and the HTTP API.
#pragma once

#include <cstdint>
#include <stop_token>

namespace trellick {

// Whose existence records that the one-time move from systemd-timesyncd to chrony was attempted.
inline constexpr const char* kChronyMigrationMarker = "migrated_to_chrony";

// Initialisation, before the entry point: the camera trigger, the code table, the configuration.
void Initialise();

// The entry point. Returns only on an orderly end of the start (its value is the exit status) or
// when `stop` is requested (tests); in production it serves and then waits for ever.
int EntryPoint(std::stop_token stop);

// Whether a polling exponent carried over from systemd-timesyncd is kept: -1 to 6 (0.5 s to 64 s).
bool IsValidNtpInterval(std::int64_t interval);

namespace detail {
// chrony's polling exponent for an interval of systemd-timesyncd in seconds: the base-2 logarithm
// truncated toward zero when it is a valid interval, else 1.
std::int64_t chronyPollExponent(std::int64_t seconds);
// Carries the settings of systemd-timesyncd over to chrony unless the marker file exists, and then
// creates the marker whether that worked or not.
void migrateToChrony();
}  // namespace detail

}  // namespace trellick
