#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <mutex>

#include "base/command.h"
#include "base/file.h"
#include "base/log.h"
#include "base/snapshot.h"
#include "base/task.h"
#include "base/text.h"
#include "config/applications.h"
#include "host/swap.h"

namespace trellick::config {

namespace {

base::Snapshot<AppConfig>& configSlot() {
  static base::Snapshot<AppConfig> slot{std::make_shared<const AppConfig>()};
  return slot;
}

std::mutex& configWriteMutex() {
  static std::mutex m;
  return m;
}

// The file beside the agent that holds the deployment's default camera password.
constexpr const char* kCameraPasswordFile = "resources/camera-password";

// A decimal number as chrony and ip read it: an optional sign, digits, an optional fraction.
std::size_t numberLength(std::string_view text) {
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
  const std::size_t digitsFrom = i;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
  if (i == digitsFrom) return 0;
  if (i < text.size() && text[i] == '.') {
    const std::size_t fractionFrom = ++i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
    if (i == fractionFrom) return 0;
  }
  return i;
}

bool isNumber(std::string_view text) { return !text.empty() && numberLength(text) == text.size(); }

// Values that go into chrony's file and into route commands as they stand: anything but their
// expected form is replaced by the default, with a line that says so.
void checkValues(AppConfig& config) {
  auto refuse = [](const char* key, const std::string& value, const char* fallback) {
    base::Errorf("config.json: %s %s is not valid, using %s", key,
                 base::json::Marshal(value, base::json::Style::Compact),
                 base::json::Marshal(std::string(fallback), base::json::Style::Compact));
  };
  if (!detail::IsMakeStep(config.NtpMakeStep)) {
    refuse("makeStep", config.NtpMakeStep, kDefaultMakeStep);
    config.NtpMakeStep = kDefaultMakeStep;
  }
  if (!isNumber(config.NtpMaxDistance)) {
    refuse("maxDistance", config.NtpMaxDistance, kDefaultMaxDistance);
    config.NtpMaxDistance = kDefaultMaxDistance;
  }
  if (!config.RtoMin.empty() && !detail::IsTimeValue(config.RtoMin)) {
    refuse("rtoMin", config.RtoMin, "");
    config.RtoMin.clear();
  }
}

}  // namespace

namespace detail {

bool IsMakeStep(std::string_view text) {
  // A threshold in seconds and a limit of updates (-1: any), separated by blanks.
  const std::size_t first = numberLength(text);
  if (first == 0) return false;
  std::size_t at = first;
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
  if (at == first) return false;
  const std::string_view limit = text.substr(at);
  if (limit.empty() || limit.find('.') != std::string_view::npos) return false;
  return isNumber(limit);
}

bool IsTimeValue(std::string_view text) {
  // ip's time values: a number, optionally with a unit.
  const std::size_t n = numberLength(text);
  if (n == 0 || text[0] == '-' || text[0] == '+') return false;
  const std::string_view unit = text.substr(n);
  for (const char* u : {"", "s", "sec", "secs", "ms", "msec", "msecs", "us", "usec", "usecs"}) {
    if (unit == u) return true;
  }
  return false;
}

InterfaceWait& interfaceWait() {
  static InterfaceWait wait;
  return wait;
}
}  // namespace detail

std::shared_ptr<const AppConfig> Config() { return configSlot().Load(); }

void PublishConfig(AppConfig config) {
  std::lock_guard lock(configWriteMutex());
  configSlot().Store(std::make_shared<const AppConfig>(std::move(config)));
}

void UpdateConfig(const std::function<void(AppConfig&)>& change) {
  std::lock_guard lock(configWriteMutex());
  AppConfig copy = *configSlot().Load();
  change(copy);
  configSlot().Store(std::make_shared<const AppConfig>(std::move(copy)));
}

std::string EncodeConfig(const AppConfig& config) {
  return base::json::Marshal(config, base::json::Style::Indented);
}

std::string DefaultCameraPassword() {
  auto text = base::ReadFile(kCameraPasswordFile);
  if (!text) return {};
  return std::string(base::TrimSpace(*text));
}

base::MaybeFailure copyFromResources(std::string_view resFileName, const std::string& outFileName) {
  const std::string inPath = std::string(kResourcesDir) + std::string(resFileName);
  const int in = ::open(inPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return base::FileError("open", inPath, errno);
  const int out = ::open(outFileName.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) {
    const int err = errno;
    ::close(in);
    return base::FileError("open", outFileName, err);
  }
  base::MaybeFailure first;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      first = base::FileError("read", inPath, errno);
      break;
    }
    ssize_t done = 0;
    while (done < n) {
      const ssize_t w = ::write(out, buf + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        first = base::FileError("write", outFileName, errno);
        break;
      }
      done += w;
    }
    if (first) break;
  }
  if (::fsync(out) != 0 && !first) first = base::FileError("sync", outFileName, errno);
  if (::close(out) != 0 && !first) first = base::FileError("close", outFileName, errno);
  ::close(in);
  return first;
}

