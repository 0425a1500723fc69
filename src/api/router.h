// The API's router: exact paths, every method reaching the handler, which decides.
//
// A path with no route answers 404 "404 page not found"; a path that is not in clean form (doubled
// slashes, "." or ".." segments) is redirected with 301 to its clean form, query kept; a trailing
// slash is part of the path ("/api/ping/" is not "/api/ping").
#pragma once

#include <string>
#include <unordered_map>

#include "api/http.h"

namespace trellick::api {

class Router {
 public:
  // Registers the handler of one exact path, replacing an earlier one.
  void Handle(std::string path, Handler handler);
  void ServeHTTP(ResponseWriter& w, const Request& r) const;

 private:
  std::unordered_map<std::string, Handler> routes_;
};

// Answers 404 with "404 page not found" and a line feed.
void NotFound(ResponseWriter& w);

}  // namespace trellick::api
