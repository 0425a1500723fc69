#include "time/timezone.h"

#include <mutex>
#include <utility>

#include "base/command.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"

namespace trellick::time {

namespace {

void dropOneLineBreak(std::string& text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
}

void removeAll(std::string& text, std::string_view what) {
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

namespace detail {

bool IsZoneName(std::string_view name) {
  if (name.empty() || name.front() == '-') return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '/' || c == '_' || c == '-' || c == '+' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace detail

base::Result<std::vector<std::string>> ListTimeZones() {
  auto list = base::RunCommandWoLog("timedatectl list-timezones | tr '\\n' ' '");
  if (!list) return list.error();
  std::vector<std::string> names;
  for (auto& piece : base::SplitAt(list->Result, ' ')) {
    if (piece.empty()) continue;
    // Zone names go into a shell line between double quotes, inside a single-quoted one: only
    // names of the tz database's characters are taken.
    if (!detail::IsZoneName(piece)) {
      base::Errorf("Time zone %s left out: not a zone name",
                   base::json::Marshal(piece, base::json::Style::Compact));
      continue;
    }
    names.push_back(std::move(piece));
  }

  // One shell prints the offsets of all zones, one per zone and in the same order.
  std::string command = "/bin/bash -c '";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) command += " && ";
    command += "TZ=\"" + names[i] + "\" date \"+%z\"";
  }
  command += "' | tr '\\n' ','";
  auto offsets = base::RunCommandWoLog(command);
  if (!offsets) return offsets.error();

  std::vector<std::string> labels;
  const auto pieces = base::SplitAt(offsets->Result, ',');
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::string& offset = pieces[i];
    if (offset.size() <= 4) continue;
    if (i >= names.size()) break;
    labels.push_back(ZoneLabel(names[i], std::string_view(offset).substr(0, 3),
                               std::string_view(offset).substr(3)));
  }
  return labels;
}

base::Result<std::string, base::Error> GetCurrentTimeZone(const std::string& timezoneFile) {
  auto file = base::RunCommandWoLog("cat " + timezoneFile);
  if (!file) return base::MakeError(base::StatusTimeZoneGettingError, file.error());
  std::string name = file->Result;
  dropOneLineBreak(name);
  removeAll(name, "Etc/");

  auto date = base::RunCommandWoLog("TZ='" + base::EscapeForSingleQuotes(name) + "' date '+%z'");
  if (!date) return base::MakeError(base::StatusLocationGettingError, date.error());
  std::string offset = date->Result;
  if (offset.size() < 5) return base::MakeError(base::StatusLocationGettingError);
  std::string minutes = offset.substr(3);
  dropOneLineBreak(minutes);
  return ZoneLabel(name, std::string_view(offset).substr(0, 3), minutes);
}

base::MaybeError SynchronizeTime() {
  auto result = base::RunCommand("timedatectl | grep \"System clock synchronized\"");
  if (!result) return base::MakeError(base::StatusExecutingCommandError, result.error());
  if (result->Result.find("yes") == std::string::npos)
    return base::MakeError(base::StatusNtpSettingError);
  return std::nullopt;
}

std::string prevTimeZone() {
  std::lock_guard lock(prevTimeZoneMutex());
  return prevTimeZoneValue();
}

void SetPrevTimeZone(std::string pTimeZone) {
  std::lock_guard lock(prevTimeZoneMutex());
  prevTimeZoneValue() = std::move(pTimeZone);
}

}  // namespace trellick::time
