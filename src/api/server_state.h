// What every connection of the HTTP server needs of it: the handler, the limits, and the loop
// threads that mark a running handler. It is shared, immutable, by the server and each of its
// sessions, so that a session still queued on the event loop keeps alive what it refers to.
#pragma once

#include <memory>

#include "api/http.h"
#include "api/loop_threads.h"
#include "api/server_options.h"

namespace trellick::api {

struct ServerState {
  Handler handler;
  ServerOptions options;
  // Not const: a handler marks itself running on them.
  std::shared_ptr<LoopThreads> loops;
};

}  // namespace trellick::api
