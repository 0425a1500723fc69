// The HTTP server over real TCP connections on loopback: framing, keep-alive, the answers of the
// server layer to malformed and oversized requests, and that slow handlers and slow or idle clients
// hold up nobody else.
#include "api/http_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/agent_metrics.h"
#include "captured_lines.h"
#include "http_test_client.h"
#include "named_cases.h"

namespace trellick::api {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::HttpAnswer;
using testing::HttpTestClient;

// Holds handlers until the test opens it, and counts those waiting.
class Gate {
 public:
  void Enter() {
    std::unique_lock lock(m_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
  }
  bool WaitForWaiting(int n) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, testing::kAnswerWait, [&] { return waiting_ >= n; });
  }
  void Open() {
    std::lock_guard lock(m_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int waiting_ = 0;
  bool open_ = false;
};

// The state of the TCP socket from local port `local` to remote port `remote` on IPv4 loopback, as
// /proc/net/tcp shows it (hex: 01 established, 04 FIN-WAIT-1); empty when there is none.
std::string TcpState(std::uint16_t local, std::uint16_t remote) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  char want[32];
  std::snprintf(want, sizeof want, ":%04X %08X:%04X", local, 0x0100007FU, remote);
  while (std::getline(table, line)) {
    // "  0: 0100007F:1F92 0100007F:C3A0 01 ..."
    const auto at = line.find(want);
    if (at != std::string::npos && line.size() >= at + 22) return line.substr(at + 20, 2);
  }
  return {};
}

class HttpServerTest : public ::testing::Test {
 protected:
  // Serves on a free port of the loopback address, or of every address when asked.
  void Start(ServerOptions options = {}, bool everyAddress = false) {
    options.Address = everyAddress ? "" : "127.0.0.1";
    options.Port = 0;
    server = std::make_unique<HttpServer>(
        [this](ResponseWriter& w, const Request& r) { handle(w, r); }, options);
    ASSERT_EQ(server->Start(), std::nullopt);
    port = server->Port();
    ASSERT_NE(port, 0);
  }
  void TearDown() override {
    gate.Open();
    server.reset();
  }

  void handle(ResponseWriter& w, const Request& r) {
    if (r.Path == "/slow") {
      gate.Enter();
      w.Write("slow");
      ++slowFinished;
    } else if (r.Path == "/typed") {
      w.SetHeader("Content-Type", "application/json");
      w.Write("{}");
    } else if (r.Path == "/status") {
      w.WriteHeader(400);
    } else if (r.Path == "/empty") {
    } else if (r.Path == "/big") {
      w.Write(std::string(16 << 20, 'b'));
    } else if (r.Path == "/throw") {
      throw std::runtime_error("boom");
    } else {
      w.Write(r.Method + " " + r.Path + " " + r.RawQuery + " " + std::to_string(r.Body.size()));
    }
  }

  testing::LogCapture log;
  Gate gate;
  std::atomic<int> slowFinished{0};
  std::unique_ptr<HttpServer> server;
  std::uint16_t port = 0;
};

struct TypeCase {
  const char* name;
  const char* path;
  int status;
  const char* contentType;  // nullptr: no Content-Type header
  const char* body;
  friend void PrintTo(const TypeCase& c, std::ostream* os) { *os << c.name; }
};

class HttpAnswerShapeTest : public HttpServerTest,
                            public ::testing::WithParamInterface<TypeCase> {};

TEST_P(HttpAnswerShapeTest, StatusTypeAndLengthFollowWhatTheHandlerWrote) {
  const auto& c = GetParam();
  Start();
  auto a = testing::Fetch(port, "GET", c.path);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, c.status);
  EXPECT_EQ(a->body, c.body);
  EXPECT_EQ(a->Header("Content-Length"), std::to_string(std::string(c.body).size()));
  if (c.contentType) {
    EXPECT_EQ(a->Header("Content-Type"), c.contentType);
  } else {
    EXPECT_FALSE(a->Has("Content-Type")) << a->Header("Content-Type");
  }
  EXPECT_TRUE(a->Has("Date"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HttpAnswerShapeTest,
    ::testing::Values(TypeCase{"TextWithoutTypeGetsPlainText", "/x", 200,
                               "text/plain; charset=utf-8", "GET /x  0"},
                      TypeCase{"ExplicitTypeIsKept", "/typed", 200, "application/json", "{}"},
                      TypeCase{"EmptyBodyHasNoType", "/empty", 200, nullptr, ""},
                      TypeCase{"StatusOfTheHandler", "/status", 400, nullptr, ""}),
    testing::CaseName());

TEST_F(HttpServerTest, HandlerSeesMethodDecodedPathRawQueryAndBody) {
  Start();
  auto a = testing::Fetch(port, "PUT", "/a%20b/c?x=%41&y", "hello");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "PUT /a b/c x=%41&y 5");
  // The absolute form that proxies send names the same resource.
  a = testing::Fetch(port, "GET", "http://appliance:8082/p?q=1");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "GET /p q=1 0");
}

