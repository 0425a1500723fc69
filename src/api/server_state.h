// What every connection of the HTTP server needs of it: the dispatcher, the limits, the loop
// threads that mark a running handler, the queue of host changes, the turns of the reads that run
// host commands, and the count of open connections. It is shared, immutable, by
// the server and each of its sessions, so that a session still queued on the event loop keeps alive
// what it refers to.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

#include "api/command_reads.h"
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
  // Not const: sessions queue their reads that run host commands on it.
  std::shared_ptr<CommandReads> reads;
  // The open connections: each session counts itself for its whole life.
  std::shared_ptr<std::atomic<std::size_t>> connections;
};

}  // namespace trellick::api
