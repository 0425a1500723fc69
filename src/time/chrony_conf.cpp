#include "time/chrony_conf.h"

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/command.h"
#include "base/log.h"
#include "cameras/camera_ntp_trigger.h"
#include "config/config.h"
#include "network/routes.h"
#include "time/timezone.h"

namespace trellick::time {

namespace {

// The values the configuration store gives when its file leaves them empty; used here too so that
// a configuration that could not be loaded never writes a directive chrony refuses to start with.
constexpr const char* kDefaultMakeStep = "1 -1";
constexpr const char* kDefaultMaxDistance = "16.0";

// Two applications at once would interleave their edits of chrony's file.
std::mutex& applyMutex() {
  static std::mutex m;
  return m;
}

// One edit of chrony's file: on failure the edit is printed and the whole change ends with 701.
base::MaybeError chronyEdit(const std::string& command, const std::string& printed) {
  auto result = base::RunCommand(command);
  if (result) return std::nullopt;
  base::PrintLine(printed);
  return base::MakeError(base::StatusExecutingCommandError, result.error());
}

// Deletes every line that begins with `prefix`.
base::MaybeError deleteLines(std::string_view prefix, const std::string& conf) {
  const std::string edit = "sed -i '/^" + std::string(prefix) + "/d' " + conf;
  return chronyEdit("sudo " + edit + " ", edit + " failed");
}

// Appends one line at the end of the file.
base::MaybeError appendLine(const std::string& line, std::string_view what,
                            const std::string& conf) {
  return chronyEdit("sudo sh -c \"echo '" + line + "' >> " + conf + "\"",
                    "echo " + std::string(what) + " to " + conf + " failed");
}

// A file whose last line has no line feed would have the first appended line glued to it; this
// adds the missing line feed and changes nothing else.
base::MaybeError endWithLineFeed(const std::string& conf) {
  const std::string edit = "sed -i -e '$a\\' " + conf;
  return chronyEdit("sudo " + edit, edit + " failed");
}

base::MaybeError ensureCameraServer(const std::string& conf) {
  if (auto err = endWithLineFeed(conf)) return err;
  if (auto err = deleteLines("allow", conf)) return err;
  if (auto err = deleteLines("local ", conf)) return err;
  if (auto err = appendLine("allow", "allow", conf)) return err;
  if (auto err = appendLine("local stratum 10", "local stratum", conf)) return err;
  return chronyEdit("sudo systemctl enable chrony && sudo systemctl restart chrony",
                    "systemctl enable/restart chrony failed");
}

void runAndReport(const std::string& command) {
  if (!base::RunCommand(command)) base::PrintLine(command + " failed");
}

std::string_view firstWord(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n\v\f";
  const std::size_t start = text.find_first_not_of(blanks);
  if (start == std::string_view::npos) return {};
  text.remove_prefix(start);
  return text.substr(0, text.find_first_of(blanks));
}

std::string currentZoneOrEmpty(const TimeFiles& files) {
  auto zone = GetCurrentTimeZone(files.timezone);
  return zone ? std::move(zone).value() : std::string();
}

}  // namespace

base::MaybeError SetSystemConfig(SystemConfig config, const TimeFiles& files) {
  std::lock_guard lock(applyMutex());
  const auto settings = config::Config();
  const std::string& conf = files.chronyConf;

  // Only names made of host-name characters go on.
  auto servers = sanitizeNTPServers(config.NTPServer);
  if (!servers.empty()) {
    saveCachedNTPServers(servers, files.ntpServersCache);
  } else if (config.NTPEnable) {
    servers = loadCachedNTPServers(files.ntpServersCache);
  }
  const std::int64_t minPoll = config.NTPPollIntervalMin == 0 ? 1 : config.NTPPollIntervalMin;
  const std::int64_t maxPoll = config.NTPPollIntervalMax == 0 ? 1 : config.NTPPollIntervalMax;

  // chrony takes over from systemd-timesyncd for good.
  runAndReport("sudo systemctl disable systemd-timesyncd");
  runAndReport("sudo systemctl stop systemd-timesyncd");
  runAndReport("sudo systemctl mask systemd-timesyncd");

  if (auto err = endWithLineFeed(conf)) return err;
  if (auto err = deleteLines("server", conf)) return err;
  if (auto err = deleteLines("pool", conf)) return err;
  if (config.NTPEnable) {
    if (servers.empty()) {
      servers = {kDefaultNTPServer};
      saveCachedNTPServers(servers, files.ntpServersCache);
    }
    for (const auto& server : servers) {
      const std::string line = "server " + server + " minpoll " + std::to_string(minPoll) +
                               " maxpoll " + std::to_string(maxPoll);
      if (auto err = appendLine(line, "server", conf)) return err;
    }
  }
  const std::string makeStep =
      settings->NtpMakeStep.empty() ? kDefaultMakeStep : settings->NtpMakeStep;
  const std::string maxDistance =
      settings->NtpMaxDistance.empty() ? kDefaultMaxDistance : settings->NtpMaxDistance;
  if (auto err = deleteLines("makestep", conf)) return err;
  if (auto err = appendLine("makestep " + makeStep, "makestep", conf)) return err;
  if (auto err = deleteLines("maxdistance", conf)) return err;
  if (auto err = appendLine("maxdistance " + maxDistance, "maxdistance", conf)) return err;

  // Serving the cameras; this also restarts chrony, which takes up the new sources.
  if (auto err = ensureCameraServer(conf)) return err;

  (void)base::RunCommand("sudo systemctl restart cron");

  if (!config.DefaultGateway.empty()) {
    if (auto err = network::MoveDefaultRoute(config.DefaultGateway, settings->NetworkName))
      return err;
  }

  auto labels = ListTimeZones();
  if (!labels) return base::MakeError(base::StatusTimeZoneGettingError, labels.error());
  // The zone put on the command line is the host's own name for it, never the request's text.
  const std::string_view wanted = firstWord(config.TimeZone);
  std::string zone;
  if (!wanted.empty()) {
    for (const auto& label : *labels) {
      if (firstWord(label) == wanted) {
        zone = std::string(firstWord(label));
        break;
      }
    }
  }
  if (zone.empty()) {
    return base::MakeError(base::StatusTimeZoneNotFound,
                           base::Fail(base::Sprintf("Time zone not found: %s", config.TimeZone)));
  }

  const std::string previous = currentZoneOrEmpty(files);
  if (auto r = base::RunCommand("sudo timedatectl set-timezone " + zone +
                                " --adjust-system-clock && sudo dpkg-reconfigure --frontend "
                                "noninteractive tzdata && sudo hwclock --systohc");
      !r) {
    base::PrintLine("set-timezone failed");
    return base::MakeError(base::StatusTimeZoneSettingError, r.error());
  }
  base::PrintLine("prevTimezone:" + previous);
  base::PrintLine("config.TimeZone:" + config.TimeZone);

  // Services that read the zone at start follow a changed zone only when restarted.
  if (previous != config.TimeZone) {
    if (auto r = base::RunCommand(
            "sudo systemctl restart mendo_core && sudo systemctl restart mendo-core && sudo "
            "systemctl restart cron");
        !r) {
      base::Errorf("Restart of mendo_core, mendo-core and cron failed");
    }
    if (!base::RunCommand("sudo systemctl restart kesto-updater")) {
      base::Errorf("Restart of kesto-updater failed");
    }
  }

  SetPrevTimeZone(currentZoneOrEmpty(files));
  cameras::TriggerCameraNTPSync();
  return std::nullopt;
}

base::MaybeError EnsureChronyCameraServerConfig(const TimeFiles& files) {
  std::lock_guard lock(applyMutex());
  return ensureCameraServer(files.chronyConf);
}

}  // namespace trellick::time
