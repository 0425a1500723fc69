/*
 * Reads the host's time zone and labels zones with their GMT offsets, and checks clock
 * synchronisation. Zone names come from timedatectl; offsets come from the zone's TZif file under
 * kZoneInfoDir through LookUpTzif, and only names that yield no offset there are asked of date in
 * a shell. Tests replace the zone-file reader and the offset lookup through ReplaceZoneFacts; each
 * call copies the installed hook under the mutex and runs it unlocked. Each clock check is also
 * recorded as a metric, and a previous zone string is kept under its own mutex.
 */
#include "time/timezone.h"

#include <mutex>
#include <utility>

#include "base/agent_metrics.h"
#include "base/command.h"
#include "base/file.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "time/tz_file.h"

namespace trellick::time {

namespace {

// Removes at most one trailing line feed, such as the one a file or a command's output ends with.
void dropOneLineBreak(std::string& text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
}

// Searching resumes where the erased text began, so "Etc/UTC" becomes "UTC".
void removeAll(std::string& text, std::string_view what) {
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at)) {
    text.erase(at, what.size());
  }
}

// The installed test hooks; an empty hook stands for the host's own file or offset lookup.
struct FactsState {
  std::mutex m;
  detail::ZoneFacts facts;
};

FactsState& factsState() {
  static FactsState s;
  return s;
}

// The hook is copied before unlocking, so a ReplaceZoneFacts call made meanwhile does not affect a
// read already under way.
base::Result<std::string> readZoneFile(const std::string& path) {
  auto& s = factsState();
  std::unique_lock lock(s.m);
  if (!s.facts.readZoneFile) {
    lock.unlock();
    return base::ReadFile(path);
  }
  auto read = s.facts.readZoneFile;
  lock.unlock();
  return read(path);
}

