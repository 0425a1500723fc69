#include "storage/data_drive.h"

#include <re2/re2.h>

#include <algorithm>
#include <vector>

#include "base/agent_metrics.h"
#include "base/command.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "storage/block_devices.h"

namespace trellick::storage {

namespace {

// A value from the product information as a log line shows it: as JSON, control characters
// escaped.
std::string shown(const base::json::Value& value) {
  return base::json::Write(value, base::json::Style::Compact);
}

// A text key of the component: its value, or `fallback` when absent (logging `absentLine`), of
// another kind, or empty.
std::string textOr(const Component& c, const char* key, const char* absentLine,
                   const char* fallback) {
  const auto it = c.find(key);
  if (it == c.end()) {
    base::Infof("%s", absentLine);
    return fallback;
  }
  if (!it->is_string()) return fallback;
  std::string value = it->get<std::string>();
  return value.empty() ? fallback : value;
}

std::string trimSpaces(std::string_view text) {
  const std::size_t first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(' ') - first + 1));
}

}  // namespace

DataStorage getDataStorageData(const std::optional<Component>& c) {
  if (!c || !c->is_object()) return {};
  const std::string point =
      textOr(*c, "data_storage_point", "data_storage_point not found", kDefaultMountPoint);
  const std::string fileSystem =
      textOr(*c, "data_storage_file_system", "file_system not found", kDefaultFileSystem);
  const auto devices = c->find("data_storage_devices");
  if (devices == c->end()) {
    base::Infof("data_storage_devices not found");
    return {};
  }
  if (!devices->is_array()) return {};

  // A value made only of slashes leaves nothing: the default place then.
  std::string trimmed = detail::trimMountPoint(point);
  if (trimmed.empty()) trimmed = kDefaultMountPoint;
  if (!detail::isPlainMountPoint(trimmed)) {
    base::Errorf("data_storage_point %s is not a plain absolute path: the drive is left alone",
                 shown(point));
    return {};
  }
  if (!detail::isPlainFileSystem(fileSystem)) {
    base::Errorf(
        "data_storage_file_system %s is not a plain file-system type: the drive is left "
        "alone",
        shown(fileSystem));
    return {};
  }

  for (const auto& device : *devices) {
    if (!device.is_string()) continue;
    const std::string name = device.get<std::string>();
    if (!detail::isPlainDeviceName(name)) {
      base::Errorf("data_storage_devices: skipping %s, not a plain device name", shown(device));
      continue;
    }
    if (checkDiskExists(name)) return DataStorage{name, trimmed, fileSystem};
  }
  return {};
}

MountedState checkIfMounted(std::string_view data_storage_dev) {
  const std::string dev(data_storage_dev);
  base::ProcessOutcome run = base::RunShell("df | grep \"/dev/" + dev + "\"");
  if (run.err && run.err->kind != base::FailureKind::ExitStatus) {
    return {false, std::move(run.err), false};
  }
  if (run.err) {
    base::Errorf("check if mounted failed");
    return {false, std::move(run.err)};
  }
  for (const std::string& line : base::SplitAt(run.output, '\n')) {
    std::size_t pieces = 0;
    for (const std::string& piece : base::SplitAt(line, ' ')) {
      if (!piece.empty()) ++pieces;
    }
    if (pieces > 4) return {true, std::nullopt};
  }
  base::Infof("checkIfMounted: not mounted");
  return {false, std::nullopt};
}

