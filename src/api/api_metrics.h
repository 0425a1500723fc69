// What the API counts of itself (requests by route and status class, changes of the host by
// endpoint and result), and GET /metrics, the answer to a Prometheus scrape.
#pragma once

#include <string_view>

#include "api/http.h"

namespace trellick::api {

inline constexpr const char* kMetricsPath = "/metrics";
// The exposition format's media type (text format 0.0.4).
inline constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// The route label of a request path: the path itself when the API serves it, else "other", so
// that the label values stay few whatever paths clients ask for.
std::string_view RouteLabel(std::string_view path);
// "1xx" to "5xx"; a status outside 100 to 599 is answered as 500, and so counts as "5xx".
std::string_view StatusClass(int status);
// What the answer of a change of the host tells: "failed" for a status other than 2xx, an error
// JSON with an error_code other than 0, or the swap endpoint's "status" "Failed"; else "ok".
std::string_view ChangeResult(const ResponseWriter& answer);

// The dispatch of a request with its counting: the answer by route and status class, and for a
// change of the host its result, or "busy" when the queue refused it. A read that runs host
// commands is counted as its answer is handed over (`answered`).
Dispatch Counted(Dispatch plan);
// Counts an answer of the server itself (a request it could not read: 400, 413, 431, 501) under
// the route "other".
void CountServerAnswer(unsigned status);
// Makes the series of every change endpoint and result exist from the start, at 0.
void EnsureHostChangeSeries();

// /metrics: the exposition on GET and HEAD; other methods 405.
void metricsHandler(ResponseWriter& w, const Request& r);

}  // namespace trellick::api