base::Result<std::string> GetDefaultInterface() {
  (void)base::RunShell("sudo chmod +x scripts/get-network-interface.sh");
  base::ProcessOutcome run = base::RunShell("sudo scripts/get-network-interface.sh");
  if (run.err) {
    base::PrintLine("GetDefaultInterface error: " + run.err->text);
    return *run.err;
  }
  base::PrintLine("GetDefaultInterface output: " + run.output);
  return std::string(base::TrimSpace(run.output));
}

base::Result<AppConfig> GetConfig(const std::stop_token& stop, const ConfigSources& sources) {
  // A missing file is seeded from the resources. Any other failure to open it (a passing lack of
  // descriptors, a permission slip) is an error that changes nothing: the operator's settings are
  // never overwritten because they could not be read for a moment.
  auto text = base::ReadFile(kConfigFile);
  if (!text && base::IsMissingFile(text.error())) {
    if (auto err = copyFromResources("config.json", kConfigFile)) return *err;
    text = base::ReadFile(kConfigFile);
  }
  if (!text) return text.error();

  AppConfig config;
  if (auto err = base::json::Unmarshal(*text, config)) return *err;

  if (config.NtpMakeStep.empty()) config.NtpMakeStep = kDefaultMakeStep;
  if (config.NtpMaxDistance.empty()) config.NtpMaxDistance = kDefaultMaxDistance;
  checkValues(config);
  if (config.CameraNtpSyncPeriod <= 0) config.CameraNtpSyncPeriod = 60;
  if (config.CameraLogin.empty()) config.CameraLogin = "root";
  if (config.CameraPassword.empty()) config.CameraPassword = DefaultCameraPassword();

  // The managed interface is the one that carries the default route, once there is one.
  const auto& wait = detail::interfaceWait();
  const auto deadline = std::chrono::steady_clock::now() + wait.total;
  std::string name;
  for (;;) {
    auto found = GetDefaultInterface();
    if (!found) {
      base::PrintLine("error: " + found.error().text);
    } else if (!found->empty()) {
      name = *found;
      break;
    }
    if (!sources.waitForInterface) break;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      base::PrintLine("timeout reached, no default interface found");
      break;
    }
    const auto pause = std::min<std::chrono::steady_clock::duration>(wait.step, deadline - now);
    if (!base::SleepFor(stop, pause)) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      base::PrintLine("timeout reached, no default interface found");
      break;
    }
  }

  base::PrintLine("default interface: " + name);
  config.NetworkName = name;

  if (!config.SwapSize) {
    base::PrintLine("SwapSize is not set in config.json");
    config.SwapSize = 1024;
  } else {
    base::PrintLine("SwapSize is set to: " + std::to_string(*config.SwapSize));
  }

  if (auto err = applySwapFirstRunMigration(config)) {
    base::PrintLine("applySwapFirstRunMigration error: " + err->text);
  }

  if (!config.SwapEnabled) {
    base::PrintLine("SwapEnabled is not set in config.json");
    config.SwapEnabled = false;
  } else {
    base::PrintLine(std::string("SwapEnabled is set to: ") +
                    (*config.SwapEnabled ? "true" : "false"));
  }

  // Of several interfaces of the same kind, the one with the highest number is managed.
  if (std::string last = findLastInterface(config.NetworkName, sources.interfaces); !last.empty()) {
    base::Infof("Network inteface: %s", last);
    config.NetworkName = last;
  }

  if (auto version = GetVersion(sources.versionFile)) config.DeviceVersion = *version;

  if (!getProductInfo(sources.productInfoFile)) config.PartNumber = productInfo().PartNumber;

  return config;
}

