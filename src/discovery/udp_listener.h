// The responder's listening socket: UDP over IPv4 with address and port reuse set before binding,
// and a wait for the next datagram that a stop request cuts short.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string>

#include "base/result.h"
#include "base/unique_fd.h"
#include "discovery/wire_format.h"

namespace trellick::discovery {

class UdpListener {
 public:
  // Binds to `host` (dotted IPv4 or a name of the host; empty: every IPv4 address) and `port`.
  static base::Result<UdpListener> Open(const std::string& host, std::int64_t port);

  enum class Wake { Datagram, Deadline, Stopped };
  // Waits until a datagram can be read, a stop is requested or `deadline` (if any) has come.
  Wake WaitForDatagram(const std::stop_token& stop,
                       std::optional<std::chrono::steady_clock::time_point> deadline = {}) const;
  // Sends one datagram from the listening socket.
  base::MaybeFailure SendTo(const UdpAddress& to, std::span<const std::uint8_t> message) const;
  int fd() const { return fd_.get(); }

 private:
  base::UniqueFd fd_;
};

// What reading one datagram gave: its length (cut to the buffer), its sender, and a read failure
// ("read: " and the cause).
struct UdpRead {
  std::size_t n = 0;
  UdpAddress remote;
  base::MaybeFailure err;
};
UdpRead readFromUDP(const UdpListener& conn, std::span<std::uint8_t> buffer);

}  // namespace trellick::discovery
