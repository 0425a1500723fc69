// A raw HTTP/1.1 client on loopback for the API's component tests: it sends bytes exactly as given
// (so tests can send malformed or partial requests) and reads answers framed by Content-Length.
// Every wait has a generous limit so that a fault shows as a failed expectation, not a hung test.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace trellick::testing {

inline constexpr std::chrono::milliseconds kAnswerWait{15000};

struct HttpAnswer {
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  bool Has(std::string_view name) const { return Find(name).has_value(); }
  std::string Header(std::string_view name) const { return Find(name).value_or(""); }
  std::optional<std::string> Find(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k.size() == name.size() &&
          std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) ==
                   std::tolower(static_cast<unsigned char>(b));
          })) {
        return v;
      }
    }
    return std::nullopt;
  }
};

class HttpTestClient {
 public:
  // Connects to the port on 127.0.0.1, or on ::1 when `ipv6` is set.
  explicit HttpTestClient(std::uint16_t port, bool ipv6 = false) {
    fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    int rc = -1;
    if (ipv6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(port);
      a.sin6_addr = in6addr_loopback;
      rc = ::connect(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      rc = ::connect(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    }
    if (rc != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~HttpTestClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  HttpTestClient(const HttpTestClient&) = delete;
  HttpTestClient& operator=(const HttpTestClient&) = delete;
  HttpTestClient(HttpTestClient&& o) noexcept
      : fd_(std::exchange(o.fd_, -1)), pending_(std::move(o.pending_)) {}

  bool Connected() const { return fd_ >= 0; }

  // The connection's local port.
  std::uint16_t LocalPort() const {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    return ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(&a)->sin6_port
                                         : reinterpret_cast<const sockaddr_in*>(&a)->sin_port);
  }

  // Sets the receive buffer: a small one makes a server writing a large answer soon wait for this
  // client to read.
  bool SetReceiveBuffer(int bytes) {
    return ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0;
  }

  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads one answer. For the answer to a HEAD request, pass `head` so no body is expected.
  std::optional<HttpAnswer> Read(bool head = false) {
    std::size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    HttpAnswer a;
    std::string_view head_text(pending_.data(), end);
    const std::size_t lineEnd = head_text.find("\r\n");
    const std::string_view statusLine = head_text.substr(0, lineEnd);
    // "HTTP/1.1 200 OK"
    if (statusLine.size() < 12) return std::nullopt;
    a.status = std::atoi(std::string(statusLine.substr(9, 3)).c_str());
    a.reason = std::string(statusLine.size() > 13 ? statusLine.substr(13) : std::string_view());
    std::size_t pos = lineEnd == std::string_view::npos ? head_text.size() : lineEnd + 2;
    while (pos < head_text.size()) {
      std::size_t next = head_text.find("\r\n", pos);
      if (next == std::string_view::npos) next = head_text.size();
      const std::string_view line = head_text.substr(pos, next - pos);
      const std::size_t colon = line.find(':');
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      a.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
      pos = next + 2;
    }
    pending_.erase(0, end + 4);
    if (a.status >= 100 && a.status < 200) return a;  // an interim answer has no body
    std::size_t length = 0;
    if (auto cl = a.Find("Content-Length")) length = std::strtoul(cl->c_str(), nullptr, 10);
    if (head) length = 0;
    while (pending_.size() < length) {
      if (!fill()) return std::nullopt;
    }
    a.body = pending_.substr(0, length);
    pending_.erase(0, length);
    return a;
  }

  // Sends one request and reads its answer.
  std::optional<HttpAnswer> Exchange(std::string_view method, std::string_view target,
                                     std::string_view body = {}, std::string extraHeaders = {}) {
    std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n" +
                      "Host: localhost\r\n" + extraHeaders;
    if (!body.empty() || method == "POST" || method == "PUT") {
      req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    req += "\r\n";
    req += body;
    if (!Send(req)) return std::nullopt;
    return Read(method == "HEAD");
  }

  // Waits for the server to close the connection, dropping whatever else arrives; false when it
  // is still open after the wait.
  bool ClosedByPeer(std::chrono::milliseconds wait = kAnswerWait) {
    pending_.clear();
    for (;;) {
      if (!fill(wait)) return eof_;
      pending_.clear();
    }
  }

 private:
  bool fill(std::chrono::milliseconds wait = kAnswerWait) {
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(wait.count()));
    if (ready <= 0) return false;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      eof_ = true;  // closed, or reset
      return false;
    }
    pending_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string pending_;
  bool eof_ = false;
};

// One request on a fresh connection.
inline std::optional<HttpAnswer> Fetch(std::uint16_t port, std::string_view method,
                                       std::string_view target, std::string_view body = {},
                                       std::string extraHeaders = {}) {
  HttpTestClient c(port);
  if (!c.Connected()) return std::nullopt;
  return c.Exchange(method, target, body, std::move(extraHeaders));
}

// Whether the host can reach its IPv6 loopback (containers often lack it).
inline bool HasIPv6Loopback() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  const bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace trellick::testing
