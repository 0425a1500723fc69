/*
 * Runs the camera NTP monitor: a loop that runs one pass at start, then one on each tick of a
 * steady-clock ticker and one on each signal of the trigger, until stopped. A pass reads the
 * camera list, refreshes each listed camera's metric series, and works out the host's IPv4
 * address, zone name and fixed-offset fallback zone. It then starts chrony if needed and takes
 * every camera through one shared CameraClient: read its settings, write them where they differ,
 * and reboot the written ones at the end. A failed prerequisite ends the pass with a log line; a
 * failed camera is logged and counted, and the pass goes on to the next.
 */
#include "cameras/camera_ntp_monitor.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <utility>

#include "base/agent_metrics.h"
#include "base/command.h"
#include "base/file.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "cameras/camera_ntp_trigger.h"
#include "cameras/camera_url.h"
#include "config/config.h"

namespace trellick::cameras {

namespace {

// Two decimal digits.
base::Result<int> readTwoDigits(std::string_view digits) {
  // from_chars alone would accept a leading '-', so the size and first-digit checks also apply;
  // the end check makes the second byte a digit too. "05" gives 5, while "5", "-5" and "5x" fail.
  int value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  const bool plain = digits.size() == 2 && digits[0] >= '0' && digits[0] <= '9';
  if (!plain || ec != std::errc() || end != digits.data() + digits.size()) {
    return base::Fail("parsing " + base::QuoteText(digits) + ": invalid syntax",
                      base::FailureKind::Parse);
  }
  return value;
}

// The IPv4 address of an interface address, if it is one (also in IPv4-mapped IPv6 form).
bool ipv4Of(const InterfaceAddress& a, std::uint8_t (&out)[4]) {
  // The first twelve bytes of an IPv4-mapped IPv6 address (::ffff:a.b.c.d); the IPv4 bytes follow
  // at offset 12.
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  std::size_t from = 0;
  if (a.ip.size() == 4) {
    from = 0;
  } else if (a.ip.size() == 16 && std::memcmp(a.ip.data(), kMapped, sizeof kMapped) == 0) {
    from = 12;
  } else {
    return false;
  }
  for (std::size_t i = 0; i < 4; ++i) out[i] = a.ip[from + i];
  return true;
}

// ---- What the metrics count ----

// The label values of a camera's series: its name in the pipeline file, and its base URL (no user
// information, path or query; empty when its URI is not one).
std::pair<std::string, std::string> seriesOf(const cameraConfig& cam) {
  // A URI that does not normalize still gets series, labelled with an empty address.
  auto address = normalizeCameraURL(cam.URI);
  return {cam.Name, address ? std::move(address).value() : std::string()};
}

// The metrics keep the series of the cameras listed now, each from 0.
void keepCameraSeries(const std::vector<cameraConfig>& cams) {
  // Ensure is called on every pass, and RetainOnly then drops the series of cameras no longer in
  // the file; an empty list therefore removes them all.
  auto& metrics = base::metrics::Agent();
  std::vector<base::metrics::LabelValues> listed;
  for (const cameraConfig& cam : cams) {
    // The same condition as the skip in checkAndFixCamerasNTP, so skipped cameras get no series.
    if (cam.URI.empty()) continue;  // skipped by every pass
    const auto [name, address] = seriesOf(cam);
    listed.push_back({name, address});
    metrics.cameraLastSuccess.Ensure({name, address});
    metrics.cameraReboots.Ensure({name, address});
    // These must be the kinds that are counted: the three from countCameraError and
    // "page_not_understood" from processCamera.
    for (const char* kind : {"unreachable", "login_refused", "page_not_understood", "other"}) {
      metrics.cameraFailures.Ensure({name, address, kind});
    }
  }
  metrics.cameraLastSuccess.RetainOnly(listed);
  metrics.cameraReboots.RetainOnly(listed);
  metrics.cameraFailures.RetainOnly(listed);
}

void countCameraFailure(const cameraConfig& cam, std::string_view kind) {
  const auto [name, address] = seriesOf(cam);
  base::metrics::Agent().cameraFailures.Add({name, address, kind});
}

// A camera's error by its kind: no answer, a refused login, or anything else.
void countCameraError(const cameraConfig& cam, const base::Failure& err) {
  // Only HTTP statuses 401 and 403 count as a refused login; any other status, and every non-HTTP
  // failure except Unreachable, is "other".
  const bool loginRefused =
      err.kind == base::FailureKind::HttpStatus && (err.code == 401 || err.code == 403);
  countCameraFailure(cam, err.kind == base::FailureKind::Unreachable ? "unreachable"
                          : loginRefused                             ? "login_refused"
                                                                     : "other");
}

void countCameraSuccess(const cameraConfig& cam) {
  const auto [name, address] = seriesOf(cam);
  base::metrics::Agent().cameraLastSuccess.Set({name, address}, base::metrics::UnixNow());
}

void countCameraReboot(const cameraConfig& cam) {
  const auto [name, address] = seriesOf(cam);
  base::metrics::Agent().cameraReboots.Add({name, address});
}

}  // namespace

// ---- The task ----

void RunCameraNTPMonitor(std::stop_token stop, MonitorOptions options) {
  base::NotificationSlot& trigger = options.trigger ? *options.trigger : CameraNTPTriggerChan();
  using Clock = std::chrono::steady_clock;
  auto pass = [&] {
    checkAndFixCamerasNTP(options, stop);
    if (options.afterPass) options.afterPass();
  };

  // The first pass runs before nextTick is set, so a long first pass does not make the ticker fire
  // at once.
  pass();
  // The ticker keeps its rhythm from the end of the first pass. A tick that falls due during a
  // pass waits for its end; further ticks due meanwhile are dropped.
  Clock::time_point nextTick = Clock::now() + options.checkPeriod;
  while (!stop.stop_requested()) {
    const Clock::time_point now = Clock::now();
    if (now >= nextTick) {
      while (nextTick <= now) nextTick += options.checkPeriod;
      pass();
      // Goes back to the top so that stop is checked again before waiting.
      continue;
    }
    // A triggered pass leaves nextTick alone, so the ticker keeps its rhythm.
    switch (trigger.WaitFor(stop, nextTick - now)) {
      case base::NotificationSlot::Wake::Signal:
        pass();
        break;
      case base::NotificationSlot::Wake::Timeout:
        break;  // the tick is taken at the top of the loop
      case base::NotificationSlot::Wake::Stopped:
        return;
    }
  }
}

// ---- One pass ----

void checkAndFixCamerasNTP(const MonitorOptions& options, std::stop_token stop) {
  auto cams = readCameraList(options.pipelineFile);
  if (!cams) {
    base::Errorf("Camera NTP: failed to read cameras config: %v", cams.error());
    return;
  }
  // Runs before the empty-list return, so the series are pruned even when no cameras remain.
  keepCameraSeries(*cams);
  if (cams->empty()) {
    base::Infof("Camera NTP: no cameras found in %s", options.pipelineFile);
    return;
  }
  auto hostIP = getHostIPFromDefaultInterface(
      options.interfaceAddresses ? options.interfaceAddresses : ListInterfaceAddresses);
  if (!hostIP) {
    base::Errorf("Camera NTP: failed to detect host IP from default interface: %v", hostIP.error());
    return;
  }
  auto hostTZName = getHostTimezoneName(options.timezoneFile);
  if (!hostTZName) {
    base::Errorf("Camera NTP: failed to detect host timezone name: %v", hostTZName.error());
    return;
  }
  // Computed on every pass, even when the cameras may end up offering the host's own zone name.
  auto fallbackTZ = getCameraGMTTimezone();
  if (!fallbackTZ) {
    base::Errorf("Camera NTP: failed to detect fallback camera timezone: %v", fallbackTZ.error());
    return;
  }
  // Runs before any camera is written, because each camera is pointed at this host's IP as its NTP
  // server.
  ensureChronyServiceRunning();

  // One client for the whole pass; the stop token lets a stop request cut the current request
  // short.
  CameraClient client(options.requestTimeout, stop);
  std::vector<cameraConfig> rebootTargets;
  for (const cameraConfig& cam : *cams) {
    if (stop.stop_requested()) return;
    if (cam.URI.empty()) {
      base::Infof("Camera NTP: skip camera with empty URI: %s", cam.Name);
      continue;
    }
    // An error means this camera is neither written nor rebooted; it is logged with a redacted URI
    // and counted by its kind.
    auto needReboot = processCamera(client, cam, *hostIP, *hostTZName, *fallbackTZ);
    if (!needReboot) {
      base::Errorf("Camera NTP: %s (%s): %v", cam.Name, redactCameraURI(cam.URI),
                   needReboot.error());
      countCameraError(cam, needReboot.error());
      continue;
    }
    if (*needReboot) rebootTargets.push_back(cam);
  }

  // Reboots come last, so that a camera that restarts never holds up the others' settings.
  for (const cameraConfig& cam : rebootTargets) {
    if (stop.stop_requested()) return;
    const std::string shown = redactCameraURI(cam.URI);
    // The URL is normalized again here because rebootTargets holds configs, not base URLs.
    auto baseURL = normalizeCameraURL(cam.URI);
    if (!baseURL) {
      base::Errorf("Camera NTP: %s (%s): %v", cam.Name, shown, baseURL.error());
      continue;
    }
    if (auto err = rebootCamera(client, *baseURL)) {
      base::Errorf("Camera NTP: %s (%s): reboot failed: %v", cam.Name, shown, *err);
      countCameraError(cam, *err);
      continue;
    }
    countCameraReboot(cam);
    base::Infof("Camera NTP: %s updated and rebooted", shown);
  }
}

base::Result<bool> processCamera(CameraClient& client, const cameraConfig& cam,
                                 std::string_view hostIP, std::string_view hostTZName,
                                 std::string_view fallbackTZ) {
  auto baseURL = normalizeCameraURL(cam.URI);
  if (!baseURL) return std::move(baseURL).error();
  auto state = getCameraNTPState(client, *baseURL);
  if (!state) return std::move(state).error();
  // A page that shows none of the time settings was not understood. The camera is written all the
  // same, but its pass does not count as a success.
  const bool understood = *state != cameraNTPState{};
  if (!understood) countCameraFailure(cam, "page_not_understood");

  const std::string targetTZ =
      resolveCameraTimezone(hostTZName, fallbackTZ, state->SupportedTimezones);
  // The period is compared as decimal text. With CameraNtpSyncPeriod set to 0, the camera's page
  // must show "60".
  const bool configured = state->Enabled && state->Server == hostIP &&
                          state->TimeZone == targetTZ &&
                          state->Period == std::to_string(getCameraNtpPeriod());
  if (configured) {
    base::Infof("Camera NTP: %s is already configured", redactCameraURI(cam.URI));
    countCameraSuccess(cam);
    // false: nothing was written, so no reboot.
    return false;
  }
  // A write failure is returned to the caller, which logs and counts it as the camera's error.
  if (auto err = setCameraNTPState(client, *baseURL, hostIP, targetTZ)) return *err;
  base::Infof("Camera NTP: %s updated, reboot scheduled", redactCameraURI(cam.URI));
  // A camera whose page was not understood is still written and rebooted, but its last-success
  // time is not updated.
  if (understood) countCameraSuccess(cam);
  return true;
}

std::string resolveCameraTimezone(std::string_view hostTZName, std::string_view fallbackTZ,
                                  const std::set<std::string>& supported) {
  // The name must match exactly, byte for byte, as the camera lists it.
  if (supported.count(std::string(hostTZName)) != 0) return std::string(hostTZName);
  return std::string(fallbackTZ);
}

// ---- What a pass works out ----

base::Result<std::vector<cameraConfig>> readCameraList(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return std::move(text).error();
  cameraPipelineConfig pipeline;
  // Members of the file other than "cams" are ignored by the Fields of cameraPipelineConfig.
  if (auto err = base::json::Unmarshal(*text, pipeline)) return *err;
  return std::move(pipeline.Cams);
}

base::Result<std::vector<InterfaceAddress>> ListInterfaceAddresses(const std::string& name) {
  // Checked first because getifaddrs would just give an empty list for an unknown name, which
  // would read as "no IPv4 found".
  if (::if_nametoindex(name.c_str()) == 0) {
    return base::Fail("interface " + base::QuoteText(name) + ": no such network interface");
  }
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0)
    return base::Fail(std::string("getifaddrs: ") + std::strerror(errno));
  // Frees the list on every return path, including the early continues.
  const std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> owner(list, ::freeifaddrs);
  std::vector<InterfaceAddress> addresses;
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // Entries of other interfaces, and entries without an address, are skipped.
    if (a->ifa_addr == nullptr || a->ifa_name == nullptr || name != a->ifa_name) continue;
    InterfaceAddress address;
    address.hasPrefix = a->ifa_netmask != nullptr;
    if (a->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(&in->sin_addr);
      address.ip.assign(bytes, bytes + 4);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(&in6->sin6_addr);
      address.ip.assign(bytes, bytes + 16);
    } else {
      // Families other than IPv4 and IPv6, such as link-layer entries, are left out.
      continue;
    }
    addresses.push_back(std::move(address));
  }
  return addresses;
}

