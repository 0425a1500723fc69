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

void Router::Handle(std::string path, Handler handler) {
  routes_.insert_or_assign(std::move(path), std::move(handler));
}

void Router::ServeHTTP(ResponseWriter& w, const Request& r) const {
  const std::string rooted = r.Path.starts_with('/') ? r.Path : "/" + r.Path;
  if (const std::string clean = CleanPath(rooted); clean != r.Path) {
    std::string location = EscapePath(clean);
    if (!r.RawQuery.empty()) location += "?" + r.RawQuery;
    w.SetHeader("Location", std::move(location));
    w.WriteHeader(301);
    return;
  }
  if (const auto it = routes_.find(r.Path); it != routes_.end()) {
    it->second(w, r);
    return;
  }
  NotFound(w);
}

}  // namespace trellick::api