TEST_F(HttpServerTest, KeepAliveServesPipelinedRequestsInOrder) {
  Start();
  HttpTestClient c(port);
  ASSERT_TRUE(c.Connected());
  ASSERT_TRUE(
      c.Send("GET /one HTTP/1.1\r\nHost: a\r\n\r\n"
             "POST /two HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc"
             "GET /three?z HTTP/1.1\r\nHost: a\r\n\r\n"));
  for (const char* want : {"GET /one  0", "POST /two  3", "GET /three z 0"}) {
    auto a = c.Read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, want);
  }
  // HEAD tells the length without sending the body, so the next answer is not misread.
  auto head = c.Exchange("HEAD", "/four");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->Header("Content-Length"), std::to_string(std::string("HEAD /four  0").size()));
  auto after = c.Exchange("GET", "/five");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "GET /five  0");
}

TEST_F(HttpServerTest, ClosesTheConnectionWhenTheClientAsks) {
  Start();
  {
    HttpTestClient c(port);
    auto a = c.Exchange("GET", "/x", {}, "Connection: close\r\n");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->Header("Connection"), "close");
    EXPECT_TRUE(c.ClosedByPeer());
  }
  {
    HttpTestClient c(port);
    ASSERT_TRUE(c.Send("GET /x HTTP/1.0\r\n\r\n"));
    auto a = c.Read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, "GET /x  0");
    EXPECT_TRUE(c.ClosedByPeer());
  }
}

struct RawCase {
  const char* name;
  const char* request;
  int status;
  friend void PrintTo(const RawCase& c, std::ostream* os) { *os << c.name; }
};

class HttpBadRequestTest : public HttpServerTest, public ::testing::WithParamInterface<RawCase> {};

TEST_P(HttpBadRequestTest, IsAnsweredByTheServerAndTheConnectionClosed) {
  const auto& c = GetParam();
  Start();
  HttpTestClient client(port);
  ASSERT_TRUE(client.Send(c.request));
  auto a = client.Read();
  ASSERT_TRUE(a) << "no answer";
  EXPECT_EQ(a->status, c.status);
  EXPECT_EQ(a->Header("Connection"), "close");
  EXPECT_TRUE(client.ClosedByPeer());
  // The server goes on serving.
  auto next = testing::Fetch(port, "GET", "/after");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "GET /after  0");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HttpBadRequestTest,
    ::testing::Values(
        RawCase{"NotHttp", "GARBAGE\r\n\r\n", 400},
        RawCase{"HeaderWithoutColon", "GET /x HTTP/1.1\r\nHost: a\r\nBroken\r\n\r\n", 400},
        RawCase{"BadContentLength", "POST /x HTTP/1.1\r\nContent-Length: 12x\r\n\r\n", 400},
        RawCase{"TwoContentLengths",
                "POST /x HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
        RawCase{"BadChunk", "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
        RawCase{"BadPathEscape", "GET /api/%zzping HTTP/1.1\r\n\r\n", 400},
        RawCase{"TargetNotAPath", "GET api/ping HTTP/1.1\r\n\r\n", 400},
        RawCase{"ControlCharacterInTarget", "GET /a\x01 HTTP/1.1\r\n\r\n", 400},
        RawCase{"NotHttp1", "GET /x HTTP/2.0\r\n\r\n", 400},
        RawCase{"DeclaredBodyTooLarge", "POST /x HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n", 413},
        // Codings the server does not read: the body would be taken as absent or read wrongly.
        RawCase{
            "ChunkedThenGzip",
            "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n4\r\nbody\r\n0\r\n\r\n",
            501},
        RawCase{
            "GzipThenChunked",
            "POST /x HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n4\r\nbody\r\n0\r\n\r\n",
            501},
        RawCase{"UnknownCoding", "POST /x HTTP/1.1\r\nTransfer-Encoding: x-mine\r\n\r\nbody", 501},
        RawCase{
            "ChunkedTwice",
            "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n"
            "0\r\n\r\n",
            400}),
    testing::CaseName());

TEST_F(HttpServerTest, AChunkedBodyIsRead) {
  Start();
  HttpTestClient c(port);
  ASSERT_TRUE(c.Send(
      "POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: Chunked\r\n\r\n4\r\nbody\r\n0\r\n\r\n"));
  auto a = c.Read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "POST /x  4");
}

