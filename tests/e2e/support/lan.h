// Talking to the appliance from the LAN side (or acting inside the appliance's network) without
// leaving the test process: a worker thread joins a network namespace, and sockets opened there
// stay in it when used from any other thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/unique_fd.h"

namespace trellick::e2e {

using base::UniqueFd;

// Runs `work` on a thread that has joined the network namespace at `nsPath` (/run/netns/NAME) and
// waits for it. Returns the error text, empty on success (joining failed, or `work` threw).
std::string InNetworkNamespace(const std::string& nsPath, const std::function<void()>& work);

struct HttpResponse {
  long status = 0;      // 0 when no answer came
  std::string headers;  // the status line and header lines as received
  std::string body;
  std::string error;  // the transport failure, empty when an answer came

  // The value of a header (case-insensitive name), or nothing.
  std::optional<std::string> Header(const std::string& name) const;
};

// One HTTP request with libcurl from inside the network namespace `nsPath`.
HttpResponse HttpRequest(const std::string& nsPath, const std::string& method,
                         const std::string& url, const std::string& body = {},
                         std::chrono::seconds timeout = std::chrono::seconds(30));

struct Datagram {
  std::vector<std::uint8_t> bytes;
  std::string fromAddress;
  std::uint16_t fromPort = 0;
};

// A UDP socket opened inside a network namespace; bound to `bindAddress`:`port` (port 0: any),
// with broadcast permitted and address reuse set, so that it also receives broadcasts.
class UdpSocket {
 public:
  static UdpSocket Open(const std::string& nsPath, std::uint16_t port = 0,
                        const std::string& bindAddress = "0.0.0.0");

  bool valid() const { return fd_.valid(); }
  // Why the socket could not be opened.
  const std::string& error() const { return error_; }
  std::uint16_t port() const;

  bool SendTo(const std::string& address, std::uint16_t port,
              const std::vector<std::uint8_t>& bytes);
  // The next datagram, or nothing when none came within `timeout`.
  std::optional<Datagram> Receive(std::chrono::milliseconds timeout);

 private:
  UniqueFd fd_;
  std::string error_;
};

// A listening TCP socket inside a network namespace.
class TcpListener {
 public:
  static TcpListener Open(const std::string& nsPath, const std::string& address,
                          std::uint16_t port);

  bool valid() const { return fd_.valid(); }
  const std::string& error() const { return error_; }

  // The next connection, or an invalid descriptor when none came within `timeout`.
  UniqueFd Accept(std::chrono::milliseconds timeout);

 private:
  UniqueFd fd_;
  std::string error_;
};

}  // namespace trellick::e2e
