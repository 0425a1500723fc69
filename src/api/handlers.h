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
// What a change refused for a full queue of host changes is told.
inline constexpr const char* kHostBusyMessage =
    "Busy: too many changes are waiting for the host, try again later";
// What a read that runs host commands is told when it found no turn in time.
inline constexpr const char* kReadBusyMessage =
    "Busy: too many reads are waiting for the host, try again later";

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
// Writes the empty error's JSON: error_code 0, the answer of a change that worked.
void writeSuccess(ResponseWriter& w);
// Writes an internal record (compact JSON) in the API form, or the conversion's error.
void writeAPIForm(ResponseWriter& w, std::string_view internal);

// /api/ping: "OK" while the agent can run shell commands, "Failed" when it cannot.
void pingHandler(ResponseWriter& w, const Request& r);
// /api/notify: an empty answer.
void notifyHandler(ResponseWriter& w, const Request& r);
// /api/version: the version file's bytes, or error 801.
void versionTimeHandler(ResponseWriter& w, const Request& r, const std::string& versionFile);

// Time settings and the catalog (settings_endpoints.cpp).
void configHandler(ResponseWriter& w, const Request& r);
void configCatalogHandler(ResponseWriter& w, const Request& r);
// The clock (clock_endpoints.cpp).
void dateTimeHandler(ResponseWriter& w, const Request& r);
void syncStatusHandler(ResponseWriter& w, const Request& r);
void synchronizeTimeHandler(ResponseWriter& w, const Request& r);
// Addressing (network_endpoints.cpp) and swap (swap_endpoint.cpp).
void ipHandler(ResponseWriter& w, const Request& r);
void swapHandler(ResponseWriter& w, const Request& r);
// The swap endpoint's answer while the queue of host changes is full.
void swapBusyHandler(ResponseWriter& w, const Request& r);

// The answer of a change refused because the queue of host changes is full: the error JSON with
// code 701 (the command could not be run) and a message that says to try again.
void writeHostBusy(ResponseWriter& w, const Request& r);
// The answer of a read that runs host commands and found no turn in time: the same error JSON with
// its own message; the ping's is "Failed", as when it cannot run its command.
void writeReadBusy(ResponseWriter& w, const Request& r);
void pingBusyHandler(ResponseWriter& w, const Request& r);
// Whether a change of the host may go ahead: a request a browser marks as coming from a web page
// (an Origin header, or Sec-Fetch-Site other than "none" or "same-origin") only when its origin is
// one of the configuration's allowedOrigins; one that names its page in Referer only when that
// page's origin is one of those or the appliance's own (any port of the address the request came
// to). Management tools send none of these headers.
bool admitsHostChange(const Request& r);
// The answer to a refused one: 403.
void writeCrossSiteRefused(ResponseWriter& w, const Request& r);
// The answer to a change through GET or HEAD while the configuration's hostChangesByGet is false:
// 405.
void writeChangeByGetRefused(ResponseWriter& w, const Request& r);

}  // namespace trellick::api
