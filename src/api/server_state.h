// What every connection of the HTTP server needs of it: the dispatcher, the limits, the loop
// threads that mark a running handler, and the queue of host changes. It is shared, immutable, by
// the server and each of its sessions, so that a session still queued on the event loop keeps alive
// what it refers to.
#pragma once

#include <memory>

#include "api/host_changes.h"
#include "api/http.h"
#include "api/loop_threads.h"
#include "api/server_options.h"

namespace trellick::api {

struct ServerState {
  Dispatcher dispatch;
  ServerOptions options;
  // Not const: a handler marks itself running on them.
  std::shared_ptr<LoopThreads> loops;
  // Not const: sessions queue their changes of the host on it.
  std::shared_ptr<HostChangeQueue> changes;
};

}  // namespace trellick::api
