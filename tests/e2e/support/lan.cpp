/*
 * Test-side networking that runs inside the sandbox's network namespace. InNetworkNamespace runs a
 * function on a new thread that has joined the namespace named by a path; HttpRequest,
 * UdpSocket::Open and TcpListener::Open use it to perform a curl request or create a socket there.
 * A socket created this way keeps belonging to that namespace, so sending, receiving and accepting
 * later happen on the calling thread without joining again. Failures come back as text in an error
 * field rather than as exceptions.
 */
#include "lan.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>

namespace trellick::e2e {

std::string InNetworkNamespace(const std::string& nsPath, const std::function<void()>& work) {
  // Stays empty on success; otherwise it holds why opening, joining or the work's own
  // std::exception failed.
  std::string error;
  // setns(CLONE_NEWNET) changes only the calling thread, so a thread of its own does the work.
  std::thread worker([&] {
    // O_CLOEXEC keeps this descriptor out of any program exec'd meanwhile.
    const int fd = ::open(nsPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      error = "cannot open " + nsPath + ": " + std::strerror(errno);
      return;
    }
    const int rc = ::setns(fd, CLONE_NEWNET);
    // Saved before close, which may overwrite errno.
    const int setnsErrno = errno;
    ::close(fd);
    if (rc != 0) {
      error = "cannot join " + nsPath + ": " + std::strerror(setnsErrno);
      return;
    }
    try {
      work();
    } catch (const std::exception& e) {
      error = e.what();
    }
  });
  // Joined before returning, because the thread writes error and uses the caller's references.
  worker.join();
  return error;
}

// Case-insensitive lookup over the raw header text one line at a time, with a trailing CR dropped;
// the first matching line wins.
std::optional<std::string> HttpResponse::Header(const std::string& name) const {
  auto lower = [](std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
  };
  const std::string wanted = lower(name);
  std::size_t start = 0;
  while (start < headers.size()) {
    std::size_t end = headers.find('\n', start);
    if (end == std::string::npos) end = headers.size();
    std::string line = headers.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos && lower(line.substr(0, colon)) == wanted) {
      // E.g. "Content-Type:  text/plain" asked for as "content-type" gives "text/plain"; only
      // spaces after the colon are skipped.
      std::size_t v = colon + 1;
      while (v < line.size() && line[v] == ' ') ++v;
      return line.substr(v);
    }
    start = end + 1;
  }
  return std::nullopt;
}

namespace {

std::size_t Append(char* data, std::size_t size, std::size_t count, void* target) {
  // Returning size * count tells curl every byte was taken; any other count aborts the transfer.
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

}  // namespace

HttpResponse HttpRequest(const std::string& nsPath, const std::string& method,
                         const std::string& url, const std::string& body,
                         std::chrono::seconds timeout) {
  static std::once_flag once;
  // curl_global_init is not thread-safe, so it runs once per process before any easy handle is
  // made.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  HttpResponse response;
  const std::string failure = InNetworkNamespace(nsPath, [&] {
    CURL* curl = curl_easy_init();
    if (curl == nullptr) {
      response.error = "curl_easy_init failed";
      return;
    }
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    // Keeps curl from using signals for its timeouts, as the transfer runs on a worker thread.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // The timeout covers the whole transfer, in whole seconds.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(timeout.count()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Append);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Append);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response.headers);
    if (!body.empty() || method == "POST" || method == "PUT") {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
      // The explicit size lets a body holding NUL bytes be sent whole.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
      // POSTFIELDS turns the request into a POST; the custom method above still wins.
    }
    const CURLcode rc = curl_easy_perform(curl);
    if (rc == CURLE_OK) {
      // status is set only when the exchange completed; otherwise error holds curl's description.
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
    } else {
      response.error = curl_easy_strerror(rc);
    }
    curl_easy_cleanup(curl);
  });
  // A namespace failure means the work never ran, so its reason replaces any error.
  if (!failure.empty()) response.error = failure;
  return response;
}

namespace {

// A socket of `type` bound to address:port inside the namespace, or an invalid one with `error`.
UniqueFd BoundSocket(const std::string& nsPath, int type, const std::string& address,
                     std::uint16_t port, std::string& error) {
  UniqueFd result;
  const std::string failure = InNetworkNamespace(nsPath, [&] {
    // Created inside the namespace, the socket stays in it after the thread ends.
    UniqueFd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
      error = std::string("socket: ") + std::strerror(errno);
      return;
    }
    const int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Sending to a broadcast address needs SO_BROADCAST.
    if (type == SOCK_DGRAM) ::setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    // Stops at the first step that fails; the error names the address and port.
    if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1 ||
        ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        (type == SOCK_STREAM && ::listen(fd.get(), 8) != 0)) {
      error = "bind " + address + ":" + std::to_string(port) + ": " + std::strerror(errno);
      return;
    }
    result = std::move(fd);
  });
  if (!failure.empty()) error = failure;
  return result;
}

bool Readable(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  // A negative fd gives false without polling; true means poll saw the descriptor ready before the
  // timeout.
  return fd >= 0 && ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
}

}  // namespace

UdpSocket UdpSocket::Open(const std::string& nsPath, std::uint16_t port,
                          const std::string& bindAddress) {
  UdpSocket s;
  s.fd_ = BoundSocket(nsPath, SOCK_DGRAM, bindAddress, port, s.error_);
  return s;
}

// Asks the kernel, so a socket bound to port 0 reports the port it was given; 0 on failure.
std::uint16_t UdpSocket::port() const {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

bool UdpSocket::SendTo(const std::string& address, std::uint16_t port,
                       const std::vector<std::uint8_t>& bytes) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  // An address that is not dotted IPv4 sends nothing and returns false.
  if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) return false;
  const ssize_t n = ::sendto(fd_.get(), bytes.data(), bytes.size(), 0,
                             reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  // True only when the whole datagram went out.
  return n == static_cast<ssize_t>(bytes.size());
}

std::optional<Datagram> UdpSocket::Receive(std::chrono::milliseconds timeout) {
  if (!Readable(fd_.get(), timeout)) return std::nullopt;
  // 65536 bytes hold any UDP payload, so no datagram is cut short.
  std::array<std::uint8_t, 65536> buffer{};
  sockaddr_in from{};
  socklen_t len = sizeof from;
  const ssize_t n = ::recvfrom(fd_.get(), buffer.data(), buffer.size(), 0,
                               reinterpret_cast<sockaddr*>(&from), &len);
  // A timeout and a failed read both give nullopt.
  if (n < 0) return std::nullopt;
  Datagram d;
  d.bytes.assign(buffer.begin(), buffer.begin() + n);
  std::array<char, INET_ADDRSTRLEN> text{};
  ::inet_ntop(AF_INET, &from.sin_addr, text.data(), text.size());
  d.fromAddress = text.data();
  d.fromPort = ntohs(from.sin_port);
  return d;
}

TcpListener TcpListener::Open(const std::string& nsPath, const std::string& address,
                              std::uint16_t port) {
  TcpListener l;
  l.fd_ = BoundSocket(nsPath, SOCK_STREAM, address, port, l.error_);
  return l;
}

UniqueFd TcpListener::Accept(std::chrono::milliseconds timeout) {
  // A timeout gives a default UniqueFd; an accepted connection is made close-on-exec.
  if (!Readable(fd_.get(), timeout)) return UniqueFd();
  return UniqueFd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
}

}  // namespace trellick::e2e
