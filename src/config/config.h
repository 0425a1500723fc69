// The agent's own settings: config/config.json under the working directory, seeded from
// resources/config.json, and the process-wide copy `Config`.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "config/applications.h"

namespace trellick::config {

inline constexpr const char* kConfigFile = "config/config.json";
inline constexpr const char* kResourcesDir = "resources/";
// chrony's makestep and maxdistance values when the file gives none (or an unusable one).
inline constexpr const char* kDefaultMakeStep = "1 -1";
inline constexpr const char* kDefaultMaxDistance = "16.0";

struct AppConfig {
  std::string NetworkName;
  std::int64_t DiscoveryPort = 0;
  std::string DiscoveryHost;
  std::string DeviceVersion;
  std::int64_t WatchDogTimeout = 0;
  double WatchDogTimeout2 = 0;
  std::string LogsLevel;
  std::string LogsType;
  std::string LogsHost;
  std::int64_t LogsPort = 0;
  std::string RtoMin;
  std::string Dns;
  std::int64_t MountCheckTimeout = 0;
  std::string PartNumber;
  std::string NtpMaxDistance;
  std::string NtpMakeStep;
  std::optional<bool> SwapEnabled;
  std::optional<std::int64_t> SwapSize;
  std::optional<bool> SwapFirstRunDisableDone;
  std::string AppVersion;
  std::int64_t CameraNtpSyncPeriod = 0;
  std::string CameraLogin;
  std::string CameraPassword;
  // Web origins (as browsers send them, "http://host:port") whose pages may change settings; none
  // when absent.
  std::vector<std::string> AllowedOrigins;
  // Also send each discovery answer straight to the requester (off when absent): tools that bind
  // their discovery socket to their interface's address never see the broadcast answer.
  std::optional<bool> DiscoveryUnicastAnswer;
  // Whether the API takes changes of the host through GET and HEAD (true when absent); false
  // answers them 405, so that a web page cannot make a browser change the host with a link or an
  // image, for sites whose tools change settings through POST.
  std::optional<bool> HostChangesByGet;

  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("networkName", s.NetworkName);
    v("discoveryPort", s.DiscoveryPort);
    v("discoveryHost", s.DiscoveryHost);
    v("deviceVersion", s.DeviceVersion);
    v("watchDogTimeout", s.WatchDogTimeout);
    v("watchDogTimeout2", s.WatchDogTimeout2);
    v("logsLevel", s.LogsLevel);
    v("logsType", s.LogsType);
    v("logsHost", s.LogsHost);
    v("logsPort", s.LogsPort);
    v("rtoMin", s.RtoMin);
    v("dns", s.Dns);
    v("mountCheckTimeout", s.MountCheckTimeout);
    v("PartNumber", s.PartNumber);
    v("maxDistance", s.NtpMaxDistance);
    v("makeStep", s.NtpMakeStep);
    v("swapEnabled", s.SwapEnabled);
    v("swapSize", s.SwapSize);
    v("swapFirstRunDisableDone", s.SwapFirstRunDisableDone);
    v("appVersion", s.AppVersion);
    v("cameraNtpSyncPeriod", s.CameraNtpSyncPeriod);
    v("cameraLogin", s.CameraLogin);
    v("cameraPassword", s.CameraPassword);
    v("allowedOrigins", s.AllowedOrigins, base::json::OmitEmpty);
    v("discoveryUnicastAnswer", s.DiscoveryUnicastAnswer, base::json::OmitEmpty);
    v("hostChangesByGet", s.HostChangesByGet, base::json::OmitEmpty);
  }
};

// A snapshot of the process-wide settings: never changed under its reader. Empty (every field zero,
// every optional absent) until initialisation has loaded the file.
std::shared_ptr<const AppConfig> Config();
// Replaces the process-wide settings whole.
void PublishConfig(AppConfig config);
// Changes some fields of the process-wide settings in memory (copy, change, publish) so that
// concurrent updates are not lost and no reader sees half of one.
void UpdateConfig(const std::function<void(AppConfig&)>& change);

// Loads config/config.json (seeding it from the resources when missing), applies the defaults,
// waits for the default interface and runs the first-run swap migration. Never changes Config
// itself, except through SetConfig inside the migration.
// The host files GetConfig takes the version and part number from.
// Lists the host's network interfaces in the host's order. The configuration store sits below the
// network subsystem, so whoever loads the configuration hands it the network's own listing.
using InterfaceLister = std::function<base::Result<std::vector<std::string>, base::Error>()>;
struct ConfigSources {
  std::string versionFile = kVersionFile;
  std::string productInfoFile = kProductInfoFile;
  // Where the interface that the agent manages is looked for; without one, only the default
  // route's interface counts.
  InterfaceLister interfaces;
  // Whether the load waits for a default route (interfaceWait) when there is none yet. Only the
  // start waits: a request looks once, so that it never holds the other host changes for minutes.
  bool waitForInterface = true;
};
base::Result<AppConfig> GetConfig(const std::stop_token& stop = {},
                                  const ConfigSources& sources = {});
// Saves the record to config/config.json (replacing it atomically; the file is never created) and
// publishes it as Config.
base::MaybeFailure SetConfig(AppConfig config);
// Saves the record the way SetConfig does, without publishing it: for a record freshly loaded from
// the file, whose saving must not replace what the process holds in memory (values learnt at run
// time, the interface found at start).
base::MaybeFailure SaveConfigFile(const AppConfig& config);
// Changes some fields of the process-wide settings and saves the result the way SetConfig does,
// all under the write lock (copy, change, save, publish), so that a change another task makes
// meanwhile is kept, in Config and in the file. Nothing is published when saving fails.
base::MaybeFailure SaveConfigChange(const std::function<void(AppConfig&)>& change);
// The record in the file's form: tab-indented, no final line feed.
std::string EncodeConfig(const AppConfig& config);

// The interface that carries the default route (empty when none yet), through the installed script.
base::Result<std::string> GetDefaultInterface();
// Copies resources/<resFileName> to outFileName with permission bits 0600, flushed to storage.
base::MaybeFailure copyFromResources(std::string_view resFileName, const std::string& outFileName);

// The host interface of the same kind as `in` (same leading letters) with the highest number, or
// an empty name when none fits or the interfaces cannot be listed (logged).
std::string findLastInterface(std::string_view in, const InterfaceLister& interfaces);

// The one-time migration that switches swap off the first time a configuration is loaded; changes
// the record in place and saves it (SaveConfigFile: whoever loads the record publishes it).
base::MaybeFailure applySwapFirstRunMigration(AppConfig& config);

// The deployment's default camera password (read from the installation; never logged).
std::string DefaultCameraPassword();

namespace detail {
// How long GetConfig waits for a default interface, and between tries; tests shorten them.
struct InterfaceWait {
  std::chrono::milliseconds total{180000};
  std::chrono::milliseconds step{2000};
};
InterfaceWait& interfaceWait();
// The forms checked at load: makeStep is two numbers (a threshold and a whole limit), rtoMin a
// time value as ip reads it ("10ms", "0.2s", "200").
bool IsMakeStep(std::string_view text);
bool IsTimeValue(std::string_view text);
}  // namespace detail

}  // namespace trellick::config