// Same pattern as readZoneFile; without a hook the offset comes from ZoneOffset.
std::optional<std::string> offsetOf(const std::string& name,
                                    std::chrono::system_clock::time_point when) {
  auto& s = factsState();
  std::unique_lock lock(s.m);
  if (!s.facts.offset) {
    lock.unlock();
    return ZoneOffset(name, when);
  }
  auto offset = s.facts.offset;
  lock.unlock();
  return offset(name, when);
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

// Example: ("Asia/Kolkata", "+05", "30") gives "Asia/Kolkata (GMT+05:30)".
std::string ZoneLabel(std::string_view name, std::string_view signAndHours,
                      std::string_view minutes) {
  std::string label(name);
  label.append(" (GMT").append(signAndHours).append(":").append(minutes).append(")");
  return label;
}

namespace detail {

// Returns the previous hooks so that the caller can put them back.
ZoneFacts ReplaceZoneFacts(ZoneFacts facts) {
  auto& s = factsState();
  std::lock_guard lock(s.m);
  std::swap(s.facts, facts);
  return facts;
}

bool IsZoneName(std::string_view name) {
  if (name.empty() || name.front() == '-') return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '/' || c == '_' || c == '-' || c == '+' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// Rejecting empty, "." and ".." parts keeps a name joined to kZoneInfoDir below that directory; a
// leading or doubled '/' gives an empty part.
bool IsZoneFileName(std::string_view name) {
  if (!IsZoneName(name)) return false;
  for (const auto& part : base::SplitAt(name, '/')) {
    if (part.empty() || part == "." || part == "..") return false;
  }
  return true;
}

}  // namespace detail

base::Result<std::vector<std::string>> ListTimeZoneNames() {
  // tr turns the one-name-per-line output into a single space-separated line.
  auto list = base::RunCommandWoLog("timedatectl list-timezones | tr '\\n' ' '");
  if (!list) return list.error();
  std::vector<std::string> names;
  for (auto& piece : base::SplitAt(list->Result, ' ')) {
    if (piece.empty()) continue;
    // A name the tz database lacks is asked of date through a shell line, between double quotes
    // inside a single-quoted one: only names of the tz database's characters are taken.
    if (!detail::IsZoneName(piece)) {
      base::Errorf("Time zone %s left out: not a zone name",
                   base::json::Marshal(piece, base::json::Style::Compact));
      continue;
    }
    names.push_back(std::move(piece));
  }
  return names;
}

std::optional<std::string> ZoneOffset(const std::string& name,
                                      std::chrono::system_clock::time_point when) {
  // Only a name that is a file of the database is read here; any other goes to date.
  if (!detail::IsZoneFileName(name)) return std::nullopt;
  const auto file = base::ReadFile(std::string(kZoneInfoDir) + "/" + name);
  if (!file) return std::nullopt;
  const auto type = LookUpTzif(
      *file, std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count());
  if (!type) return std::nullopt;
  // As strftime's %z: sign, hours and minutes of the offset, seconds dropped.
  const int minutesEast = type->utcOffset / 60;
  const int magnitude = minutesEast < 0 ? -minutesEast : minutesEast;
  // A zone whose offset is unknown (designation "-00", the Factory zone) prints "-0000".
  const bool negative = type->utcOffset < 0 || (type->utcOffset == 0 && type->designation == "-00");
  std::string offset(1, negative ? '-' : '+');
  offset += static_cast<char>('0' + magnitude / 600 % 10);
  offset += static_cast<char>('0' + magnitude / 60 % 10);
  offset += static_cast<char>('0' + magnitude % 60 / 10);
  offset += static_cast<char>('0' + magnitude % 10);
  return offset;
}

namespace {

// The offsets of `names` as date prints them: one shell chains a date call per zone, and the
// output is matched back to the zones by position. A zone whose offset is missing or too short
// gets none.
base::Result<std::vector<std::optional<std::string>>> offsetsFromDate(
    const std::vector<std::string>& names) {
  // The calls are chained with "&&", so a failing date stops the ones after it and the output then
  // covers only the zones before it.
  std::string command = "/bin/bash -c '";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) command += " && ";
    command += "TZ=\"" + names[i] + "\" date \"+%z\"";
  }
  command += "' | tr '\\n' ','";
  auto offsets = base::RunCommandWoLog(command);
  if (!offsets) return offsets.error();

  std::vector<std::optional<std::string>> result(names.size());
  const auto pieces = base::SplitAt(offsets->Result, ',');
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    // Skips short pieces such as the empty one after the trailing comma; an offset like "+0100"
    // has five characters.
    if (pieces[i].size() <= 4) continue;
    if (i >= names.size()) break;
    result[i] = pieces[i];
  }
  return result;
}

}  // namespace

base::Result<std::vector<std::string>> LabelTimeZones(const std::vector<std::string>& names,
                                                      std::chrono::system_clock::time_point when) {
  std::vector<std::optional<std::string>> offsets;
  offsets.reserve(names.size());
  std::vector<std::string> missing;
  for (const auto& name : names) {
    offsets.push_back(offsetOf(name, when));
    if (!offsets.back()) missing.push_back(name);
  }
  if (!missing.empty()) {
    // The answer has one entry per missing name, in order, so each empty offset takes the next
    // entry and `next` stays in range.
    auto asked = offsetsFromDate(missing);
    if (!asked) return asked.error();
    std::size_t next = 0;
    for (auto& offset : offsets) {
      if (!offset) offset = std::move((*asked)[next++]);
    }
  }

  std::vector<std::string> labels;
  labels.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    // A zone with no offset from either source is dropped, so there can be fewer labels than
    // names.
    if (!offsets[i]) continue;
    const std::string_view offset = *offsets[i];
    // "+0530" splits into "+05" and "30".
    labels.push_back(ZoneLabel(names[i], offset.substr(0, 3), offset.substr(3)));
  }
  return labels;
}

