// The camera NTP monitor: a long-running task that keeps every camera of the video pipeline taking
// its time from the appliance. Each pass reads the pipeline's camera list, works out the
// appliance's address, zone and fallback zone, makes sure chrony runs, reads each camera's time
// settings, writes new ones where they differ, and reboots the changed cameras once all were seen.
// Passes run at start, every 300 s, and as soon as a new time configuration asks for one through
// the camera NTP trigger.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/notification_slot.h"
#include "base/result.h"
#include "cameras/camera_client.h"

namespace trellick::cameras {

// The camera list, written by the appliance's video web application.
inline constexpr const char* kPipelineConfigFile = "/var/lib/kesto-web/pipeline-config.json";
// The host's zone name.
inline constexpr const char* kHostTimezoneFile = "/etc/timezone";
// The pause between periodic passes, counted from the end of the first.
inline constexpr std::chrono::seconds cameraNtpCheckPeriod{300};

// One camera of the pipeline file.
struct cameraConfig {
  std::string Name;  // only for log lines
  std::string URI;   // any form normalizeCameraURL accepts

  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("name", s.Name);
    v("uri", s.URI);
  }
};

// The part of the pipeline file the monitor reads; every other member is ignored.
struct cameraPipelineConfig {
  std::vector<cameraConfig> Cams;

  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("cams", s.Cams);
  }
};

// One IP address of a network interface, as the system lists it.
struct InterfaceAddress {
  std::vector<std::uint8_t> ip;  // 4 or 16 bytes, in network order
  bool hasPrefix = true;         // listed with a network mask
};
using InterfaceAddressLister =
    std::function<base::Result<std::vector<InterfaceAddress>>(const std::string& name)>;

// The addresses of the named interface, in the system's order (getifaddrs). Fails when no
// interface has that name.
base::Result<std::vector<InterfaceAddress>> ListInterfaceAddresses(const std::string& name);

// What the monitor takes from its surroundings. Production takes the defaults; tests point it at
// their own files, interfaces, trigger and pace.
struct MonitorOptions {
  std::string pipelineFile = kPipelineConfigFile;
  std::string timezoneFile = kHostTimezoneFile;
  std::chrono::milliseconds requestTimeout = httpRequestTimeout;
  std::chrono::milliseconds checkPeriod = cameraNtpCheckPeriod;
  // Where early passes are asked for; the process's camera NTP trigger when empty.
  base::NotificationSlot* trigger = nullptr;
  // The addresses of the default interface; ListInterfaceAddresses when empty.
  InterfaceAddressLister interfaceAddresses;
  // Called at the end of every pass, in the monitor's task.
  std::function<void()> afterPass;
};

// The task body: a pass at once, then a pass on every tick of a 300 s ticker (started at the end
// of the first pass; at most one tick waits while a pass runs) and on every signal of the trigger
// (at most one waits), until `stop` is requested. Production never stops it.
void RunCameraNTPMonitor(std::stop_token stop, MonitorOptions options = {});

// One pass; its results are log lines and camera changes. A stop request ends it early.
void checkAndFixCamerasNTP(const MonitorOptions& options = {}, std::stop_token stop = {});

// The cameras of the pipeline file, in file order (possibly none). Fails when the file cannot be
// read or is not a JSON object whose "cams" is a list of objects with text "name" and "uri".
base::Result<std::vector<cameraConfig>> readCameraList(const std::string& path);

// The first IPv4 address (also in IPv4-mapped form), not a loopback one, of the default network
// interface, in dotted decimal.
base::Result<std::string> getHostIPFromDefaultInterface(
    const InterfaceAddressLister& interfaceAddresses = ListInterfaceAddresses);

// The zone name in the host's zone file, trimmed; "empty timezone" when there is none.
base::Result<std::string> getHostTimezoneName(const std::string& path = kHostTimezoneFile);

// The fixed-offset zone of the host's current UTC offset ("Etc/GMT-3" for +0300; the tz database
// reverses the sign), from `date +%z`. Fails for offsets that are not whole hours.
base::Result<std::string> getCameraGMTTimezone();

// Starts chrony (enabled) when systemd does not report it active. The outcome is only logged.
void ensureChronyServiceRunning();

// Reads one camera's settings and writes the target settings when they differ. Gives whether the
// camera was written and so needs a reboot.
base::Result<bool> processCamera(CameraClient& client, const cameraConfig& cam,
                                 std::string_view hostIP, std::string_view hostTZName,
                                 std::string_view fallbackTZ);

// The host's zone name when the camera offers exactly that value, else the fallback zone.
std::string resolveCameraTimezone(std::string_view hostTZName, std::string_view fallbackTZ,
                                  const std::set<std::string>& supported);

}  // namespace trellick::cameras
