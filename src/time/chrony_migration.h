// The one-time move of the host's time synchronisation from systemd-timesyncd to chrony: the
// servers and polling interval the image came with are carried over once per installation.
#pragma once

#include <cstdint>

namespace trellick::time {

// Whose existence records that the move was attempted (in the working directory).
inline constexpr const char* kChronyMigrationMarker = "migrated_to_chrony";

// Whether a polling exponent carried over from systemd-timesyncd is kept: -1 to 6 (0.5 s to 64 s).
bool IsValidNtpInterval(std::int64_t interval);

// Carries the settings of systemd-timesyncd over to chrony unless the marker file exists, and then
// creates the marker whether that worked or not, so that a failed move is not retried.
void moveTimeServiceToChrony();

namespace detail {
// chrony's polling exponent for an interval of systemd-timesyncd in seconds: the base-2 logarithm
// truncated toward zero when it is a valid interval, else 1.
std::int64_t chronyPollExponent(std::int64_t seconds);
}  // namespace detail

}  // namespace trellick::time
