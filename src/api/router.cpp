/*
 * Keeps exact-path routes and turns each request into a Dispatch. Resolve checks, in order, the
 * clean form (301), the route (404), reads, host changes through GET while these are refused, and
 * the cross-site guard. ServeHTTP runs the chosen handler at once.
 */
#include "api/router.h"

#include <utility>

#include "api/request_target.h"

namespace trellick::api {

void NotFound(ResponseWriter& w) {
  w.SetHeader("Content-Type", kDefaultContentType);
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.WriteHeader(404);
  w.Write("404 page not found\n");
}

void Router::Handle(std::string path, Handler handler, std::optional<HostChange> change,
                    std::optional<CommandRead> read) {
  routes_.insert_or_assign(std::move(path),
                           Route{std::move(handler), std::move(change), std::move(read)});
}

void Router::GuardChanges(std::function<bool(const Request&)> admits, Handler refused) {
  admits_ = std::move(admits);
  refused_ = std::move(refused);
}

void Router::RefuseChangesByGet(std::function<bool()> refuses, Handler refused) {
  refusesChangesByGet_ = std::move(refuses);
  refusedByGet_ = std::move(refused);
}

Dispatch Router::Resolve(const Request& r) const {
  const std::string rooted = r.Path.starts_with('/') ? r.Path : "/" + r.Path;
  // The clean form is compared with the unrooted path, so "a/b" redirects to "/a/b" and "" to "/".
  // The Location is escaped because Path is decoded, and the raw query is appended unchanged.
  if (std::string clean = CleanPath(rooted); clean != r.Path) {
    return {[location = EscapePath(clean)](ResponseWriter& w, const Request& req) {
              std::string target = location;
              if (!req.RawQuery.empty()) target += "?" + req.RawQuery;
              w.SetHeader("Location", std::move(target));
              w.WriteHeader(301);
            },
            {}};
  }
  const auto it = routes_.find(r.Path);
  if (it == routes_.end()) return {[](ResponseWriter& w, const Request&) { NotFound(w); }, {}};
  const Route& route = it->second;
  if (!route.change || !route.change->applies(r)) {
    // The third field marks a command read, which gets the read's busy answer.
    if (route.read && route.read->applies(r)) return {route.handler, {}, route.read->whenBusy};
    return {route.handler, {}};
  }
  if ((r.Method == "GET" || r.Method == "HEAD") && refusesChangesByGet_ &&
      refusesChangesByGet_()) {
    // POST changes on every such path; GET still reads on those where it is no change.
    Request get;
    get.Method = "GET";
    // This probes with a bare GET. On "/api/ip", where GET is no change, HEAD is told "GET, POST";
    // where every method changes, "POST".
    std::string allow = route.change->applies(get) ? "POST" : "GET, POST";
    return {[allow = std::move(allow), refused = refusedByGet_](ResponseWriter& w,
                                                                 const Request& req) {
              w.SetHeader("Allow", allow);
              refused(w, req);
            },
            {}};
  }
  // With no guard set, every change is admitted. The whenBusy field is what marks the request as a
  // host change.
  if (admits_ && !admits_(r)) return {refused_, {}};
  return {route.handler, route.change->whenBusy};
}

void Router::ServeHTTP(ResponseWriter& w, const Request& r) const { Resolve(r).handler(w, r); }

}  // namespace trellick::api
