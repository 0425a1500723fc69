// The host's time settings as one record: zone, NTP through chrony, polling limits and the default
// gateway. Reading only; time/chrony_conf.h applies a record.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "network/netplan.h"
#include "time/timezone.h"

namespace trellick::time {

// The server used wherever a server list would otherwise be empty. The vendor-neutral pool zone:
// it resolves to nearby volunteer servers on every continent and needs no account or agreement.
inline constexpr const char* kDefaultNTPServer = "pool.ntp.org";

inline constexpr const char* kChronyConfFile = "/etc/chrony/chrony.conf";
inline constexpr const char* kTimesyncdConfFile = "/etc/systemd/timesyncd.conf";
inline constexpr const char* kNtpServersCacheFile = "config/ntp_servers_cache.json";

// The host files behind the time settings; tests point them at temporary files.
struct TimeFiles {
  std::string chronyConf = kChronyConfFile;
  std::string timesyncdConf = kTimesyncdConfFile;
  std::string timezone = kTimezoneFile;
  std::string ntpServersCache = kNtpServersCacheFile;
  // The kernel's IPv4 routes, for the default gateway.
  std::string routeTable = network::kRouteTable;
};

// An Error that travels inside a record, written as an object with error_code and, when not
// empty, error_message.
struct ErrorNote : base::Error {
  ErrorNote() = default;
  ErrorNote(base::Error e) : base::Error(std::move(e)) {}  // NOLINT: implicit by design

  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("error_code", s.Code);
    v("error_message", s.Message, base::json::OmitEmpty);
  }
};

struct SystemConfig {
  // A zone label when read; a zone name or a zone label when applied.
  std::string TimeZone;
  bool NTPEnable = false;
  std::vector<std::string> NTPServer;
  // chrony's minpoll and maxpoll: exponents of two in seconds. From GetOldSystemConfig, seconds.
  std::int64_t NTPPollIntervalMin = 0;
  std::int64_t NTPPollIntervalMax = 0;
  // The default route's gateway through the configured interface; empty when there is none (read)
  // or for no change (applied).
  std::string DefaultGateway;
  // 302 when the read found no default route with a gateway, else empty.
  ErrorNote Error;

  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("timezone", s.TimeZone);
    v("ntpEnable", s.NTPEnable);
    v("ntpServer", s.NTPServer);
    v("ntpPollIntervalMin", s.NTPPollIntervalMin);
    v("ntpPollIntervalMax", s.NTPPollIntervalMax);
    v("defaultGateway", s.DefaultGateway);
    v("error", s.Error);
  }
};

struct SyncStatus {
  bool NTPSynced = false;

  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("ntpSynced", s.NTPSynced);
  }
};

// The settings chrony runs with, the current zone and the default gateway of the configured
// interface, read from chrony's file and the kernel's route table without starting a process.
// Fails only when the zone cannot be read (502, 601); a missing default route, or one
// without a gateway, is reported as 302 inside the record, with an empty gateway.
base::Result<SystemConfig, base::Error> GetSystemConfig(const TimeFiles& files = {});

// The settings of systemd-timesyncd, the host's former time service, with the polling intervals
// in seconds. Used once, to carry them over to chrony. Error 504 when the service cannot be
// queried.
base::Result<SystemConfig, base::Error> GetOldSystemConfig(const TimeFiles& files = {});

// The gateway of the default route through the configured interface, read the way
// GetSystemConfig reads it; empty when there is none or it cannot be read.
std::string CurrentDefaultGateway(const TimeFiles& files = {});
// Whether chrony is synchronized to a server or peer; not synchronized when chronyc fails.
SyncStatus GetSyncStatus();

// Trims every name and keeps, in order and once each, the non-empty ones made only of host-name
// or address characters (letters, digits, '.', '-', ':') and not starting with '-'.
std::vector<std::string> sanitizeNTPServers(const std::vector<std::string>& servers);

// The last server list stored, cleaned; empty when there is none.
std::vector<std::string> loadCachedNTPServers(const std::string& path = kNtpServersCacheFile);
// Stores the cleaned list (when anything remains) as a compact JSON array, replacing the file
// atomically with mode 0644. Failures are ignored.
void saveCachedNTPServers(const std::vector<std::string>& servers,
                          const std::string& path = kNtpServersCacheFile);

namespace detail {

// How the reads above open the host's files (chrony's file, the route table); tests hand them
// fixtures of their own. Installed before any task runs; the previous reader is returned so that
// it can be put back. An empty reader stands for the host's files.
using FileReader = std::function<base::Result<std::string>(const std::string& path)>;
FileReader ReplaceFileReader(FileReader reader);

// The lines of `text` that begin with one of `prefixes`, each ended by a line feed: what grep
// prints for the pattern "^PREFIX" (a last line without a line feed gets one).
std::string LinesStartingWith(std::string_view text,
                              std::initializer_list<std::string_view> prefixes);

}  // namespace detail

}  // namespace trellick::time
