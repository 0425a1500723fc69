#include "api/listener.h"

#include <algorithm>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/strand.hpp>
#include <cctype>
#include <cerrno>
#include <utility>

#include "api/session.h"
#include "base/log.h"

namespace trellick::api {

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// The accept loop's pauses after a failure (descriptors or memory running out), doubling up to the
// longest.
constexpr auto kFirstAcceptPause = std::chrono::milliseconds(5);
constexpr auto kLongestAcceptPause = std::chrono::seconds(1);

// The text of a system error the way the system's own messages read: "address already in use".
std::string errorText(const boost::beast::error_code& ec) {
  std::string text = ec.message();
  if (!text.empty()) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

// Failures of accept that no pause mends: the listening socket itself is broken.
bool fatalAcceptError(const boost::beast::error_code& ec) {
  if (ec.category() != net::error::get_system_category()) return false;
  switch (ec.value()) {
    case EBADF:
    case EINVAL:
    case ENOTSOCK:
    case EFAULT:
      return true;
    default:
      return false;
  }
}

}  // namespace

Listener::Listener(net::io_context& ioc, std::shared_ptr<const ServerState> state)
    : ioc_(ioc),
      state_(std::move(state)),
      acceptor_(ioc),
      pause_(ioc),
      retry_(ioc),
      nextPause_(kFirstAcceptPause) {}

base::MaybeFailure Listener::Listen() {
  const ServerOptions& options = state_->options;
  const std::string what = "listen tcp " + options.Address + ":" + std::to_string(options.Port);
  ErrorCode ec;
  // A socket left open by an attempt that failed goes first.
  ErrorCode ignored;
  acceptor_.close(ignored);
  if (!options.Address.empty()) {
    const auto address = net::ip::make_address(options.Address, ec);
    if (ec) return base::Fail(what + ": invalid address");
    const tcp::endpoint endpoint(address, options.Port);
    acceptor_.open(endpoint.protocol(), ec);
    if (ec) return base::Fail(what + ": socket: " + errorText(ec));
    return bindAndListen(endpoint, what);
  }
  // One socket for IPv6 and IPv4 (mapped addresses); IPv4 alone where the host has no IPv6.
  acceptor_.open(tcp::v6(), ec);
  if (!ec) {
    acceptor_.set_option(net::ip::v6_only(false), ec);
    if (ec) acceptor_.close(ignored);
  }
  tcp::endpoint endpoint(net::ip::address_v6::any(), options.Port);
  if (ec) {
    ec.clear();
    acceptor_.open(tcp::v4(), ec);
    endpoint = tcp::endpoint(net::ip::address_v4::any(), options.Port);
    if (ec) return base::Fail(what + ": socket: " + errorText(ec));
  }
  return bindAndListen(endpoint, what);
}

base::MaybeFailure Listener::bindAndListen(const tcp::endpoint& endpoint, const std::string& what) {
  ErrorCode ec;
  // A restarted agent can listen again while connections of the previous one linger.
  acceptor_.set_option(net::socket_base::reuse_address(true), ec);
  acceptor_.bind(endpoint, ec);
  if (ec) return base::Fail(what + ": bind: " + errorText(ec));
  acceptor_.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return base::Fail(what + ": listen: " + errorText(ec));
  port_.store(acceptor_.local_endpoint(ec).port());
  return std::nullopt;
}

void Listener::Run() { accept(); }

void Listener::ListenLater(std::function<void()> listening) {
  retry_.expires_after(std::max<std::chrono::milliseconds>(state_->options.ListenRetry,
                                                           std::chrono::milliseconds(10)));
  retry_.async_wait(
      [self = shared_from_this(), listening = std::move(listening)](ErrorCode ec) mutable {
        if (ec) return;  // the server is stopping
        if (self->Listen()) {
          self->ListenLater(std::move(listening));
          return;
        }
        self->accept();
        if (listening) listening();
      });
}

void Listener::accept() {
  // Each connection gets a strand of its own.
  acceptor_.async_accept(net::make_strand(ioc_),
                         [self = shared_from_this()](ErrorCode ec, ConnectionSocket socket) {
                           self->onAccept(ec, std::move(socket));
                         });
}

void Listener::onAccept(ErrorCode ec, ConnectionSocket socket) {
  if (ec == net::error::operation_aborted) return;
  if (ec) {
    if (fatalAcceptError(ec)) {
      return fail(base::Fail("accept tcp :" + std::to_string(Port()) + ": " + errorText(ec)));
    }
    // Out of descriptors or memory for now: pause rather than spin, and try again.
    base::Errorf("http: Accept error: %s; retrying in %s", errorText(ec),
                 std::to_string(nextPause_.count()) + "ms");
    pause_.expires_after(nextPause_);
    nextPause_ = std::min<std::chrono::milliseconds>(nextPause_ * 2, kLongestAcceptPause);
    pause_.async_wait([self = shared_from_this()](ErrorCode wec) {
      if (!wec) self->accept();
    });
    return;
  }
  nextPause_ = kFirstAcceptPause;
  ErrorCode ignored;
  // Beyond the connections the server keeps, a new one is closed at once: each holds a descriptor
  // and memory, and may hold a request.
  const std::size_t open = state_->connections->load();
  if (open >= state_->options.MaxConnections) {
    if (!refusing_) {
      base::Errorf("http: %d connections open, closing new ones until some end", open);
      refusing_ = true;
    }
    socket.close(ignored);
    accept();
    return;
  }
  refusing_ = false;
  socket.set_option(tcp::no_delay(true), ignored);
  std::make_shared<Session>(std::move(socket), state_)->Start();
  accept();
}

void Listener::fail(base::Failure failure) {
  std::lock_guard lock(m_);
  failure_ = std::move(failure);
  failed_.notify_all();
}

base::MaybeFailure Listener::Wait(std::stop_token stop) {
  std::unique_lock lock(m_);
  failed_.wait(lock, stop, [this] { return failure_.has_value(); });
  return failure_;
}

void Listener::Close() {
  ErrorCode ignored;
  acceptor_.close(ignored);
  pause_.cancel();
  retry_.cancel();
}

}  // namespace trellick::api
