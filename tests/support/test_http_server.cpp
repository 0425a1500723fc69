#include "test_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace trellick::testing {

namespace {

// A socket bound to a loopback address (127.0.0.1 unless given) on a port the kernel picks.
int boundLoopbackSocket(std::uint16_t& port, const std::string& address = "127.0.0.1") {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1 ||
      (ntohl(addr.sin_addr.s_addr) >> 24) != 127) {
    ::close(fd);
    throw std::runtime_error("not a loopback address: " + address);
  }
  // Port 0 makes bind pick a free port, and getsockname below reads back which one it chose.
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const int err = errno;
    ::close(fd);
    throw std::runtime_error(std::string("bind: ") + std::strerror(err));
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

std::string statusText(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 302:
      return "Found";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

}  // namespace

TestHttpConnection::TestHttpConnection(int fd, const std::atomic<bool>& stopping,
                                       std::atomic<std::size_t>& requests,
                                       std::atomic<std::size_t>& written)
    : fd_(fd), stopping_(stopping), requests_(requests), written_(written) {}

std::string TestHttpConnection::ReadRequest() {
  char buf[4096];
  for (;;) {
    // Bytes after the blank line stay in pending_, where ReadBody or the next ReadRequest finds
    // them.
    if (const auto end = pending_.find("\r\n\r\n"); end != std::string::npos) {
      std::string head = pending_.substr(0, end + 4);
      pending_.erase(0, end + 4);
      ++requests_;
      return head;
    }
    // The flag is checked before each blocking recv. A recv that is already blocked is woken by
    // the destructor's shutdown instead.
    if (stopping_) return {};
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) {
      pending_.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return {};
    }
  }
}

std::string TestHttpConnection::ReadBody(std::size_t length) {
  char buf[4096];
  while (pending_.size() < length && !stopping_) {
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) {
      pending_.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  // substr clips to what arrived, so a closed peer or a stop yields a shorter body and leaves
  // pending_ empty.
  std::string body = pending_.substr(0, length);
  pending_.erase(0, body.size());
  return body;
}

bool TestHttpConnection::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    if (stopping_) return false;
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // Each partial send is counted as it happens, so BytesWritten grows during a long RepeatBody
    // stream.
    written_ += static_cast<std::size_t>(n);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void TestHttpConnection::WaitUntilClosed() {
  char buf[4096];
  while (!stopping_) {
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno != EINTR)) return;
  }
}

TestHttpServer::TestHttpServer(TestHttpHandler handler, const std::string& address)
    : handler_(std::move(handler)) {
  listenFd_ = boundLoopbackSocket(port_, address);
  if (::listen(listenFd_, 16) != 0) {
    const int err = errno;
    ::close(listenFd_);
    throw std::runtime_error(std::string("listen: ") + std::strerror(err));
  }
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
  if (wakeFd_ < 0) {
    const int err = errno;
    ::close(listenFd_);
    throw std::runtime_error(std::string("eventfd: ") + std::strerror(err));
  }
  acceptor_ = std::thread([this] { acceptLoop(); });
}

TestHttpServer::~TestHttpServer() {
  // Joining the acceptor before the shutdown pass means no connection can be added after that pass
  // has run.
  stopping_ = true;
  const std::uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
  acceptor_.join();
  {
    // Wakes every handler blocked on its connection.
    std::lock_guard lock(m_);
    for (const int fd : connections_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& w : workers_) w.join();
  for (const int fd : connections_) ::close(fd);
  ::close(wakeFd_);
  ::close(listenFd_);
}

void TestHttpServer::acceptLoop() {
  pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
  while (!stopping_) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The eventfd is written only by the destructor, so any event on it ends the loop.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(m_);
    connections_.push_back(fd);
    // Each connection gets its own thread, and a handler that blocks only delays the destructor's
    // join.
    workers_.emplace_back([this, fd] {
      TestHttpConnection conn(fd, stopping_, requests_, written_);
      handler_(conn);
      // The descriptor stays open (closed by the destructor) so that its number is never reused
      // while the destructor may still shut it down; the peer sees the end of the connection now.
      ::shutdown(fd, SHUT_RDWR);
    });
  }
}

TestHttpHandler Reply(int status, std::string body, std::string extraHeaders) {
  // The answer is built once, with Content-Length taken from the body and Connection: close placed
  // just before the blank line. It is then reused for every connection.
  std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + statusText(status) + "\r\n" +
                       "Content-Length: " + std::to_string(body.size()) + "\r\n" + extraHeaders +
                       "Connection: close\r\n\r\n" + body;
  return [answer = std::move(answer)](TestHttpConnection& conn) {
    // An empty head means the peer closed or the server is stopping, so nothing is written.
    if (conn.ReadRequest().empty()) return;
    conn.Write(answer);
    // This lets the client close first; returning at once would make the worker shut the socket
    // down right after the write.
    conn.WaitUntilClosed();
  };
}

TestHttpHandler ReplyRaw(std::string head, std::string body, Then then) {
  return [head = std::move(head), body = std::move(body), then](TestHttpConnection& conn) {
    if (conn.ReadRequest().empty()) return;
    if (!conn.Write(head) || !conn.Write(body)) return;
    switch (then) {
      case Then::Close:
        return;
      case Then::KeepOpen:
        conn.WaitUntilClosed();
        return;
      case Then::RepeatBody:
        // Write fails once the peer has gone or the server stops, which is the only way out of
        // this loop.
        while (conn.Write(body)) {
        }
        return;
    }
  };
}

TestHttpHandler Stall() {
  return [](TestHttpConnection& conn) {
    if (conn.ReadRequest().empty()) return;
    conn.WaitUntilClosed();
  };
}

TestHttpHandler CloseWithoutAnswer() {
  return [](TestHttpConnection& conn) { (void)conn.ReadRequest(); };
}

// The socket is bound but never listens, so the port stays taken and connections to it are
// refused.
RefusedPort::RefusedPort() { fd_ = boundLoopbackSocket(port_); }

RefusedPort::~RefusedPort() { ::close(fd_); }

}  // namespace trellick::testing