base::Result<std::vector<std::string>> ListTimeZones() {
  auto names = ListTimeZoneNames();
  if (!names) return names.error();
  return LabelTimeZones(*names);
}

base::Result<std::string, base::Error> GetCurrentTimeZone(const std::string& timezoneFile) {
  auto file = readZoneFile(timezoneFile);
  if (!file) return base::MakeError(base::StatusTimeZoneGettingError, file.error());
  std::string name = std::move(*file);
  dropOneLineBreak(name);
  // Removing "Etc/" makes "Etc/UTC" read as "UTC", as CanonicalZoneName does.
  removeAll(name, "Etc/");

  std::string offset;
  if (auto known = offsetOf(name, std::chrono::system_clock::now())) {
    offset = std::move(*known);
  } else {
    // The name is escaped because it comes from a host file and sits inside single quotes in a
    // shell line.
    auto date = base::RunCommandWoLog("TZ='" + base::EscapeForSingleQuotes(name) + "' date '+%z'");
    if (!date) return base::MakeError(base::StatusLocationGettingError, date.error());
    offset = std::move(date->Result);
  }
  // Fewer than five characters cannot hold a sign, two hour digits and two minute digits.
  if (offset.size() < 5) return base::MakeError(base::StatusLocationGettingError);
  // date's output ends with a line feed, which would otherwise end up in the minutes.
  std::string minutes = offset.substr(3);
  dropOneLineBreak(minutes);
  return ZoneLabel(name, std::string_view(offset).substr(0, 3), minutes);
}

// Keeps the first word, so the label "Asia/Kolkata (GMT+05:30)" and the name "Asia/Kolkata" both
// give "Asia/Kolkata".
std::string CanonicalZoneName(std::string_view nameOrLabel) {
  const std::string_view trimmed = base::TrimSpace(nameOrLabel);
  std::string name(trimmed.substr(0, trimmed.find_first_of(base::kBlanks)));
  removeAll(name, "Etc/");
  return name;
}

base::MaybeError SynchronizeTime() {
  // timedatectl is started alone and its "System clock synchronized" line picked here: the line
  // "timedatectl | grep ..." started three processes. As with that line, timedatectl's own exit
  // status does not count, and no such line is the failure grep gave ("exit status 1").
  base::Debug("Executing command: timedatectl");
  const auto status = base::RunProgram({"timedatectl"});
  std::optional<std::string> lines;
  // All matching lines are joined, and the clock counts as synchronized when any of them contains
  // "yes".
  for (const auto& line : base::SplitAt(status.output, '\n')) {
    if (line.find("System clock synchronized") == std::string::npos) continue;
    lines = lines.value_or("") + line + "\n";
  }
  const bool synchronized = lines && lines->find("yes") != std::string::npos;
  CountClockCheck("system", synchronized);
  if (!lines) {
    base::Failure noLine = base::Fail("exit status 1", base::FailureKind::ExitStatus, 1);
    base::Errorf("Error: %s", noLine.text);
    return base::MakeError(base::StatusExecutingCommandError, std::move(noLine));
  }
  if (!synchronized) return base::MakeError(base::StatusNtpSettingError);
  return std::nullopt;
}

// Per check name, the gauge holds 1 or 0 and the time of the last check.
void CountClockCheck(std::string_view check, bool synchronized) {
  auto& metrics = base::metrics::Agent();
  metrics.clockSynchronized.Set({check}, synchronized ? 1 : 0);
  metrics.clockCheckTime.Set({check}, base::metrics::UnixNow());
}

// Returns a copy, so the caller holds no reference into the value guarded by the mutex.
std::string prevTimeZone() {
  std::lock_guard lock(prevTimeZoneMutex());
  return prevTimeZoneValue();
}

void SetPrevTimeZone(std::string pTimeZone) {
  std::lock_guard lock(prevTimeZoneMutex());
  prevTimeZoneValue() = std::move(pTimeZone);
}

}  // namespace trellick::time
