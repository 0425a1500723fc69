#include "time/chrony_conf.h"

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/command.h"
#include "base/log.h"
#include "cameras/camera_ntp_trigger.h"
#include "config/config.h"
#include "network/ip_text.h"
#include "network/routes.h"
#include "time/timezone.h"

namespace trellick::time {

namespace {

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

// The lines that make chrony serve time to any client, and keep serving its own clock at stratum
// 10 when no source is reachable.
base::MaybeError cameraServerLines(const std::string& conf) {
  if (auto err = endWithLineFeed(conf)) return err;
  if (auto err = deleteLines("allow", conf)) return err;
  if (auto err = deleteLines("local ", conf)) return err;
  if (auto err = appendLine("allow", "allow", conf)) return err;
  return appendLine("local stratum 10", "local stratum", conf);
}

base::MaybeError restartChrony() {
  return chronyEdit("sudo systemctl enable chrony && sudo systemctl restart chrony",
                    "systemctl enable/restart chrony failed");
}

// chrony's file as it was before a change, put back when an edit of that change fails, so that a
// failed change never leaves chrony without its sources.
class ChronyFileBackup {
 public:
  explicit ChronyFileBackup(std::string conf) : conf_(std::move(conf)) {
    auto read = base::RunProgram({"cat", conf_});
    if (!read.err) content_ = std::move(read.output);
  }
  // Gives `err` back after putting the file back.
  base::MaybeError restoreAfter(base::MaybeError err) const {
    if (err && content_ && base::WriteHostFile(conf_, *content_)) {
      base::Errorf("Could not restore %s after a failed edit", conf_);
    }
    return err;
  }

 private:
  std::string conf_;
  std::optional<std::string> content_;
};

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

// The zone to set: the host's own name for the zone whose name is the first word of `wanted`.
base::Result<std::string, base::Error> findZone(const std::string& wanted) {
  auto labels = ListTimeZones();
  if (!labels) return base::MakeError(base::StatusTimeZoneGettingError, labels.error());
  const std::string_view name = firstWord(wanted);
  if (!name.empty()) {
    for (const auto& label : *labels) {
      if (firstWord(label) == name) return std::string(firstWord(label));
    }
  }
  return base::MakeError(base::StatusTimeZoneNotFound,
                         base::Fail(base::Sprintf("Time zone not found: %s", wanted)));
}

// chrony's sources and clock-stepping lines for the record.
base::MaybeError sourceLines(const SystemConfig& config, std::vector<std::string> servers,
                             const TimeFiles& files, const config::AppConfig& settings) {
  const std::string& conf = files.chronyConf;
  const std::int64_t minPoll = config.NTPPollIntervalMin == 0 ? 1 : config.NTPPollIntervalMin;
  const std::int64_t maxPoll = config.NTPPollIntervalMax == 0 ? 1 : config.NTPPollIntervalMax;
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
  // The configuration's values were checked when it was loaded; one that could not be loaded
  // gives none, and chrony refuses a directive without a value.
  const std::string makeStep = config::detail::IsMakeStep(settings.NtpMakeStep)
                                   ? settings.NtpMakeStep
                                   : config::kDefaultMakeStep;
  const std::string maxDistance =
      settings.NtpMaxDistance.empty() ? config::kDefaultMaxDistance : settings.NtpMaxDistance;
  if (auto err = deleteLines("makestep", conf)) return err;
  if (auto err = appendLine("makestep " + makeStep, "makestep", conf)) return err;
  if (auto err = deleteLines("maxdistance", conf)) return err;
  return appendLine("maxdistance " + maxDistance, "maxdistance", conf);
}

}  // namespace

base::MaybeError SetSystemConfig(SystemConfig config, const TimeFiles& files) {
  std::lock_guard lock(applyMutex());
  const auto settings = config::Config();
  const std::string& iface = settings->NetworkName;

  // The whole record is checked before the first host command, so that a refused record has
  // changed nothing: the zone must be one of the host's, the gateway one the interface can reach
  // (or the present one), and only names made of host-name characters go on as servers.
  auto zone = findZone(config.TimeZone);
  if (!zone) return zone.error();
  std::optional<std::string> gateway;
  std::string current;
  if (!config.DefaultGateway.empty()) {
    if (network::ParseIPv4(config.DefaultGateway)) current = CurrentDefaultGateway(files);
    auto checked = network::CheckDefaultGateway(config.DefaultGateway, current, iface);
    if (!checked) return checked.error();
    gateway = std::move(checked).value();
  }
  auto servers = sanitizeNTPServers(config.NTPServer);
  if (!servers.empty()) {
    saveCachedNTPServers(servers, files.ntpServersCache);
  } else if (config.NTPEnable) {
    servers = loadCachedNTPServers(files.ntpServersCache);
  }

  // chrony takes over from systemd-timesyncd for good.
  runAndReport("sudo systemctl disable systemd-timesyncd");
  runAndReport("sudo systemctl stop systemd-timesyncd");
  runAndReport("sudo systemctl mask systemd-timesyncd");

  const ChronyFileBackup backup(files.chronyConf);
  if (auto err = sourceLines(config, std::move(servers), files, *settings)) {
    return backup.restoreAfter(err);
  }
  if (auto err = cameraServerLines(files.chronyConf)) return backup.restoreAfter(err);
  // chrony takes up the new sources and serves the cameras once restarted.
  if (auto err = restartChrony()) return err;

  (void)base::RunCommand("sudo systemctl restart cron");

  // The route moves only to another gateway, in one replacing step; a later failure moves it back.
  std::string movedFrom;
  if (gateway) {
    if (current != *gateway) {
      if (auto err = network::ReplaceDefaultRoute(*gateway, iface)) return err;
      movedFrom = current;
    }
  }
  auto undoRoute = [&] {
    if (!movedFrom.empty()) (void)network::ReplaceDefaultRoute(movedFrom, iface);
  };

  const std::string previous = currentZoneOrEmpty(files);
  if (auto r = base::RunCommand("sudo timedatectl set-timezone " + *zone +
                                " --adjust-system-clock && sudo dpkg-reconfigure --frontend "
                                "noninteractive tzdata && sudo hwclock --systohc");
      !r) {
    base::PrintLine("set-timezone failed");
    undoRoute();
    return base::MakeError(base::StatusTimeZoneSettingError, r.error());
  }
  base::PrintLine("prevTimezone:" + previous);
  base::PrintLine("config.TimeZone:" + config.TimeZone);

  // Services that read the zone at start follow a changed zone only when restarted. The zones are
  // compared by name, so that a request naming the current zone in another form (the name alone,
  // a label with another season's offset, with or without "Etc/") restarts nothing.
  if (previous.empty() || CanonicalZoneName(previous) != CanonicalZoneName(*zone)) {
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
  const ChronyFileBackup backup(files.chronyConf);
  if (auto err = cameraServerLines(files.chronyConf)) return backup.restoreAfter(err);
  return restartChrony();
}

}  // namespace trellick::time
