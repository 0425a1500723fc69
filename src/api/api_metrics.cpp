/*
 * Counts API traffic into the agent's shared metrics families. Counted wraps a route's handlers so
 * that every answer adds one to the request family under its route label and status class; for a
 * host change it also adds one to the change family with the result read from the answer's status
 * and JSON. Fixing route labels to kRoutes plus kOther keeps the number of series bounded.
 */
#include "api/api_metrics.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/agent_metrics.h"
#include "base/json.h"

namespace trellick::api {

namespace {

// Every path the API serves.
constexpr std::array<std::string_view, 11> kRoutes = {
    "/api/config",  "/api/ntp-status", "/api/config/catalog", "/api/datetime",
    "/api/ip",      "/api/ping",       "/api/notify",         "/api/synchronize-time",
    "/api/version", "/api/set-swap",   kMetricsPath};
// The paths of the changes of the host.
constexpr std::array<std::string_view, 4> kChangeRoutes = {"/api/config", "/api/datetime",
                                                           "/api/ip", "/api/set-swap"};

base::metrics::Family& requestCounts() { return base::metrics::Agent().apiRequests; }
base::metrics::Family& changeCounts() { return base::metrics::Agent().hostChanges; }

void countAnswer(const Request& r, const ResponseWriter& w) {
  requestCounts().Add({RouteLabel(r.Path), StatusClass(w.Status())});
}

}  // namespace

// Exact match only: "/api/ping" is its own label, while "/api/ping/" or "/api/pingx" count as
// kOther.
std::string_view RouteLabel(std::string_view path) {
  const auto it = std::find(kRoutes.begin(), kRoutes.end(), path);
  return it == kRoutes.end() ? base::metrics::kOther : *it;
}

std::string_view StatusClass(int status) {
  static constexpr std::array<std::string_view, 5> kClasses = {"1xx", "2xx", "3xx", "4xx", "5xx"};
  // 404 maps to index 404/100 - 1 = 3, "4xx"; 42 and 600 both land in "5xx".
  if (status < 100 || status > 599) return kClasses[4];
  return kClasses[static_cast<std::size_t>(status / 100 - 1)];
}

std::string_view ChangeResult(const ResponseWriter& answer) {
  // A 2xx whose body is not a JSON object counts as "ok".
  if (answer.Status() < 200 || answer.Status() > 299) return "failed";
  const auto body = base::json::Parse(answer.Body());
  if (!body || !body->is_object()) return "ok";
  const auto code = body->find("error_code");
  // Only a numeric zero passes: {"error_code":0} is "ok", while {"error_code":"0"} or
  // {"error_code":null} is "failed".
  if (code != body->end() && !(code->is_number() && code->get<double>() == 0)) return "failed";
  const auto status = body->find("status");
  if (status != body->end() && status->is_string() && status->get<std::string>() == "Failed") {
    return "failed";
  }
  return "ok";
}

// Returns one of three shapes: a read that shares runs, a plain route, or a host change with a
// busy answer.
Dispatch Counted(Dispatch plan) {
  if (plan.whenReadBusy) {
    // Identical reads may share one run of the handler: each read's answer is counted as it is
    // handed over.
    return {std::move(plan.handler), {},
            [busy = std::move(plan.whenReadBusy)](ResponseWriter& w, const Request& r) {
              busy(w, r);
              countAnswer(r, w);
            },
            countAnswer};
  }
  if (!plan.whenBusy) {
    // A plain route: only the request family is counted.
    return {[handler = std::move(plan.handler)](ResponseWriter& w, const Request& r) {
              handler(w, r);
              countAnswer(r, w);
            },
            {}};
  }
  // Both a change that ran and one the full queue refused reach the change family; a refused one
  // is labelled "busy" whatever its answer says.
  return {[handler = std::move(plan.handler)](ResponseWriter& w, const Request& r) {
            handler(w, r);
            countAnswer(r, w);
            changeCounts().Add({RouteLabel(r.Path), ChangeResult(w)});
          },
          [busy = std::move(plan.whenBusy)](ResponseWriter& w, const Request& r) {
            busy(w, r);
            countAnswer(r, w);
            changeCounts().Add({RouteLabel(r.Path), "busy"});
          }};
}

// Example: 413 is counted as ("other", "4xx").
void CountServerAnswer(unsigned status) {
  requestCounts().Add({base::metrics::kOther, StatusClass(static_cast<int>(status))});
}

void EnsureHostChangeSeries() {
  for (const std::string_view endpoint : kChangeRoutes) {
    for (const std::string_view result : {"ok", "failed", "busy"}) {
      changeCounts().Ensure({endpoint, result});
    }
  }
}

void metricsHandler(ResponseWriter& w, const Request& r) {
  if (r.Method != "GET" && r.Method != "HEAD") {
    w.SetHeader("Allow", "GET, HEAD");
    w.WriteHeader(405);
    w.Write("405 method not allowed\n");
    return;
  }
  // HEAD gets the same body; HandlerAnswer later strips it and keeps its length.
  w.SetHeader("Content-Type", kMetricsContentType);
  w.Write(base::metrics::Exposition());
}

}  // namespace trellick::api
