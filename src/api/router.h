// The API's router: exact paths, every method reaching the handler, which decides.
//
// A path with no route answers 404 "404 page not found"; a path that is not in clean form (doubled
// slashes, "." or ".." segments) is redirected with 301 to its clean form, query kept; a trailing
// slash is part of the path ("/api/ping/" is not "/api/ping").
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <unordered_map>

#include "api/http.h"

namespace trellick::api {

// Which requests of a route change the host, and the answer when the queue of host changes is full.
struct HostChange {
  std::function<bool(const Request&)> applies;
  Handler whenBusy;
};

// Which requests of a route are reads that run host commands, and their answer when they cannot get
// a turn in time.
struct CommandRead {
  std::function<bool(const Request&)> applies;
  Handler whenBusy;
};

class Router {
 public:
  // Registers the handler of one exact path, replacing an earlier one; `change` marks the requests
  // of the path that change the host, `read` those that read the host through its commands.
  void Handle(std::string path, Handler handler, std::optional<HostChange> change = std::nullopt,
              std::optional<CommandRead> read = std::nullopt);
  // A check every change of the host passes before it is queued; a request it refuses is answered
  // at once by `refused` and changes nothing.
  void GuardChanges(std::function<bool(const Request&)> admits, Handler refused);
  // While `refuses` says so, a change of the host through GET or HEAD is answered at once by
  // `refused`, with an Allow header naming the methods the path takes; it changes nothing. This
  // comes before the check above.
  void RefuseChangesByGet(std::function<bool()> refuses, Handler refused);
  // How the request runs: its handler (or the redirect or 404), and whether it is a host change.
  Dispatch Resolve(const Request& r) const;
  // Resolves the request and runs it at once.
  void ServeHTTP(ResponseWriter& w, const Request& r) const;

 private:
  struct Route {
    Handler handler;
    std::optional<HostChange> change;
    std::optional<CommandRead> read;
  };
  std::unordered_map<std::string, Route> routes_;
  std::function<bool(const Request&)> admits_;
  Handler refused_;
  std::function<bool()> refusesChangesByGet_;
  Handler refusedByGet_;
};

// Answers 404 with "404 page not found" and a line feed.
void NotFound(ResponseWriter& w);

}  // namespace trellick::api