base::Result<bool> formatIfNeeded(std::string_view data_storage_dev, std::string_view file_system,
                                  const DeviceProbe& probe) {
  const std::string dev(data_storage_dev);
  const std::string fs(file_system);
  base::ProcessOutcome run = base::RunShell(" lsblk -f | grep '" + dev + " '");
  if (run.err) {
    base::Errorf("check disk format failed");
    return *run.err;
  }
  // grep also finds the name in other devices' labels and mount points: only the device's own
  // line speaks for it.
  const std::optional<std::string> own = detail::deviceLine(run.output, dev);
  if (!own) {
    base::Errorf("check disk format failed");
    return base::Fail("lsblk -f lists no line for /dev/" + dev);
  }
  const std::string line = trimSpaces(*own);
  if (line.empty() || line.find(fs) != std::string::npos) return false;

  // lsblk does not show the type, but it reads udev's records, which may be missing: the device
  // itself decides whether formatting it can lose data.
  const FormatDecision decision = decideFormat(dev, line, fs, probe("/dev/" + dev));
  switch (decision.action) {
    case FormatAction::MountAsIs:
      base::Infof("%s", decision.logLine);
      return false;
    case FormatAction::Refuse:
      base::Errorf("%s", decision.logLine);
      base::metrics::Agent().dataDriveFormatRefusals.Add();
      return base::Fail(decision.logLine);
    case FormatAction::Format:
      break;
  }

  base::Infof("format disk");
  (void)base::RunShell("sudo umount /dev/" + dev);
  // Making a file system on a large drive takes longer than any other command.
  base::ProcessOutcome mkfs = base::RunShell("sudo mkfs -t " + fs + " /dev/" + dev,
                                             base::Capture::Stdout, std::chrono::minutes(30));
  base::metrics::Agent().dataDriveFormats.Add({mkfs.err ? "failed" : "ok"});
  if (mkfs.err) {
    base::Errorf("format disk failed");
    return *mkfs.err;
  }
  return true;
}

base::MaybeFailure mountDrive(std::string_view data_storage_dev,
                              std::string_view data_storage_point, const std::string& fstab) {
  const std::string dev(data_storage_dev);
  const std::string point(data_storage_point);
  (void)base::RunShell("sudo umount /dev/" + dev);
  // The old entries of the mount point and of the drive go; the drive's own line comes last, once
  // it is mounted.
  if (auto err = dropFstabEntries(fstab, dev, point)) {
    base::Errorf("cannot remove the old entries of %s and /dev/%s from %s: %s", point, dev, fstab,
                 err->text);
  }
  (void)base::RunShell("sudo mkdir " + point);
  (void)base::RunShell("sudo mount /dev/" + dev + " " + point);
  for (const char* restart :
       {"sudo systemctl restart mendo_web", "sudo systemctl restart kesto_web",
        "sudo systemctl restart kesto-web"}) {
    base::Debug(restart);
    (void)base::RunShell(restart);
  }
  if (auto err = recordFstabEntry(fstab, dev, point)) {
    base::Errorf("Error writing to /etc/fstab, disk %s to %s, %s", dev, point, err->text);
    return err;
  }
  return std::nullopt;
}

namespace detail {

bool isPlainDeviceName(std::string_view name) {
  static const RE2 plain("[A-Za-z0-9]+");
  return RE2::FullMatch(name, plain);
}

bool isPlainMountPoint(std::string_view point) {
  static const RE2 plain("(/[A-Za-z0-9._-]+)+");
  if (!RE2::FullMatch(point, plain)) return false;
  for (const std::string& step : base::SplitAt(point.substr(1), '/')) {
    if (step == "." || step == "..") return false;
  }
  return true;
}

bool isPlainFileSystem(std::string_view fileSystem) {
  static const RE2 plain("[A-Za-z0-9][A-Za-z0-9._-]*");
  return RE2::FullMatch(fileSystem, plain);
}

std::optional<std::string> deviceLine(std::string_view output, std::string_view dev) {
  for (const std::string& line : base::SplitAt(output, '\n')) {
    // The name is the first word after the tree lsblk draws before a child ("├─", "│ └─", or
    // "|-", "`-" outside UTF-8), which holds no letter or digit.
    const auto start = std::find_if(line.begin(), line.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    });
    std::string_view name(line);
    name.remove_prefix(static_cast<std::size_t>(start - line.begin()));
    name = name.substr(0, name.find_first_of(base::kBlanks));
    if (name == dev) return line;
  }
  return std::nullopt;
}

std::string trimMountPoint(std::string_view point) {
  while (!point.empty() && point.back() == '/') point.remove_suffix(1);
  while (!point.empty() && point.back() == '\\') point.remove_suffix(1);
  return std::string(point);
}

}  // namespace detail

}  // namespace trellick::storage
