#include "api/routes.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>

#include "api/api_metrics.h"
#include "api/handlers.h"
#include "api/service_manager.h"
#include "base/command.h"
#include "base/log.h"
#include "config/config.h"
#include "settings/api_json.h"

namespace trellick::api {

namespace {

bool isPost(const Request& r) { return r.Method == "POST"; }
bool isNotARead(const Request& r) { return r.Method != "GET" && r.Method != "HEAD"; }
bool isNotGet(const Request& r) { return r.Method != "GET"; }
bool always(const Request&) { return true; }

}  // namespace

Router NewRouter(const RouterSettings& settings) {
  Router router;
  router.GuardChanges(admitsHostChange, writeCrossSiteRefused);
  router.Handle("/api/config", configHandler, HostChange{isPost, writeHostBusy});
  router.Handle("/api/ntp-status", syncStatusHandler);
  router.Handle("/api/config/catalog", configCatalogHandler);
  router.Handle("/api/datetime", dateTimeHandler, HostChange{isNotARead, writeHostBusy});
  router.Handle("/api/ip", ipHandler, HostChange{isNotGet, writeHostBusy});
  router.Handle("/api/ping", pingHandler);
  router.Handle("/api/notify", notifyHandler);
  router.Handle("/api/synchronize-time", synchronizeTimeHandler);
  router.Handle("/api/version",
                [versionFile = settings.VersionFile](ResponseWriter& w, const Request& r) {
                  versionTimeHandler(w, r, versionFile);
                });
  router.Handle("/api/set-swap", swapHandler, HostChange{always, swapBusyHandler});
  router.Handle(kMetricsPath, metricsHandler);
  return router;
}

Dispatcher NewDispatcher(const RouterSettings& settings) {
  EnsureHostChangeSeries();
  return [router = NewRouter(settings)](const Request& r) { return Counted(router.Resolve(r)); };
}

void Route(std::stop_token stop, const ServerOptions& options) {
  HttpServer server(NewDispatcher({}), options);
  const auto listening = [&server] {
    return "API listening on port " + std::to_string(server.Port());
  };
  // The ready notification goes first, also when the port comes free at once.
  std::mutex notifying;
  {
    const std::lock_guard lock(notifying);
    auto down = server.StartRetrying([&] {
      const std::lock_guard later(notifying);
      base::Infof("%s", listening());
      NotifyStatus(listening());
    });
    // The start-up's steps are done, whether or not the API listens: the service manager counts
    // the agent as started (units ordered after it need not wait) and watches the event loop,
    // which runs either way. The failure is logged once; the port is tried again quietly.
    if (down) {
      base::Errorn(*down);
      const auto every = options.ListenRetry.count();
      NotifyReady("API down (" + down->text + "), its port is tried again every " +
                  (every % 1000 == 0 ? std::to_string(every / 1000) + " s"
                                     : std::to_string(every) + " ms"));
    } else {
      NotifyReady(listening());
    }
  }
  KeepWatchdogFed(server.EventLoop());
  if (auto err = server.Wait(stop)) base::Errorn(*err);
}

void writeBadRequest(ResponseWriter& w, base::StatusCode errorCode, std::string_view message) {
  const base::Error err{errorCode, std::nullopt, std::string(message)};
  base::Errorf("Bad request: %s: %s", base::DescribeError(err), message);
  w.Write(base::ToJSON(err));
}

void writeInternalServerError(ResponseWriter& w, const base::Error& err) {
  base::Errorf("Internal server error: %s", base::DescribeError(err));
  w.Write(base::ToJSON(err));
}

// Writes the empty error's JSON: error_code 0, the answer of a change that worked.
void writeSuccess(ResponseWriter& w) { w.Write(base::ToJSON(base::Error{})); }

// The settings in the API form, or the conversion's error.
void writeAPIForm(ResponseWriter& w, std::string_view internal) {
  auto api = settings::ToAPIJSON(internal);
  if (!api) {
    writeInternalServerError(w, api.error());
    return;
  }
  w.Write(*api);
}

void writeHostBusy(ResponseWriter& w, const Request& r) {
  base::Errorf("Busy: %s %s refused, the host is already busy with other changes", r.Method,
               r.Path);
  w.Write(
      base::ToJSON(base::Error{base::StatusExecutingCommandError, std::nullopt, kHostBusyMessage}));
}

bool admitsHostChange(const Request& r) {
  const std::string origin = r.Header("Origin");
  const std::string site = r.Header("Sec-Fetch-Site");
  if (origin.empty() && (site.empty() || site == "none" || site == "same-origin")) return true;
  if (origin.empty()) return false;
  const auto settings = config::Config();
  return std::ranges::find(settings->AllowedOrigins, origin) != settings->AllowedOrigins.end();
}

void writeCrossSiteRefused(ResponseWriter& w, const Request& r) {
  base::Errorf("Refused %s %s from a web page (Origin \"%s\", Sec-Fetch-Site \"%s\")", r.Method,
               r.Path, r.Header("Origin"), r.Header("Sec-Fetch-Site"));
  w.WriteHeader(403);
  w.Write("403 Forbidden: web pages may not change the appliance's settings\n");
}

void pingHandler(ResponseWriter& w, const Request&) {
  // Every ping also proves that the agent can still run shell commands.
  const auto result = base::RunCommand("echo \"OK\"");
  if (!result) {
    w.Write("Failed");
    return;
  }
  if (result->Result.starts_with("OK")) w.Write("OK");
}

void notifyHandler(ResponseWriter&, const Request& r) { (void)r.Query(); }

void versionTimeHandler(ResponseWriter& w, const Request&, const std::string& versionFile) {
  auto version = config::GetVersion(versionFile);
  if (!version) {
    writeInternalServerError(w, version.error());
    return;
  }
  w.Write(*version);
}

}  // namespace trellick::api