TEST_F(HttpServerTest, HeaderBeyondItsLimitIsAnswered431) {
  Start();
  HttpTestClient c(port);
  ASSERT_TRUE(c.Send("GET /x HTTP/1.1\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n"));
  auto a = c.Read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 431);
  EXPECT_TRUE(c.ClosedByPeer());
}

TEST_F(HttpServerTest, BodiesAreBoundedAtOneMebibyte) {
  Start();
  const std::string mebibyte(1024 * 1024, 'x');
  auto a = testing::Fetch(port, "POST", "/x", mebibyte);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body, "POST /x  1048576");

  // A chunked body has no declared length: it is cut off once it grows past the bound.
  HttpTestClient chunked(port);
  std::string request = "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string chunk(64 * 1024, 'y');
  for (int i = 0; i < 17; ++i) request += "10000\r\n" + chunk + "\r\n";
  request += "0\r\n\r\n";
  chunked.Send(request);  // the server may stop reading before all of it is sent
  auto cut = chunked.Read();
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->status, 413);
}

TEST_F(HttpServerTest, AClientThatExpectsContinueIsToldToSendItsBody) {
  Start();
  HttpTestClient c(port);
  ASSERT_TRUE(
      c.Send("POST /x HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
  auto interim = c.Read();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(c.Send("body"));
  auto a = c.Read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "POST /x  4");
}

TEST_F(HttpServerTest, AHandlerThatThrowsGives500AndTheServerGoesOn) {
  Start();
  auto a = testing::Fetch(port, "GET", "/throw");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 500);
  EXPECT_TRUE(log.Contains("http: panic serving /throw: boom"));
  auto next = testing::Fetch(port, "GET", "/x");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
}

TEST_F(HttpServerTest, HandlersBlockedForLongHoldUpNoOtherRequest) {
  ServerOptions options;
  options.Threads = 1;
  Start(options);
  constexpr int kBlocked = 12;
  std::vector<HttpTestClient> slow;
  for (int i = 0; i < kBlocked; ++i) {
    slow.emplace_back(port);
    ASSERT_TRUE(slow.back().Send("GET /slow HTTP/1.1\r\nHost: a\r\n\r\n"));
  }
  // Every blocked request has a handler thread of its own...
  ASSERT_TRUE(gate.WaitForWaiting(kBlocked));
  // ...and other requests are still answered.
  auto a = testing::Fetch(port, "GET", "/fast");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "GET /fast  0");
  gate.Open();
  for (auto& c : slow) {
    auto answer = c.Read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "slow");
  }
}

