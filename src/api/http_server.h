// The HTTP/1.1 server under the API: the listener on every local address, the connections with
// keep-alive, and the hand-over of each request to a handler thread.
//
// The server is reachable by anyone on the appliance's network, so it protects itself: a request
// must arrive whole within a time limit once its first byte has come, an idle keep-alive connection
// is closed after a while, a body is bounded, and a malformed request is answered 400 and its
// connection closed. Handlers run on the event loop's thread, so a quick answer costs no hand-over
// between threads; when every loop thread has been held by a handler for a few milliseconds (a
// long host command), another thread takes up the loop, so no request waits behind a slow one.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>

#include "api/http.h"
#include "base/result.h"

namespace trellick::api {

inline constexpr std::uint16_t kPort = 8082;

struct ServerOptions {
  // The local address listened on; empty means every address (IPv6 and IPv4 on one socket).
  std::string Address;
  // TCP port; 0 takes a free port (tests).
  std::uint16_t Port = kPort;
  // A keep-alive connection may wait this long for its next request.
  std::chrono::milliseconds IdleTimeout{std::chrono::seconds(120)};
  // From a request's first byte until it has been read whole, header and body.
  std::chrono::milliseconds ReadTimeout{std::chrono::seconds(30)};
  // For writing one answer to a client that does not read it.
  std::chrono::milliseconds WriteTimeout{std::chrono::seconds(30)};
  // Largest request body; beyond it the answer is 413. The settings exchanged are a few kilobytes.
  std::size_t BodyLimit = 1024 * 1024;
  // Largest request header; beyond it the answer is 431.
  std::uint32_t HeaderLimit = 64 * 1024;
  // Threads that run the connections and their handlers while no handler blocks.
  std::size_t Threads = 1;
  // When every thread has been inside a handler this long, another thread is added.
  std::chrono::milliseconds Stall{5};
  // Most threads; beyond them, work waits for a handler to end. Each may be running a command.
  std::size_t MaxThreads = 256;
  // A thread added for blocked handlers ends after this long without work.
  std::chrono::milliseconds Linger{std::chrono::seconds(30)};
};

class HttpServer {
 public:
  HttpServer(Handler handler, ServerOptions options = {});
  // Stop().
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Opens the listener (IPv6 and IPv4 on one socket, or IPv4 alone on a host without IPv6) and
  // starts serving. The failure reads "listen tcp :8082: bind: address already in use".
  base::MaybeFailure Start();
  // The port listened on (the one chosen when the options asked for 0).
  std::uint16_t Port() const;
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
