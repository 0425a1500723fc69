/*
 * Supervises local HTTP services. Watcher::Run calls Cycle at once and then after each
 * WatchDogTimeout pause. Cycle rereads the applications, trims the metric series to them and hands
 * each one with a port and a valid unit name to examine. examine pings it through the Pinger,
 * whose single libcurl handle is reused and whose callbacks fill a per-attempt record. It then
 * decides through the systemctl helpers whether to restart, using coreLastRestart_ and
 * corePinged_, one grace state shared by all applications.
 */
#include "supervision/watchdog.h"

#include <curl/curl.h>
#include <re2/re2.h>

#include <utility>

#include "base/agent_metrics.h"
#include "base/command.h"
#include "base/curl.h"
#include "base/json.h"
#include "base/log.h"
#include "base/task.h"

namespace trellick::supervision {

namespace {

// A name as it appears in a log line: quoted, with control characters escaped.
std::string quotedName(std::string_view name) {
  // Marshal of a string gives a JSON string literal, so a name with quotes or line feeds shows as
  // one quoted token in the log.
  return base::json::Marshal(std::string(name), base::json::Style::Compact);
}

std::string serviceCommand(std::string_view verb, std::string_view service) {
  // For verb "stop" and service "web" this gives "systemctl stop web.service"; callers check the
  // name first.
  return "systemctl " + std::string(verb) + " " + std::string(service) + ".service";
}

base::Failure invalidName(std::string_view service) {
  return base::Fail("not a valid service name: " + quotedName(service));
}

// The metrics keep the series of the applications watched now, their restarts counted from 0.
void keepApplicationSeries(const std::vector<config::Application>& apps) {
  auto& metrics = base::metrics::Agent();
  std::vector<base::metrics::LabelValues> watched;
  for (const config::Application& app : apps) {
    if (app.Port == 0 || !detail::isValidServiceName(app.Name)) continue;
    watched.push_back({app.Name});
    // Both result labels are created up front, so a watched application reports 0 restarts before
    // its first one.
    for (const char* result : {"ok", "failed"})
      metrics.applicationRestarts.Ensure({app.Name, result});
  }
  metrics.applicationAnswering.RetainOnly(watched);
  metrics.applicationRestarts.RetainOnly(watched);
}

}  // namespace

bool checkServiceRunning(std::string_view service) {
  if (!detail::isValidServiceName(service)) return false;
  auto result = base::RunCommand(serviceCommand("status", service));
  if (!result) return false;
  static const RE2 active("Active: active");
  // This is a partial match: "Active: active (running)" and "Active: active (exited)" count as
  // running, while "Active: activating" and "Active: inactive" do not.
  return RE2::PartialMatch(result->Result, active);
}

base::MaybeError stopService(std::string_view service) {
  if (!detail::isValidServiceName(service)) {
    return base::MakeError(base::StatusErrorStoppingService, invalidName(service));
  }
  auto result = base::RunCommand(serviceCommand("stop", service));
  if (!result) return base::MakeError(base::StatusErrorStoppingService, result.error());
  return std::nullopt;
}

base::MaybeError startService(std::string_view service) {
  if (!detail::isValidServiceName(service)) {
    return base::MakeError(base::StatusErrorStartingService, invalidName(service));
  }
  auto result = base::RunCommand(serviceCommand("start", service));
  if (!result) return base::MakeError(base::StatusErrorStartingService, result.error());
  return std::nullopt;
}

base::MaybeError restartService(std::string_view service) {
  base::MaybeError err = stopService(service);
  // A stop error whose status is OK still lets the start go on. Otherwise the stop's error is
  // counted and returned.
  if (!err || base::IsOK(*err)) err = startService(service);
  base::metrics::Agent().applicationRestarts.Add({service, err ? "failed" : "ok"});
  return err;
}

void WatchDog(std::stop_token stop, config::AppConfig config) {
  detail::Watcher watcher(std::move(config));
  watcher.Run(stop);
}

namespace detail {

bool isValidServiceName(std::string_view name) {
  // A unit name, ".service" included, has at most 255 characters.
  constexpr std::size_t kMaxName = 255 - std::string_view(".service").size();
  // kMaxName is 255 - 8 = 247. The first character may not be '-', so the name cannot begin like a
  // command-line option.
  static const RE2 unitName("[A-Za-z0-9:_.@][A-Za-z0-9:_.@-]*");
  return name.size() <= kMaxName && RE2::FullMatch(name, unitName);
}

// ---- The HTTP client ----

struct Pinger::Handle {
  // What one attempt gathered.
  struct Attempt {
    bool answered = false;  // the head of a final (non-1xx) answer has arrived
    bool tooLong = false;   // the body went past what can still be "OK"
    std::string body;
  };

