/*
 * Builds the router of the remote API, runs its HTTP server on a given port until a stop is
 * requested, and provides the shared error writers and the small handlers. Errors are logged and
 * then sent to the client as JSON in the body. Handlers write their whole answer through the
 * ResponseWriter they are given.
 */
#include "remote/remote.h"

#include <utility>

#include "remote/handlers.h"
#include "util/command.h"
#include "util/log.h"

namespace trellick::remote {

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
  // The version file path is captured by value, so each request reads the version afresh from that
  // file.
  router.Handle("/api/version", [versionFile = settings.VersionFile](ResponseWriter& w,
                                                                     const Request& r) {
    versionTimeHandler(w, r, versionFile);
  });
  router.Handle("/api/set-swap", swapHandler);
  return router;
}

// A failed start is logged and ends the call; otherwise Wait blocks until the stop token fires or
// the server ends, and its error is logged too.
void Route(std::stop_token stop, std::uint16_t port) {
  ServerOptions options;
  options.Port = port;
  HttpServer server(
      [router = NewRouter()](ResponseWriter& w, const Request& r) { router.ServeHTTP(w, r); },
      options);
  if (auto err = server.Start()) {
    util::Errorn(*err);
    return;
  }
  if (auto err = server.Wait(stop)) util::Errorn(*err);
}

void writeBadRequest(ResponseWriter& w, util::StatusCode errorCode, std::string_view message) {
  // The error carries no cause, only the code and the message.
  const util::Error err{errorCode, std::nullopt, std::string(message)};
  util::Errorf("Bad request: %s: %s", util::DescribeError(err), message);
  w.Write(util::ToJSON(err));
}

void writeInternalServerError(ResponseWriter& w, const util::Error& err) {
  util::Errorf("Internal server error: %s", util::DescribeError(err));
  w.Write(util::ToJSON(err));
}

// Sent as a command-execution error through the internal server error path.
void writeNotImplemented(ResponseWriter& w) {
  writeInternalServerError(
      w, util::MakeError(util::StatusExecutingCommandError, util::Fail("not implemented")));
}

void pingHandler(ResponseWriter& w, const Request&) {
  // Every ping also proves that the agent can still run shell commands.
  const auto [result, err] = util::RunCommand("echo \"OK\"");
  if (err || !result) {
    w.Write("Failed");
    return;
  }
  // A result that does not start with OK leaves the body empty.
  if (result->Result.starts_with("OK")) w.Write("OK");
}

void notifyHandler(ResponseWriter&, const Request& r) { (void)r.Query(); }

void versionTimeHandler(ResponseWriter& w, const Request&, const std::string& versionFile) {
  auto version = util::GetVersion(versionFile);
  // A failed read is logged and its error is written as JSON instead of the version.
  if (!version) {
    writeInternalServerError(w, version.error());
    return;
  }
  w.Write(*version);
}

}  // namespace trellick::remote
