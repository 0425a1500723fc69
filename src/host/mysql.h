// MySQL on the appliance runs without its performance schema, which costs memory the video
// pipeline needs.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/result.h"

namespace trellick::host {

inline constexpr const char* kMysqldConfigFile = "/etc/mysql/mysql.conf.d/mysqld.cnf";
// How long after the agent's start the database is tuned: MySQL has then finished its own start.
inline constexpr std::chrono::seconds kMysqlTuningDelay{120};

// Makes every [mysqld] section of the server's configuration hold performance_schema=OFF (adding
// the section when there is none), rewrites the file when that changed it, and restarts MySQL in
// any case. Gives the first failure: reading, writing (the restart is then skipped) or restarting.
base::MaybeFailure EnsureMysqlPerformanceSchemaOff();

// The tuning task: waits `delay` (a stop request ends it without tuning), then switches the
// performance schema off and logs a failure.
void TuneMysqlLater(std::stop_token stop, std::chrono::milliseconds delay = kMysqlTuningDelay);

namespace detail {
// The configuration text (line ends already plain) with the performance schema switched off: in
// the first [mysqld] section the first performance_schema line, or the section's end, gets
// "performance_schema=OFF"; every performance_schema line in a [mysqld] section is dropped; a file
// without such a section gets one at its end. Always ends in a line break.
std::string withPerformanceSchemaOff(std::string_view text);
}  // namespace detail

}  // namespace trellick::host