  base::CurlHandle handle;
  // handle is declared before curl, so this reads the built handle. curl is null when the handle
  // could not be made, which the constructor and Ping check.
  CURL* curl = handle.get();
  char errorText[CURL_ERROR_SIZE] = {};
  Attempt attempt;
  std::stop_token stop;

  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<Handle*>(user);
    const std::string_view line(data, size * count);
    // A blank line ends every header block, including those of 1xx interim answers. The code check
    // keeps "100 Continue" from counting as the answer; a redirect does count, since redirects are
    // not followed.
    if (line == "\r\n" || line == "\n") {
      long code = 0;
      curl_easy_getinfo(self->curl, CURLINFO_RESPONSE_CODE, &code);
      if (code >= 200) self->attempt.answered = true;
    }
    return size * count;
  }

  static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<Handle*>(user);
    const std::size_t n = size * count;
    // Two bytes are all a good answer has; a third one settles it, and the rest is not read.
    if (self->attempt.body.size() + n > 2) {
      self->attempt.tooLong = true;
      return 0;  // ends the transfer
    }
    self->attempt.body.append(data, n);
    return n;
  }

  static int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    // A nonzero return aborts the transfer with CURLE_ABORTED_BY_CALLBACK. The callback runs only
    // because CURLOPT_NOPROGRESS is set to 0 below.
    return static_cast<Handle*>(user)->stop.stop_requested() ? 1 : 0;
  }
};

Pinger::Pinger(std::chrono::milliseconds timeout) : h_(std::make_unique<Handle>()) {
  if (!h_->curl) return;
  CURL* c = h_->curl;
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // The services are on this host: no proxy from the environment stands in between.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  // Keeps libcurl from using signals, which a process with several threads needs.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, h_->errorText);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Handle::onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, h_.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Handle::onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, h_.get());
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &Handle::onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, h_.get());
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
}

Pinger::~Pinger() = default;

PingResult Pinger::Ping(std::int64_t port, std::stop_token stop) {
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/ping";
  PingResult result;
  if (!h_->curl) {
    result.error = "Get \"" + url + "\": cannot create an HTTP client";
    return result;
  }
  h_->stop = std::move(stop);
  curl_easy_setopt(h_->curl, CURLOPT_URL, url.c_str());
  // A stop request before the second attempt ends the loop with the first attempt's error in the
  // result.
  for (int attempt = 0; attempt < 2 && !h_->stop.stop_requested(); ++attempt) {
    h_->attempt = Handle::Attempt{};
    // libcurl writes the buffer only on failure, so clearing it keeps an earlier attempt's message
    // from being reported.
    h_->errorText[0] = '\0';
    const CURLcode rc = curl_easy_perform(h_->curl);
    // answered can be true while rc is an error, as when onBody cut a long body. That still counts
    // as a response, just not a good one.
    if (h_->attempt.answered) {
      // Any status counts as an answer; only the whole body decides whether it is good.
      result.responded = true;
      result.good = rc == CURLE_OK && !h_->attempt.tooLong && h_->attempt.body == "OK";
      result.error.clear();
      break;
    }
    const std::string why = h_->errorText[0] ? h_->errorText : curl_easy_strerror(rc);
    result.error = "Get \"" + url + "\": " + why;
  }
  h_->stop = {};
  return result;
}

// ---- The cycle ----

