// A small HTTP server on 127.0.0.1 (or another loopback address) that stands in for a service the
// agent talks to. It speaks raw bytes, so a test can make it misbehave in every way a real peer
// might: a wrong body, a body that never ends, a redirect, a connection that stalls or closes
// without an answer.
//
//   testing::TestHttpServer service(testing::Reply(200, "OK"));
//   ... code under test requests "http://127.0.0.1:" + std::to_string(service.port()) + "/..." ...
//   EXPECT_EQ(service.Requests(), 1u);
//
// Each connection is handed to the handler on a thread of its own. Destroying the server closes
// every open connection and waits for the handlers to end.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace trellick::testing {

// One accepted connection, as a handler sees it.
class TestHttpConnection {
 public:
  TestHttpConnection(int fd, const std::atomic<bool>& stopping, std::atomic<std::size_t>& requests,
                     std::atomic<std::size_t>& written);

  // Reads one request head (up to the blank line); its body, if any, is not read. Empty when the
  // peer closed first or the server is stopping.
  std::string ReadRequest();
  // Reads `length` bytes of a request body (after its head); fewer when the peer closed first or
  // the server is stopping.
  std::string ReadBody(std::size_t length);
  // Writes all bytes; false once the peer has gone or the server is stopping.
  bool Write(std::string_view bytes);
  // Blocks until the peer closes the connection or the server stops, reading and dropping
  // whatever arrives.
  void WaitUntilClosed();

 private:
  int fd_;
  const std::atomic<bool>& stopping_;
  std::atomic<std::size_t>& requests_;
  std::atomic<std::size_t>& written_;
  std::string pending_;
};

using TestHttpHandler = std::function<void(TestHttpConnection&)>;

class TestHttpServer {
 public:
  // Listens on `address`, a loopback address (127.0.0.2 stands for another host).
  explicit TestHttpServer(TestHttpHandler handler, const std::string& address = "127.0.0.1");
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  // The number of request heads read so far.
  std::size_t Requests() const { return requests_.load(); }
  // The number of bytes written to clients so far.
  std::size_t BytesWritten() const { return written_.load(); }

 private:
  void acceptLoop();

  TestHttpHandler handler_;
  int listenFd_ = -1;
  int wakeFd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> requests_{0};
  std::atomic<std::size_t> written_{0};
  std::mutex m_;
  std::vector<int> connections_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// Handlers for the usual cases. Each reads one request of its connection.

// A complete answer ("Connection: close") with the given status, body and extra header lines
// ("Name: value\r\n").
TestHttpHandler Reply(int status, std::string body, std::string extraHeaders = {});
// What a raw answer does once its bytes are written.
enum class Then {
  Close,       // closes the connection
  KeepOpen,    // keeps the connection open, silent, until the peer goes
  RepeatBody,  // writes the body over and over until the peer goes
};
// An answer written exactly as given: `head` (status line, header lines and the blank line), then
// `body`, then what `then` says.
TestHttpHandler ReplyRaw(std::string head, std::string body, Then then = Then::Close);
// Reads the request, then never answers and keeps the connection open.
TestHttpHandler Stall();
// Reads the request and closes the connection without a byte of answer.
TestHttpHandler CloseWithoutAnswer();

// A loopback port on which nothing listens for as long as the object lives: connecting to it is
// refused at once. (The port is held by a bound socket that never listens.)
class RefusedPort {
 public:
  RefusedPort();
  ~RefusedPort();
  RefusedPort(const RefusedPort&) = delete;
  RefusedPort& operator=(const RefusedPort&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace trellick::testing
