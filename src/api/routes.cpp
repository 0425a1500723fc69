#include "api/routes.h"

#include <utility>

#include "api/handlers.h"
#include "api/service_manager.h"
#include "base/command.h"
#include "base/log.h"
#include "settings/api_json.h"

namespace trellick::api {

Router NewRouter(const RouterSettings& settings) {
  Router router;
  router.Handle("/api/config", configHandler);
  router.Handle("/api/ntp-status", syncStatusHandler);
  router.Handle("/api/config/catalog", configCatalogHandler);
  router.Handle("/api/datetime", dateTimeHandler);
  router.Handle("/api/ip", ipHandler);
  router.Handle("/api/ping", pingHandler);
  router.Handle("/api/notify", notifyHandler);
  router.Handle("/api/synchronize-time", synchronizeTimeHandler);
  router.Handle("/api/version",
                [versionFile = settings.VersionFile](ResponseWriter& w, const Request& r) {
                  versionTimeHandler(w, r, versionFile);
                });
  router.Handle("/api/set-swap", swapHandler);
  return router;
}

void Route(std::stop_token stop, const ServerOptions& options) {
  HttpServer server(
      [router = NewRouter()](ResponseWriter& w, const Request& r) { router.ServeHTTP(w, r); },
      options);
  if (auto err = server.Start()) {
    base::Errorn(*err);
    return;
  }
  // The API listens: the service manager may count the agent as started, and watch its event loop.
  NotifyReady();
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
