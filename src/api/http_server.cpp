#include "api/http_server.h"

#include <sys/resource.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "api/listener.h"
#include "api/loop_threads.h"
#include "api/server_state.h"
#include "base/log.h"

namespace trellick::api {

struct HttpServer::Impl {
  // First, so that it goes last: destroying it destroys the sessions still queued on it.
  boost::asio::io_context ioc;
  std::shared_ptr<LoopThreads> loops;
  std::shared_ptr<HostChangeQueue> changes;
  std::shared_ptr<CommandReads> reads;
  std::shared_ptr<Listener> listener;
  // Start() and Stop() may come from different threads (Stop() from a destructor).
  std::atomic<bool> started{false};
  std::atomic<bool> stopped{false};

  Impl(Dispatcher dispatch, const ServerOptions& options)
      : loops(std::make_shared<LoopThreads>(
            ioc, LoopThreadsOptions{options.Threads, options.MaxThreads, options.Stall,
                                    options.Linger})),
        changes(std::make_shared<HostChangeQueue>(options.WaitingHostChanges)),
        // Each connection has at most one request in hand, so no more reads can wait than there
        // are connections.
        reads(std::make_shared<CommandReads>(options.CommandReads, options.MaxConnections)),
        listener(std::make_shared<Listener>(
            ioc, std::make_shared<const ServerState>(
                     ServerState{std::move(dispatch), options, loops, changes, reads,
                                 std::make_shared<std::atomic<std::size_t>>(0)}))) {}
};

HttpServer::HttpServer(Dispatcher dispatch, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(dispatch), options)) {}

HttpServer::HttpServer(Handler handler, ServerOptions options)
    : HttpServer(
          [handler = std::move(handler)](const Request&) {
            return Dispatch{handler, {}};
          },
          options) {}

HttpServer::~HttpServer() { Stop(); }

base::MaybeFailure HttpServer::Start() {
  if (impl_->started.exchange(true)) return base::Fail("http: server already started");
  if (auto err = impl_->listener->Listen()) {
    impl_->started.store(false);
    return err;
  }
  impl_->listener->Run();
  impl_->loops->Start();
  return std::nullopt;
}

base::MaybeFailure HttpServer::StartRetrying(std::function<void()> listening) {
  if (impl_->started.exchange(true)) return base::Fail("http: server already started");
  auto err = impl_->listener->Listen();
  if (err) {
    impl_->listener->ListenLater(std::move(listening));
  } else {
    impl_->listener->Run();
  }
  impl_->loops->Start();
  return err;
}

std::uint16_t HttpServer::Port() const { return impl_->listener->Port(); }

boost::asio::io_context& HttpServer::EventLoop() { return impl_->ioc; }

base::MaybeFailure HttpServer::Wait(std::stop_token stop) { return impl_->listener->Wait(stop); }

void HttpServer::Stop() {
  if (impl_->stopped.exchange(true)) return;
  // Handlers still running finish first; their answers are not written any more.
  impl_->loops->Stop();
  // The change that runs finishes; those still waiting are dropped with their connections.
  impl_->changes->Stop();
  // So do the reads.
  impl_->reads->Stop();
  impl_->listener->Close();
}

void RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    base::Errorf("Cannot raise the open-file limit: %s", std::string(std::strerror(errno)));
  }
}

}  // namespace trellick::api
