// The API's route table and handlers, and the two answer functions every handler reports failures
// with. Every answer has status 200, failures told in the body by the error JSON, unless a handler
// says otherwise.
#pragma once

#include <string>
#include <string_view>

#include "api/http.h"
#include "api/router.h"
#include "base/error.h"
#include "config/applications.h"

namespace trellick::api {

// Host files the handlers read; tests point them elsewhere.
struct RouterSettings {
  std::string VersionFile = config::kVersionFile;
};

// The router with every route of the API.
Router NewRouter(const RouterSettings& settings = {});

// Logs "Bad request: %s: %s" (the description of an Error of `errorCode` and `message`, then the
// message) and writes that Error's JSON.
void writeBadRequest(ResponseWriter& w, base::StatusCode errorCode, std::string_view message);
// Logs "Internal server error: %s" with the error's description and writes its JSON.
void writeInternalServerError(ResponseWriter& w, const base::Error& err);

// /api/ping: "OK" while the agent can run shell commands, "Failed" when it cannot.
void pingHandler(ResponseWriter& w, const Request& r);
// /api/notify: an empty answer.
void notifyHandler(ResponseWriter& w, const Request& r);
// /api/version: the version file's bytes, or error 801.
void versionTimeHandler(ResponseWriter& w, const Request& r, const std::string& versionFile);

// Time settings, catalog and clock (settings_handlers.cpp).
void configHandler(ResponseWriter& w, const Request& r);
void syncStatusHandler(ResponseWriter& w, const Request& r);
void configCatalogHandler(ResponseWriter& w, const Request& r);
void dateTimeHandler(ResponseWriter& w, const Request& r);
void synchronizeTimeHandler(ResponseWriter& w, const Request& r);
// Addressing (network_endpoints.cpp) and swap (swap_endpoint.cpp).
void ipHandler(ResponseWriter& w, const Request& r);
void swapHandler(ResponseWriter& w, const Request& r);

// The answer of a route whose handler is not in place yet: error 701 "not implemented".
void writeNotImplemented(ResponseWriter& w);

}  // namespace trellick::api
