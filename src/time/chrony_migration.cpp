#include "time/chrony_migration.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <utility>

#include "base/error.h"
#include "base/log.h"
#include "time/chrony_conf.h"
#include "time/time_config.h"

namespace trellick::time {

bool IsValidNtpInterval(std::int64_t interval) { return interval >= -1 && interval <= 6; }

namespace detail {

std::int64_t chronyPollExponent(std::int64_t seconds) {
  if (seconds <= 0) return 1;
  const auto exponent =
      static_cast<std::int64_t>(std::trunc(std::log2(static_cast<double>(seconds))));
  return IsValidNtpInterval(exponent) ? exponent : 1;
}

}  // namespace detail

void moveTimeServiceToChrony() {
  struct stat st {};
  if (::stat(kChronyMigrationMarker, &st) == 0 || errno != ENOENT) return;

  if (auto old = GetOldSystemConfig(); !old) {
    base::Errorf("%s", base::DescribeError(old.error()));
  } else {
    SystemConfig config = std::move(old).value();
    // systemd-timesyncd keeps seconds, chrony exponents of two; one interval for both limits.
    config.NTPPollIntervalMin = detail::chronyPollExponent(config.NTPPollIntervalMin);
    config.NTPPollIntervalMax = config.NTPPollIntervalMin;
    if (auto err = SetSystemConfig(config)) {
      base::Errorf("%s", base::DescribeError(*err));
    }
  }

  // Attempted once: a failed move is not retried at the next start. Readable by all, written by
  // the agent alone.
  const int fd =
      ::open(kChronyMigrationMarker, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd >= 0) ::close(fd);
}

}  // namespace trellick::time