TEST_F(HttpServerTest, IdleAndSlowHeaderClientsHoldUpNoOtherClient) {
  Start();
  std::vector<HttpTestClient> idle;
  for (int i = 0; i < 300; ++i) {
    idle.emplace_back(port);
    ASSERT_TRUE(idle.back().Connected());
  }
  std::vector<HttpTestClient> partial;
  for (int i = 0; i < 30; ++i) {
    partial.emplace_back(port);
    ASSERT_TRUE(partial.back().Send("GET /partial HTTP/1.1\r\nHo"));
  }
  auto a = testing::Fetch(port, "GET", "/x");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "GET /x  0");
  // The slow clients are still served once their header is complete.
  ASSERT_TRUE(partial.front().Send("st: a\r\n\r\n"));
  auto late = partial.front().Read();
  ASSERT_TRUE(late);
  EXPECT_EQ(late->body, "GET /partial  0");
}

TEST_F(HttpServerTest, IdleAndSlowClientsAreClosedAfterTheirTimeLimit) {
  ServerOptions options;
  options.IdleTimeout = 200ms;
  options.ReadTimeout = 200ms;
  Start(options);
  HttpTestClient idle(port);
  HttpTestClient afterAnswer(port);
  HttpTestClient slowHeader(port);
  ASSERT_TRUE(slowHeader.Send("GET /x HTTP/1.1\r\nHo"));
  ASSERT_TRUE(afterAnswer.Exchange("GET", "/x"));
  EXPECT_TRUE(idle.ClosedByPeer());
  EXPECT_TRUE(afterAnswer.ClosedByPeer());
  EXPECT_TRUE(slowHeader.ClosedByPeer());
}

TEST_F(HttpServerTest, AClientThatKeepsTalkingStaysOpenPastEachTimeLimit) {
  // Each request and each pause renews the time limit: a connection is closed for being idle,
  // never for being old.
  ServerOptions options;
  options.IdleTimeout = 2s;
  options.ReadTimeout = 2s;
  options.WriteTimeout = 2s;
  Start(options);
  HttpTestClient client(port);
  for (int i = 0; i < 7; ++i) {
    auto a = client.Exchange("GET", "/x");
    ASSERT_TRUE(a) << "request " << i;
    EXPECT_EQ(a->body, "GET /x  0");
    std::this_thread::sleep_for(500ms);
  }
}

TEST_F(HttpServerTest, AClientThatDoesNotReadItsAnswerIsClosedAfterTheWriteLimit) {
  ServerOptions options;
  options.WriteTimeout = 200ms;
  Start(options);
  HttpTestClient client(port);
  ASSERT_TRUE(client.SetReceiveBuffer(4096));
  ASSERT_TRUE(client.Send("GET /big HTTP/1.1\r\nHost: a\r\n\r\n"));
  // 16 MiB fill the socket buffers long before the client reads; a finished answer would leave
  // the connection open for the next request, and the idle limit is two minutes.
  // The server's end is closed with its answer still unsent: it waits in FIN-WAIT-1 for the client
  // to take the rest (reading it through a zero window would take minutes here).
  std::string state;
  for (auto waited = 0ms; waited < testing::kAnswerWait; waited += 50ms) {
    state = TcpState(port, client.LocalPort());
    if (state != "01") break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(state, "04") << "01 is ESTABLISHED";
}

TEST_F(HttpServerTest, AConnectionClosedAfterItsAnswerIsReleasedAfterAMomentsLinger) {
  Start();
  HttpTestClient client(port);
  ASSERT_TRUE(client.Send("GET /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
  ASSERT_TRUE(client.Read());
  // The server reads on what the client sends for a moment after its answer, then closes the
  // socket: bytes sent after that are refused with a reset.
  bool refused = false;
  for (auto waited = 0ms; !refused && waited < testing::kAnswerWait; waited += 100ms) {
    std::this_thread::sleep_for(100ms);
    refused = !client.Send("x");
  }
  EXPECT_TRUE(refused);
}

TEST_F(HttpServerTest, ListensOnIPv4AndIPv6) {
  Start({}, /*everyAddress=*/true);
  auto v4 = testing::Fetch(port, "GET", "/v4");
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->body, "GET /v4  0");
  if (!testing::HasIPv6Loopback()) GTEST_SKIP() << "this host has no IPv6 loopback";
  HttpTestClient c(port, /*ipv6=*/true);
  ASSERT_TRUE(c.Connected());
  auto v6 = c.Exchange("GET", "/v6");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->body, "GET /v6  0");
}

TEST_F(HttpServerTest, APortAlreadyTakenFailsTheStart) {
  // Taken by an IPv4 listener on every address.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::uint16_t taken = ntohs(a.sin_port);

  ServerOptions options;
  options.Port = taken;
  HttpServer second([](ResponseWriter&, const Request&) {}, options);
  const auto err = second.Start();
  ::close(fd);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text, "listen tcp :" + std::to_string(taken) + ": bind: address already in use");
}

