#include "startup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <thread>
#include <vector>

#include "actions/watchdog.h"
#include "remote/remote.h"
#include "util/applications.h"
#include "util/camera_ntp_trigger.h"
#include "util/chrony_conf.h"
#include "util/config.h"
#include "util/error.h"
#include "util/log.h"
#include "util/network.h"
#include "util/services.h"
#include "util/task.h"
#include "util/time_config.h"
#include "util/timezone.h"

namespace trellick {

void Initialise() {
  // A1: the camera trigger exists before any task can raise it.
  util::InitCameraNTPTrigger();
  // A2: the code table is written here only and read without a lock afterwards.
  util::InitErrorDescriptions();
  // A3: the configuration, which may wait up to 180 s for the default interface.
  if (auto config = util::GetConfig()) {
    util::PublishConfig(std::move(config).value());
  } else {
    util::Errorf("Init error: %s", config.error().text);
  }
  // A4: the netplan document arrives with the network configuration.
  // A5: "sudo pkill dhclient" arrives with the network configuration, together with the netplan
  //     document that takes over the addressing.
}

namespace {

// Every orderly way out of the entry point says so last.
struct ExitLine {
  ExitLine() = default;
  ExitLine(const ExitLine&) = delete;
  ExitLine& operator=(const ExitLine&) = delete;
  ~ExitLine() { util::Infof("Trellick exited"); }
};

}  // namespace

bool IsValidNtpInterval(std::int64_t interval) { return interval >= -1 && interval <= 6; }

namespace detail {

std::int64_t chronyPollExponent(std::int64_t seconds) {
  if (seconds <= 0) return 1;
  const auto exponent =
      static_cast<std::int64_t>(std::trunc(std::log2(static_cast<double>(seconds))));
  return IsValidNtpInterval(exponent) ? exponent : 1;
}

void migrateToChrony() {
  struct stat st {};
  if (::stat(kChronyMigrationMarker, &st) == 0 || errno != ENOENT) return;

  if (auto old = util::GetOldSystemConfig(); !old) {
    util::Errorf("%s", util::DescribeError(old.error()));
  } else {
    util::SystemConfig config = std::move(old).value();
    // systemd-timesyncd keeps seconds, chrony exponents of two; one interval for both limits.
    config.NTPPollIntervalMin = chronyPollExponent(config.NTPPollIntervalMin);
    config.NTPPollIntervalMax = config.NTPPollIntervalMin;
    if (auto err = util::SetSystemConfig(config)) {
      util::Errorf("%s", util::DescribeError(*err));
    }
  }

  // Attempted once: a failed migration is not retried at the next start.
  const int fd = ::open(kChronyMigrationMarker, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd >= 0) ::close(fd);
}

}  // namespace detail

int EntryPoint(std::stop_token stop) {
  // B1
  util::Infof("Trellick started");
  const ExitLine exitLine;
  // Tasks started below; declared after the exit line so that they are stopped and joined before
  // it is written.
  std::vector<std::jthread> tasks;

  // B2
  util::Infof("Host name: %s", util::GetHostName());

  // B3  database tuning task: arrives with host upkeep.
  // B4  locale update: arrives with host upkeep.
  // B5
  if (auto err = util::LoadApplications()) {
    util::Errorf("%s", err->text);
    return 0;
  }
  // B6  machine identity: arrives with route tuning and machine identity.
  // B7: the one-time move from systemd-timesyncd to chrony.
  detail::migrateToChrony();
  // B8: chrony's restart policy, a minute from now.
  tasks.emplace_back([](std::stop_token st) { util::SetupServices(st); });
  // B9  device type and board setup: arrives with the Jetson board setup.
  // B10: the zone label to compare later labels with.
  {
    auto zone = util::GetCurrentTimeZone();
    util::SetPrevTimeZone(zone ? std::move(zone).value() : std::string());
  }
  // B11 route tuning: arrives with route tuning and machine identity.
  // B12: chrony serves the cameras.
  if (auto err = util::EnsureChronyCameraServerConfig()) {
    util::Errorf("Error applying chrony camera server config: %s", util::DescribeError(*err));
  }
  // B13, in this order:
  // discovery: arrives with the discovery responder.
  // mounter: arrives with the data-drive mounter.
  // watchdog, with the settings of this moment.
  tasks.emplace_back(actions::WatchDog, *util::Config());
  // camera NTP monitor: arrives with camera time sync.
  // maintenance: arrives with host upkeep.
  // B14: serve the HTTP API; this returns only when the listener fails, which it has logged.
  remote::Route(stop);

  // B15: wait for ever so that every other task keeps running.
  util::WaitForever(stop);
  for (auto& t : tasks) t.request_stop();
  return 0;
}

}  // namespace trellick
