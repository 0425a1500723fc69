// The clock endpoints: the date and time, chrony's synchronisation and the clock's own status.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "api/handlers.h"
#include "base/command.h"
#include "base/json.h"
#include "base/text.h"
#include "settings/api_json.h"
#include "time/chrony_conf.h"
#include "time/time_config.h"
#include "time/timezone.h"

namespace trellick::api {

// The host's local date and time, as exchanged on /api/datetime.
struct DateTime {
  std::string DateTime;

  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("datetime", s.DateTime);
  }
};

namespace {

// "YYYY-MM-DD HH:MM:SS": the only text that reaches the clock tools, so that a request can never
// hand them an option ("-H host") or anything else they would read as more than a date and time.
bool isDateAndTime(std::string_view t) {
  constexpr std::string_view kForm = "0000-00-00 00:00:00";
  if (t.size() != kForm.size()) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (kForm[i] == '0' ? (t[i] < '0' || t[i] > '9') : t[i] != kForm[i]) return false;
  }
  return true;
}

int digits(std::string_view t, std::size_t at, std::size_t count) {
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) value = value * 10 + (t[i] - '0');
  return value;
}

bool isLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Why a text of the right form names no moment the clock can be set to, or nothing when it does:
// the clock tools would refuse it only after NTP had been switched off.
std::optional<std::string> calendarFault(std::string_view t) {
  const int year = digits(t, 0, 4);
  const int month = digits(t, 5, 2);
  const int day = digits(t, 8, 2);
  if (year < 1970) return "expected a year from 1970";
  if (month < 1 || month > 12) return "expected a month of 01 to 12";
  constexpr int kDaysIn[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const int days = month == 2 && isLeapYear(year) ? 29 : kDaysIn[month - 1];
  if (day < 1 || day > days) {
    return "expected a day of 01 to " + std::to_string(days) + " in " + std::string(t.substr(0, 7));
  }
  if (digits(t, 11, 2) > 23) return "expected an hour of 00 to 23";
  if (digits(t, 14, 2) > 59) return "expected a minute of 00 to 59";
  if (digits(t, 17, 2) > 59) return "expected a second of 00 to 59";
  return std::nullopt;
}

void readDateTime(ResponseWriter& w) {
  auto result = base::RunCommand("date \"+%Y-%m-%dT%H:%M:%S\"");
  if (!result) {
    writeInternalServerError(w, base::MakeError(base::StatusExecutingCommandError, result.error()));
    return;
  }
  writeAPIForm(w, base::json::Marshal(DateTime{result->Result}));
}

void setDateTime(ResponseWriter& w, const Request& r) {
  auto change = settings::FromAPIJSON(r.Body);
  if (!change) {
    writeBadRequest(w, base::StatusBadJSON, change.error().text);
    return;
  }
  DateTime requested;
  (void)base::json::Unmarshal(*change, requested);  // a missing or odd member leaves it empty

  // The text is checked whole, its form and its calendar, before anything changes. What GET
  // answers (with its final line feed) is taken back as it stands.
  std::string target(base::TrimSpace(requested.DateTime));
  if (auto t = target.find('T'); t != std::string::npos) target[t] = ' ';
  const std::optional<std::string> fault =
      isDateAndTime(target) ? calendarFault(target) : "expected YYYY-MM-DD HH:MM:SS";
  if (fault) {
    std::string shown;
    base::json::WriteString(shown, requested.DateTime);
    writeBadRequest(w, base::StatusExecutingCommandError,
                    "invalid date and time " + shown + ": " + *fault);
    return;
  }

  // NTP goes off first, so that time synchronisation does not undo the manual setting; when that
  // fails, the clock is left alone and the failure is the answer.
  auto config = time::GetSystemConfig();
  if (!config) {
    writeInternalServerError(w, config.error());
    return;
  }
  config->NTPEnable = false;
  if (auto err = time::SetSystemConfig(std::move(*config))) {
    writeInternalServerError(w, *err);
    return;
  }

  if (base::RunProgramLogged({"sudo", "timedatectl", "set-time", target})) {
    if (auto err = base::RunProgramLogged({"sudo", "date", "-s", target})) {
      writeInternalServerError(w, base::MakeError(base::StatusExecutingCommandError, *err));
      return;
    }
    if (auto err = base::RunProgramLogged({"sudo", "hwclock", "--systohc"})) {
      writeInternalServerError(w, base::MakeError(base::StatusExecutingCommandError, *err));
      return;
    }
  }
  (void)base::RunCommand("sudo systemctl restart cron");
  writeSuccess(w);
}

}  // namespace

// /api/datetime: GET (and HEAD, which never changes anything) reads the host clock, other methods
// set it.
void dateTimeHandler(ResponseWriter& w, const Request& r) {
  if (r.Method == "GET" || r.Method == "HEAD") {
    readDateTime(w);
  } else {
    setDateTime(w, r);
  }
}

// /api/ntp-status: GET tells whether chrony is synchronised to a source, other methods 400.
void syncStatusHandler(ResponseWriter& w, const Request& r) {
  if (r.Method != "GET") {
    w.WriteHeader(400);
    return;
  }
  writeAPIForm(w, base::json::Marshal(time::GetSyncStatus()));
}

// /api/synchronize-time: whether the host clock reports itself synchronised.
void synchronizeTimeHandler(ResponseWriter& w, const Request&) {
  if (auto err = time::SynchronizeTime()) {
    writeInternalServerError(w, *err);
    return;
  }
  writeSuccess(w);
}

}  // namespace trellick::api
