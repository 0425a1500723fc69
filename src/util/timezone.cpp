/*
 * Builds zone labels such as "Asia/Kolkata (GMT+05:30)" by running timedatectl, cat and date in
 * shells. It also checks whether the clock is synchronized, and keeps the last seen zone label
 * behind a mutex.
 */
#include "util/timezone.h"

#include <mutex>
#include <utility>

#include "util/command.h"
#include "util/text.h"

namespace trellick::util {

namespace {

void dropOneLineBreak(std::string& text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
}

void removeAll(std::string& text, std::string_view what) {
  // The search resumes where the text was erased, so "Etc/Etc/UTC" also gives "UTC".
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at)) {
    text.erase(at, what.size());
  }
}

std::mutex& prevTimeZoneMutex() {
  static std::mutex m;
  return m;
}

std::string& prevTimeZoneValue() {
  static std::string value;
  return value;
}

}  // namespace

std::string ZoneLabel(std::string_view name, std::string_view signAndHours,
                      std::string_view minutes) {
  std::string label(name);
  label.append(" (GMT").append(signAndHours).append(":").append(minutes).append(")");
  return label;
}

Result<std::vector<std::string>> ListTimeZones() {
  auto [list, listErr] = RunCommandWoLog("timedatectl list-timezones | tr '\\n' ' '");
  if (listErr) return *listErr;
  std::vector<std::string> names;
  for (auto& piece : SplitAt(list->Result, ' ')) {
    if (!piece.empty()) names.push_back(std::move(piece));
  }

  // One shell prints the offsets of all zones, one per zone and in the same order.
  std::string command = "/bin/bash -c '";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) command += " && ";
    command += "TZ=\"" + names[i] + "\" date \"+%z\"";
  }
  command += "' | tr '\\n' ','";
  auto [offsets, offsetsErr] = RunCommandWoLog(command);
  if (offsetsErr) return *offsetsErr;

  std::vector<std::string> labels;
  const auto pieces = SplitAt(offsets->Result, ',');
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::string& offset = pieces[i];
    // The text after the last comma is empty and is skipped by this check; an offset such as
    // "+0530" splits into "+05" and "30".
    if (offset.size() <= 4) continue;
    if (i >= names.size()) break;
    labels.push_back(ZoneLabel(names[i], std::string_view(offset).substr(0, 3),
                               std::string_view(offset).substr(3)));
  }
  return labels;
}

Result<std::string, Error> GetCurrentTimeZone(const std::string& timezoneFile) {
  auto [file, fileErr] = RunCommandWoLog("cat " + timezoneFile);
  if (fileErr) return MakeError(StatusTimeZoneGettingError, *fileErr);
  // A zone file holding "Etc/UTC\n" gives the name "UTC" before date is asked for its offset.
  std::string name = file->Result;
  dropOneLineBreak(name);
  removeAll(name, "Etc/");

  auto [date, dateErr] = RunCommandWoLog("TZ='" + name + "' date '+%z'");
  if (dateErr) return MakeError(StatusLocationGettingError, *dateErr);
  std::string offset = date->Result;
  // date prints an offset such as "+0530\n": the first three characters give the sign and hours,
  // and the rest, less its line break, gives the minutes. Fewer than five characters cannot hold
  // an offset.
  if (offset.size() < 5) return MakeError(StatusLocationGettingError);
  std::string minutes = offset.substr(3);
  dropOneLineBreak(minutes);
  return ZoneLabel(name, std::string_view(offset).substr(0, 3), minutes);
}

MaybeError SynchronizeTime() {
  auto [result, err] = RunCommand("timedatectl | grep \"System clock synchronized\"");
  if (err) return MakeError(StatusExecutingCommandError, *err);
  // Any "yes" in the grepped status line counts as synchronized; any other text gives
  // StatusNtpSettingError.
  if (result->Result.find("yes") == std::string::npos) return MakeError(StatusNtpSettingError);
  return std::nullopt;
}

std::string prevTimeZone() {
  // A copy is made under the lock, so a read never overlaps a SetPrevTimeZone from another task.
  std::lock_guard lock(prevTimeZoneMutex());
  return prevTimeZoneValue();
}

void SetPrevTimeZone(std::string pTimeZone) {
  std::lock_guard lock(prevTimeZoneMutex());
  prevTimeZoneValue() = std::move(pTimeZone);
}

}  // namespace trellick::util