Watcher::Watcher(config::AppConfig config, WatchDogHooks hooks)
    : config_(std::move(config)), hooks_(std::move(hooks)), pinger_(hooks_.pingTimeout) {
  if (!hooks_.now) hooks_.now = [] { return std::chrono::steady_clock::now(); };
  if (!hooks_.wait) {
    hooks_.wait = [](std::stop_token stop, std::chrono::seconds pause) {
      return base::SleepFor(std::move(stop), pause);
    };
  }
  if (!hooks_.applications) hooks_.applications = [] { return *config::Applications(); };
  // Grace starts at construction: until some answer is good, nothing is restarted before
  // WatchDogTimeout2 seconds have passed since the Watcher was made.
  coreLastRestart_ = hooks_.now();
}

double Watcher::secondsSinceLastRestart() const {
  return std::chrono::duration<double>(hooks_.now() - coreLastRestart_).count();
}

void Watcher::Run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    Cycle(stop);
    if (!hooks_.wait(stop, std::chrono::seconds(config_.WatchDogTimeout))) return;
  }
}

void Watcher::Cycle(std::stop_token stop) {
  const std::vector<config::Application> apps = hooks_.applications();
  keepApplicationSeries(apps);
  for (const config::Application& app : apps) {
    if (stop.stop_requested()) return;
    if (app.Port == 0) continue;
    // The name goes into systemctl command lines: one that could be anything but a unit name is
    // not watched at all, so that it never reaches a shell nor moves the shared grace state.
    if (!isValidServiceName(app.Name)) {
      // insert reports a new element only once, so each invalid name is logged once for the
      // Watcher's life.
      if (reportedNames_.insert(app.Name).second) {
        base::Errorf("Not watching application %s: not a valid service name", quotedName(app.Name));
      }
      continue;
    }
    examine(app, stop);
  }
}

void Watcher::examine(const config::Application& app, std::stop_token stop) {
  const std::string& name = app.Name;
  bool restart = false;

  const PingResult ping = pinger_.Ping(app.Port, stop);
  // A stop request during the ping leaves its result without meaning, so neither the gauge nor the
  // decision runs.
  if (stop.stop_requested()) return;
  base::metrics::Agent().applicationAnswering.Set({name}, ping.good ? 1 : 0);

  if (!ping.responded) {
    base::Infof("Service not responding: %s, %s", name, ping.error);
    // A good answer from any application since the last decision skips the grace wait. With
    // WatchDogTimeout2 at 120 and grace started at 0, a silent service is left alone at 60 s and
    // acted on at 130 s, where grace starts again.
    bool decided = corePinged_;
    if (!decided) {
      const double elapsed = secondsSinceLastRestart();
      base::Infof("Difference for coreLastRestart: %v", elapsed);
      decided = config_.WatchDogTimeout2 <= elapsed;
    }
    if (decided) {
      coreLastRestart_ = hooks_.now();
      corePinged_ = false;
      if (checkServiceRunning(name)) {
        if (auto err = restartService(name)) {
          base::Errorf("Error restarting service %s: %s", name, base::DescribeError(*err));
        }
        return;
      }
      // Not running: the watchdog never starts a stopped service, but still says so below.
      restart = true;
    }
  }

  if (ping.good) {
    corePinged_ = true;
  } else if (corePinged_) {
    // A bad answer after a good one, from this or another application, is acted on at once.
    restart = true;
  } else {
    const double elapsed = secondsSinceLastRestart();
    base::Infof("Difference for coreLastRestart: %v", elapsed);
    if (config_.WatchDogTimeout2 <= elapsed) restart = true;
  }

  if (restart) {
    base::Infof("Service respond is not OK: %s", name);
    // Taken before the systemctl calls, so grace counts from the decision and not from the end of
    // a slow restart.
    const auto decidedAt = hooks_.now();
    if (checkServiceRunning(name)) {
      if (restartService(name)) base::Errorf("Error restarting service: %s", name);
    }
    coreLastRestart_ = decidedAt;
    corePinged_ = false;
  }
}

}  // namespace detail

}  // namespace trellick::supervision
