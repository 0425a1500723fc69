/*
 * Opens the responder's IPv4 UDP socket, waits on it, sends from it and reads one datagram from
 * it. Open validates the port, resolves the host, sets address and port reuse, then binds.
 * WaitForDatagram only reports that the socket is ready; the receive itself and any socket error
 * come from readFromUDP, so a caller waits first and then reads. Answers sent with SendTo leave
 * from the same bound socket that readFromUDP reads.
 */
#include "discovery/udp_listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace trellick::discovery {

namespace {

// errno is read when this runs, so it must be called straight after the failing system call,
// before anything else can overwrite errno.
base::Failure errnoFailure(std::string_view what) {
  return base::Fail(std::string(what) + ": " + std::strerror(errno));
}

// Three cases in order: the empty text binds every address, dotted text is parsed without a
// lookup, and only then is the name looked up.
base::Result<in_addr> resolveIPv4(const std::string& host) {
  in_addr a{};
  if (host.empty()) {
    a.s_addr = htonl(INADDR_ANY);
    return a;
  }
  if (::inet_pton(AF_INET, host.c_str(), &a) == 1) return a;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0 || list == nullptr) {
    return base::Fail("lookup " + host + ": " + ::gai_strerror(rc));
  }
  // The hints limit results to AF_INET, so the first entry's address is a sockaddr_in; any further
  // entries are ignored.
  a = reinterpret_cast<const sockaddr_in*>(list->ai_addr)->sin_addr;
  ::freeaddrinfo(list);
  return a;
}

}  // namespace

base::Result<UdpListener> UdpListener::Open(const std::string& host, std::int64_t port) {
  // The range is checked before the cast below, so an out-of-range port is refused rather than
  // wrapped: 70000 would otherwise bind port 4464.
  if (port < 0 || port > std::numeric_limits<std::uint16_t>::max()) {
    return base::Fail("invalid port " + std::to_string(port));
  }
  auto address = resolveIPv4(host);
  if (!address) return address.error();
  UdpListener l;
  l.fd_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!l.fd_.valid()) return errnoFailure("socket");
  const int on = 1;
  if (::setsockopt(l.fd_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::setsockopt(l.fd_.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
    return errnoFailure("setsockopt");
  }
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<std::uint16_t>(port));
  at.sin_addr = *address;
  if (::bind(l.fd_.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
    return errnoFailure("bind");
  }
  return l;
}

UdpListener::Wake UdpListener::WaitForDatagram(
    const std::stop_token& stop,
    std::optional<std::chrono::steady_clock::time_point> deadline) const {
  // A stop request writes to an event descriptor that the wait watches beside the socket.
  base::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  // Without the event descriptor no stop can cut a wait short, so the socket is reported ready and
  // the wait is left to the read.
  if (!wake.valid()) return stop.stop_requested() ? Wake::Stopped : Wake::Datagram;
  // Declared after `wake`, so it is destroyed first and the callback can never write to a closed
  // descriptor; a stop requested before this line runs the callback at once, and the poll then
  // returns immediately.
  std::stop_callback onStop(stop, [fd = wake.get()] {
    const std::uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  });
  pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
  for (;;) {
    if (stop.stop_requested()) return Wake::Stopped;
    int timeout = -1;
    if (deadline) {
      const auto left = *deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return Wake::Deadline;
      // Rounded up, so that the wait never ends before the deadline.
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      // A deadline 1.2 ms away gives a 2 ms timeout; one further away than an int of milliseconds
      // is clamped and the loop waits again.
      timeout = static_cast<int>(std::min<std::int64_t>(ms, std::numeric_limits<int>::max()));
    }
    const int n = ::poll(fds, 2, timeout);
    // An interrupted poll recomputes the time left before waiting again.
    if (n < 0 && errno == EINTR) continue;
    if (stop.stop_requested()) return Wake::Stopped;
    // With no event and a deadline, the time left is now zero or less, so the check at the top
    // returns Deadline.
    if (n == 0) continue;  // the deadline, checked at the top
    // Errors are left to the read, which reports them.
    return Wake::Datagram;
  }
}

base::MaybeFailure UdpListener::SendTo(const UdpAddress& to,
                                       std::span<const std::uint8_t> message) const {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port is held in host order and converted; the address bytes are already in network order
  // and are copied as they are.
  addr.sin_port = htons(to.port);
  std::memcpy(&addr.sin_addr, to.ip.data(), 4);
  const ssize_t n = ::sendto(fd_.get(), message.data(), message.size(), 0,
                             reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  if (n < 0) return errnoFailure("write");
  return std::nullopt;
}

UdpRead readFromUDP(const UdpListener& conn, std::span<std::uint8_t> buffer) {
  UdpRead r;
  sockaddr_in from{};
  socklen_t len = sizeof from;
  // A longer datagram is cut to the buffer; the rest of it is dropped by the kernel.
  const ssize_t n = ::recvfrom(conn.fd(), buffer.data(), buffer.size(), 0,
                               reinterpret_cast<sockaddr*>(&from), &len);
  // On failure the length stays 0 and the sender is left empty.
  if (n < 0) {
    r.err = base::Fail(std::string("read: ") + std::strerror(errno));
    return r;
  }
  r.n = static_cast<std::size_t>(n);
  std::memcpy(r.remote.ip.data(), &from.sin_addr, 4);
  r.remote.port = ntohs(from.sin_port);
  return r;
}

}  // namespace trellick::discovery
