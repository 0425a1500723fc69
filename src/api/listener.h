// The HTTP server's listener: opens the listening socket and accepts connections, each handed to a
// session of its own, up to the most connections the server keeps open (beyond them a new one is
// closed at once). When accepting fails for a while (descriptors or memory running out) it
// pauses, doubling the pause up to a second, rather than spin; a failure that cannot pass (the
// socket itself broken) ends it, and Wait() gives that failure.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "api/server_state.h"
#include "api/session.h"
#include "base/result.h"

namespace trellick::api {

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(boost::asio::io_context& ioc, std::shared_ptr<const ServerState> state);

  // Opens the socket on the options' address and port (IPv6 and IPv4 on one socket for every
  // address, or IPv4 alone on a host without IPv6). The failure reads
  // "listen tcp :8082: bind: address already in use".
  base::MaybeFailure Listen();
  // After Listen() failed: tries it again every ListenRetry of the options on the event loop,
  // silently, until it succeeds; then accepts connections and calls `listening` on the loop.
  void ListenLater(std::function<void()> listening);
  // The port listened on, once Listen() succeeded.
  std::uint16_t Port() const { return port_.load(); }
  // Starts accepting connections on the event loop.
  void Run();
  // Blocks until `stop` is requested or accepting has failed for good; gives that failure.
  base::MaybeFailure Wait(std::stop_token stop);
  // Closes the socket. Only once no thread runs the event loop any more.
  void Close();

 private:
  using ErrorCode = boost::beast::error_code;

  base::MaybeFailure bindAndListen(const boost::asio::ip::tcp::endpoint& endpoint,
                                   const std::string& what);
  void accept();
  void onAccept(ErrorCode ec, ConnectionSocket socket);
  void fail(base::Failure failure);

  boost::asio::io_context& ioc_;
  const std::shared_ptr<const ServerState> state_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer pause_;
  boost::asio::steady_timer retry_;
  std::chrono::milliseconds nextPause_;
  // New connections are being closed for want of room (logged once each time it begins).
  bool refusing_ = false;
  std::atomic<std::uint16_t> port_{0};

  std::mutex m_;
  std::condition_variable_any failed_;
  base::MaybeFailure failure_;
};

}  // namespace trellick::api