std::string findLastInterface(std::string_view in, const InterfaceLister& interfaces) {
  if (!interfaces) return {};
  auto names = interfaces();
  if (!names) {
    base::Infof("Error getting interfaces: %s", base::DescribeError(names.error()));
    return {};
  }
  std::size_t letters = 0;
  while (letters < in.size() && std::isalpha(static_cast<unsigned char>(in[letters]))) ++letters;
  const std::string_view tmpl = in.substr(0, letters);
  if (tmpl.empty()) return {};

  std::string best;
  unsigned long long bestNumber = 0;
  for (const auto& name : *names) {
    if (!name.starts_with(tmpl)) continue;
    std::string digits;
    for (char c : name) {
      if (c >= '0' && c <= '9') digits += c;
    }
    if (digits.empty()) continue;
    // Saturate rather than overflow on absurdly long digit runs.
    unsigned long long number = 0;
    for (char c : digits) {
      const unsigned long long d = static_cast<unsigned long long>(c - '0');
      number = number > (~0ULL - d) / 10 ? ~0ULL : number * 10 + d;
    }
    if (best.empty() || number > bestNumber) {
      best = name;
      bestNumber = number;
    }
  }
  return best;
}

base::MaybeFailure applySwapFirstRunMigration(AppConfig& config) {
  if (config.SwapFirstRunDisableDone.value_or(false)) return std::nullopt;
  config.SwapFirstRunDisableDone = true;
  const bool wasOn = config.SwapEnabled.value_or(true);
  config.SwapEnabled = false;
  if (wasOn) {
    if (auto err = host::ChangeSwapWithConfig({config.SwapEnabled, config.SwapSize})) return err;
  }
  return SaveConfigFile(config);
}

namespace {

// Replaces config/config.json with the record; the caller holds the write lock.
base::MaybeFailure saveLocked(const AppConfig& config) {
  const std::string encoded = EncodeConfig(config);
  // The file is never created here: a missing file is an error and changes nothing.
  struct stat st {};
  if (::stat(kConfigFile, &st) != 0) return base::FileError("open", kConfigFile, errno);
  // Replace the file atomically, so that a failed or interrupted save never loses the settings.
  return base::WriteFileAtomic(kConfigFile, encoded, 0600);
}

}  // namespace

base::MaybeFailure SetConfig(AppConfig config) {
  base::PrintLine("SetConfig called");
  // Saving and publishing take turns with other changes, so that the file and Config end in the
  // same state.
  std::lock_guard lock(configWriteMutex());
  if (auto err = saveLocked(config)) return err;
  configSlot().Store(std::make_shared<const AppConfig>(std::move(config)));
  return std::nullopt;
}

base::MaybeFailure SaveConfigFile(const AppConfig& config) {
  base::PrintLine("SetConfig called");
  std::lock_guard lock(configWriteMutex());
  return saveLocked(config);
}

base::MaybeFailure SaveConfigChange(const std::function<void(AppConfig&)>& change) {
  base::PrintLine("SetConfig called");
  std::lock_guard lock(configWriteMutex());
  AppConfig copy = *configSlot().Load();
  change(copy);
  if (auto err = saveLocked(copy)) return err;
  configSlot().Store(std::make_shared<const AppConfig>(std::move(copy)));
  return std::nullopt;
}

}  // namespace trellick::config