base::Result<std::string> getHostIPFromDefaultInterface(
    const InterfaceAddressLister& interfaceAddresses) {
  auto found = config::GetDefaultInterface();
  if (!found) return std::move(found).error();
  const std::string name(base::TrimSpace(*found));
  if (name.empty()) return base::Fail("empty default interface");
  auto addresses = interfaceAddresses(name);
  if (!addresses) return std::move(addresses).error();
  for (const InterfaceAddress& a : *addresses) {
    std::uint8_t v4[4];
    if (!a.hasPrefix || !ipv4Of(a, v4) || v4[0] == 127) continue;
    return std::to_string(v4[0]) + "." + std::to_string(v4[1]) + "." + std::to_string(v4[2]) + "." +
           std::to_string(v4[3]);
  }
  return base::Fail("no IPv4 found on interface " + name);
}

base::Result<std::string> getHostTimezoneName(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return std::move(text).error();
  const std::string_view name = base::TrimSpace(*text);
  if (name.empty()) return base::Fail("empty timezone");
  return std::string(name);
}

base::Result<std::string> getCameraGMTTimezone() {
  // date +%z prints a sign and four digits, such as "+0300"; tr strips any CR and LF.
  auto run = base::RunCommandWoLog("date +%z | tr -d '\\r\\n'");
  if (!run || run->Result.empty()) return base::Fail("failed to get timezone offset from system");
  const std::string_view offset = base::TrimSpace(run->Result);
  if (offset.size() != 5 || (offset[0] != '+' && offset[0] != '-')) {
    return base::Fail("unexpected timezone offset format: " + base::QuoteText(offset),
                      base::FailureKind::Parse);
  }
  auto hours = readTwoDigits(offset.substr(1, 2));
  if (!hours)
    return base::Fail("invalid timezone hour: " + hours.error().text, base::FailureKind::Parse);
  auto minutes = readTwoDigits(offset.substr(3, 2));
  if (!minutes) {
    return base::Fail("invalid timezone minutes: " + minutes.error().text,
                      base::FailureKind::Parse);
  }
  // Only whole-hour offsets map to an Etc/GMT zone, so "+0530" fails here.
  if (*minutes != 0) {
    return base::Fail("timezone offset must be whole hour, got " + std::string(offset));
  }
  // "+0300" gives 3 and "Etc/GMT-3"; "-0500" gives -5 and "Etc/GMT+5"; "+0000" and "-0000" both
  // give "Etc/GMT0".
  const int offsetHours = offset[0] == '-' ? -*hours : *hours;
  if (offsetHours == 0) return std::string("Etc/GMT0");
  if (offsetHours < 0) return "Etc/GMT+" + std::to_string(-offsetHours);
  return "Etc/GMT-" + std::to_string(offsetHours);
}

void ensureChronyServiceRunning() {
  auto active = base::RunCommandWoLog("systemctl is-active chrony");
  // systemctl is-active prints "active" for a running unit; any other text, or a failed run, leads
  // to the start attempt.
  if (active && base::TrimSpace(active->Result) == "active") return;
  // With &&, start runs only when enable succeeded. A failure is only logged, and the pass goes on
  // either way.
  auto started = base::RunCommand("sudo systemctl enable chrony && sudo systemctl start chrony");
  if (started) {
    base::Infof("Camera NTP: chrony service was started");
  } else {
    base::Errorf("Camera NTP: failed to start chrony service: %v", started.error());
  }
}

}  // namespace trellick::cameras