TEST_F(HttpServerTest, StoppingClosesEveryConnectionAndEndsTheWait) {
  Start();
  HttpTestClient idle(port);
  HttpTestClient kept(port);
  ASSERT_TRUE(kept.Exchange("GET", "/x"));
  std::stop_source stop;
  stop.request_stop();
  EXPECT_EQ(server->Wait(stop.get_token()), std::nullopt);
  server.reset();
  EXPECT_TRUE(idle.ClosedByPeer());
  EXPECT_TRUE(kept.ClosedByPeer());
  EXPECT_FALSE(HttpTestClient(port).Connected());
}

TEST_F(HttpServerTest, StoppingWaitsForTheRunningHandlerAndClosesItsConnection) {
  Start();
  HttpTestClient slow(port);
  ASSERT_TRUE(slow.Send("GET /slow HTTP/1.1\r\nHost: a\r\n\r\n"));
  ASSERT_TRUE(gate.WaitForWaiting(1));
  // The server goes away while the handler still holds its request (before or after the gate
  // opens: either order is allowed).
  std::thread stopper([this] { server.reset(); });
  gate.Open();
  stopper.join();
  EXPECT_EQ(slowFinished.load(), 1);
  EXPECT_TRUE(slow.ClosedByPeer());
}

// A server whose "/change" requests change the host: they take turns in the queue of host changes
// (held by the gate), and a full queue answers "busy" at once.
class HostChangeQueueTest : public HttpServerTest {
 protected:
  void StartWithChanges(std::size_t waiting) {
    ServerOptions options;
    options.Address = "127.0.0.1";
    options.Port = 0;
    // One loop thread that may not grow: a change holding it would stop every other answer.
    options.Threads = 1;
    options.MaxThreads = 1;
    options.WaitingHostChanges = waiting;
    const Dispatcher dispatch = [this](const Request& r) {
      Handler handler = [this](ResponseWriter& w, const Request& req) { handle(w, req); };
      if (r.Path != "/change") return Dispatch{handler, {}};
      {
        // Queued (or refused) right after this, on the same loop thread.
        std::lock_guard lock(orderMutex);
        ++dispatched;
        dispatchedChanged.notify_all();
      }
      return Dispatch{[this](ResponseWriter& w, const Request& req) {
                        gate.Enter();
                        std::lock_guard lock(orderMutex);
                        order.push_back(req.RawQuery);
                        w.Write("changed " + req.RawQuery);
                      },
                      [](ResponseWriter& w, const Request&) { w.Write("busy"); }};
    };
    server = std::make_unique<HttpServer>(dispatch, options);
    ASSERT_EQ(server->Start(), std::nullopt);
    port = server->Port();
  }

  // Until the server has dispatched `n` changes (and so queued, or refused, all but the last).
  bool WaitForDispatched(int n) {
    std::unique_lock lock(orderMutex);
    return dispatchedChanged.wait_for(lock, testing::kAnswerWait, [&] { return dispatched >= n; });
  }

  std::mutex orderMutex;
  std::condition_variable dispatchedChanged;
  int dispatched = 0;
  std::vector<std::string> order;
};

