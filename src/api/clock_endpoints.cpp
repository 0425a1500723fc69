// The clock endpoints: the date and time, chrony's synchronisation and the clock's own status.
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

  // The text is checked before anything changes. What GET answers (with its final line feed) is
  // taken back as it stands.
  std::string target(base::TrimSpace(requested.DateTime));
  if (auto t = target.find('T'); t != std::string::npos) target[t] = ' ';
  if (!isDateAndTime(target)) {
    std::string shown;
    base::json::WriteString(shown, requested.DateTime);
    writeBadRequest(w, base::StatusExecutingCommandError,
                    "invalid date and time " + shown + ": expected YYYY-MM-DD HH:MM:SS");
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
