// The HTTP/1.1 server under the API: the listener on every local address, the connections with
// keep-alive, and the hand-over of each request to its handler.
//
// The server is reachable by anyone on the appliance's network, so it protects itself: a request
// must arrive whole within a time limit once its first byte has come, an idle keep-alive connection
// is closed after a while, a body is bounded, and a malformed request is answered 400 and its
// connection closed. Handlers run on the event loop's thread, so a quick answer costs no hand-over
// between threads; when every loop thread has been held by a handler for a few milliseconds (a
// long host command), another thread takes up the loop, so no request waits behind a slow one.
//
// The pieces: listener.h (accepting), session.h (one connection), request_target.h (the path and
// query of a request), answers.h (the answers written), loop_threads.h (the threads).
#pragma once

#include <functional>
#include <memory>
#include <stop_token>

#include "api/http.h"
#include "api/server_options.h"
#include "base/result.h"

namespace boost::asio {
class io_context;
}

namespace trellick::api {

// Start() and Stop() are called by the server's owner; Port() and Wait() from any thread.
class HttpServer {
 public:
  // Every request runs on the event loop.
  HttpServer(Handler handler, ServerOptions options = {});
  // The dispatcher tells, per request, how it runs (see Dispatch).
  HttpServer(Dispatcher dispatch, ServerOptions options = {});
  // Stop().
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Opens the listener (IPv6 and IPv4 on one socket, or IPv4 alone on a host without IPv6) and
  // starts serving. The failure reads "listen tcp :8082: bind: address already in use".
  base::MaybeFailure Start();
  // As Start(), but a port that cannot be had now does not stop the server: its event loop runs
  // all the same (for work such as the service manager's keep-alives), and the listener is tried
  // again every ListenRetry of the options until it listens, when `listening` is called on the
  // event loop. Gives the first attempt's failure.
  base::MaybeFailure StartRetrying(std::function<void()> listening);
  // The port listened on (the one chosen when the options asked for 0).
  std::uint16_t Port() const;
  // The event loop the connections run on, for work that must stop when it does (the service
  // manager's watchdog keep-alives).
  boost::asio::io_context& EventLoop();
  // Blocks until `stop` is requested or the listener fails for good; gives that failure.
  base::MaybeFailure Wait(std::stop_token stop);
  // Stops accepting and serving, waits for the handlers that are running, closes every
  // connection. Idempotent.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Raises the process's soft limit of open descriptors to its hard limit: every connection holds
// one, and the usual soft limit of 1024 would run out long before memory does.
void RaiseOpenFileLimit();

}  // namespace trellick::api