TEST_F(HostChangeQueueTest, ChangesTakeTurnsOffTheLoopAndAFullQueueIsAnsweredAtOnce) {
  StartWithChanges(2);
  std::vector<HttpTestClient> changes;
  // The first runs (held by the gate), two wait behind it.
  for (int i = 1; i <= 3; ++i) {
    changes.emplace_back(port);
    ASSERT_TRUE(changes.back().Send("POST /change?" + std::to_string(i) +
                                    " HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n"));
    if (i == 1) {
      ASSERT_TRUE(gate.WaitForWaiting(1));
    }
    ASSERT_TRUE(WaitForDispatched(i));
  }
  // Reads still answer on the one loop thread while the change runs.
  auto ping = testing::Fetch(port, "GET", "/ping");
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->body, "GET /ping  0");
  // The queue is full (one runs, two wait): the next change is refused at once.
  auto refused = testing::Fetch(port, "POST", "/change?4");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->body, "busy");
  EXPECT_EQ(base::metrics::Agent().hostChangesWaiting.Value(), 2);

  gate.Open();
  for (int i = 0; i < 3; ++i) {
    auto a = changes[static_cast<std::size_t>(i)].Read();
    ASSERT_TRUE(a) << "change " << i + 1 << " got no answer";
    EXPECT_EQ(a->body, "changed " + std::to_string(i + 1));
  }
  std::lock_guard lock(orderMutex);
  EXPECT_EQ(order, (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(base::metrics::Agent().hostChangesWaiting.Value(), 0);
}

// Stopping must not hang on the queue, nor leak what waiting changes hold (their connections, and
// through them the server's state).
TEST_F(HostChangeQueueTest, StoppingFinishesTheRunningChangeAndClosesTheWaitingOnes) {
  StartWithChanges(4);
  HttpTestClient running(port);
  HttpTestClient waiting(port);
  ASSERT_TRUE(running.Send("POST /change?1 HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n"));
  ASSERT_TRUE(gate.WaitForWaiting(1));
  ASSERT_TRUE(waiting.Send("POST /change?2 HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n"));
  ASSERT_TRUE(WaitForDispatched(2));
  std::thread stopper([this] { server.reset(); });
  gate.Open();
  stopper.join();
  EXPECT_TRUE(waiting.ClosedByPeer());
  std::lock_guard lock(orderMutex);
  // The gate may open before the stop is asked for, letting the second change run too.
  ASSERT_FALSE(order.empty());
  EXPECT_EQ(order.front(), "1");
}

// A server whose "/read" requests are reads that run host commands: they take turns (held by the
// gate while they run), and one that finds no turn in time is answered "busy".
class CommandReadTest : public HttpServerTest {
 protected:
  void StartWithReads(std::size_t running, std::chrono::milliseconds wait) {
    ServerOptions options;
    options.Address = "127.0.0.1";
    options.Port = 0;
    // One loop thread that may not grow: a read holding it would stop every other answer.
    options.Threads = 1;
    options.MaxThreads = 1;
    options.CommandReads = running;
    options.CommandReadWait = wait;
    const Dispatcher dispatch = [this](const Request& r) {
      Handler handler = [this](ResponseWriter& w, const Request& req) { handle(w, req); };
      if (r.Path != "/read") return Dispatch{handler, {}};
      {
        // Queued right after this, on the same loop thread.
        std::lock_guard lock(m);
        ++dispatched;
        changed.notify_all();
      }
      return Dispatch{[this](ResponseWriter& w, const Request& req) {
                        {
                          std::lock_guard lock(m);
                          mostAtOnce = std::max(mostAtOnce, ++runningNow);
                          ++runs;
                        }
                        gate.Enter();
                        {
                          std::lock_guard lock(m);
                          --runningNow;
                        }
                        w.Write("read " + req.RawQuery);
                      },
                      {},
                      [](ResponseWriter& w, const Request&) { w.Write("busy"); },
                      [this](const Request&, const ResponseWriter& w) {
                        std::lock_guard lock(m);
                        answered.push_back(w.Body());
                      }};
    };
    server = std::make_unique<HttpServer>(dispatch, options);
    ASSERT_EQ(server->Start(), std::nullopt);
    port = server->Port();
  }

  // Sends a read on a connection of its own and waits until the server has queued it.
  void SendRead(std::vector<HttpTestClient>& clients, const std::string& query) {
    int before = 0;
    {
      std::lock_guard lock(m);
      before = dispatched;
    }
    clients.emplace_back(port);
    ASSERT_TRUE(clients.back().Send("GET /read?" + query + " HTTP/1.1\r\nHost: a\r\n\r\n"));
    std::unique_lock lock(m);
    ASSERT_TRUE(changed.wait_for(lock, testing::kAnswerWait, [&] { return dispatched > before; }));
  }
  // Until every read dispatched so far has been queued: the one loop thread answers another
  // request only once it has.
  void Settle() { ASSERT_TRUE(testing::Fetch(port, "GET", "/fast")); }

  std::mutex m;
  std::condition_variable changed;
  int dispatched = 0;
  int runningNow = 0;
  int mostAtOnce = 0;
  int runs = 0;
  // What the server told the dispatch it answered from runs of "/read" (the metrics count these).
  std::vector<std::string> answered;
};

TEST_F(CommandReadTest, TakeTurnsAndIdenticalWaitingReadsShareOneRun) {
  StartWithReads(2, 30s);
  std::vector<HttpTestClient> reads;
  // Two run (held by the gate); three identical reads and another one wait.
  SendRead(reads, "a");
  SendRead(reads, "b");
  ASSERT_TRUE(gate.WaitForWaiting(2));
  for (int i = 0; i < 3; ++i) SendRead(reads, "same");
  SendRead(reads, "other");
  Settle();
  // Reads that run nothing still answer meanwhile.
  auto fast = testing::Fetch(port, "GET", "/fast");
  ASSERT_TRUE(fast);
  EXPECT_EQ(fast->body, "GET /fast  0");

  gate.Open();
  const std::vector<std::string> expected{"read a",    "read b",    "read same",
                                          "read same", "read same", "read other"};
  for (std::size_t i = 0; i < reads.size(); ++i) {
    auto a = reads[i].Read();
    ASSERT_TRUE(a) << "read " << i << " got no answer";
    EXPECT_EQ(a->body, expected[i]);
  }
  std::lock_guard lock(m);
  EXPECT_EQ(mostAtOnce, 2);
  EXPECT_EQ(runs, 4);  // a, b, one for the three identical reads, other
  // Every read's answer is told, the shared run's once for each of its reads.
  std::sort(answered.begin(), answered.end());
  EXPECT_THAT(answered, ::testing::ElementsAre("read a", "read b", "read other", "read same",
                                               "read same", "read same"));
}

TEST_F(CommandReadTest, AReadThatFindsNoTurnInTimeIsAnsweredBusy) {
  StartWithReads(1, 300ms);
  std::vector<HttpTestClient> reads;
  SendRead(reads, "held");
  ASSERT_TRUE(gate.WaitForWaiting(1));
  SendRead(reads, "waits");
  auto busy = reads[1].Read();
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->body, "busy");
  // The connection goes on serving.
  auto next = reads[1].Exchange("GET", "/fast");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "GET /fast  0");

  // The read that holds its turn is answered however long it takes, once it ends.
  std::this_thread::sleep_for(400ms);
  gate.Open();
  auto held = reads[0].Read();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->body, "read held");
  std::lock_guard lock(m);
  EXPECT_EQ(runs, 1);  // the busy one never ran
}

TEST_F(HttpServerTest, ConnectionsBeyondTheLimitAreClosedAtOnce) {
  ServerOptions options;
  options.MaxConnections = 3;
  Start(options);
  std::vector<std::unique_ptr<HttpTestClient>> open;
  for (int i = 0; i < 3; ++i) {
    open.push_back(std::make_unique<HttpTestClient>(port));
    ASSERT_TRUE(open.back()->Exchange("GET", "/x"));  // accepted and counted
  }
  HttpTestClient beyond(port);
  ASSERT_TRUE(beyond.Connected());
  EXPECT_TRUE(beyond.ClosedByPeer());
  EXPECT_TRUE(log.Contains("http: 3 connections open, closing new ones until some end"));
  // Those open are served as before.
  auto a = open.front()->Exchange("GET", "/x");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "GET /x  0");

  // Once one ends, a new connection is taken again.
  open.pop_back();
  bool served = false;
  for (auto waited = 0ms; !served && waited < testing::kAnswerWait; waited += 50ms) {
    served = testing::Fetch(port, "GET", "/x").has_value();
    if (!served) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(served);
}

}  // namespace
}  // namespace trellick::api
