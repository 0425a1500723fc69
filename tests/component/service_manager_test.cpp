// What the agent tells systemd, read from a notification socket of the test's own (a datagram
// socket in a scratch directory, as systemd gives it in NOTIFY_SOCKET): ready once the start is
// done, whether the API listens or its port is taken, keep-alives from the event loop in both
// cases that stop while the loop is held, and nothing at all outside a service manager.
#include "api/service_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "api/http_server.h"
#include "api/routes.h"
#include "captured_lines.h"
#include "fake_runner.h"
#include "http_test_client.h"
#include "scoped_work_dir.h"

namespace trellick::api {
namespace {

using namespace std::chrono_literals;

// The environment systemd starts a service with, for the life of the object.
class ServiceEnvironment {
 public:
  ServiceEnvironment(const std::string& socket, std::optional<std::chrono::microseconds> watchdog,
                     pid_t watchdogPid = ::getpid()) {
    ::setenv("NOTIFY_SOCKET", socket.c_str(), 1);
    if (watchdog) {
      ::setenv("WATCHDOG_USEC", std::to_string(watchdog->count()).c_str(), 1);
      ::setenv("WATCHDOG_PID", std::to_string(watchdogPid).c_str(), 1);
    }
  }
  ~ServiceEnvironment() {
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("WATCHDOG_USEC");
    ::unsetenv("WATCHDOG_PID");
  }
  ServiceEnvironment(const ServiceEnvironment&) = delete;
  ServiceEnvironment& operator=(const ServiceEnvironment&) = delete;
};

// The service manager's end: a datagram socket bound in the test's scratch directory.
class NotifySocket {
 public:
  explicit NotifySocket(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  }
  ~NotifySocket() {
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
  }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  bool Bound() const { return bound_; }
  const std::string& Path() const { return path_; }

  // The next notification, or nothing when none comes within `wait`.
  std::optional<std::string> Next(std::chrono::milliseconds wait) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(wait.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((wait.count() % 1000) * 1000);
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[512];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
  }

  // Throws away what has arrived so far.
  void Drain() {
    char buf[512];
    while (::recv(fd_, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

class ServiceManagerTest : public ::testing::Test {
 protected:
  testing::ScopedWorkDir dir;
  NotifySocket manager{(dir.path() / "notify").string()};
};

TEST_F(ServiceManagerTest, OutsideAServiceManagerNothingIsSentAndNoTimerArmed) {
  ASSERT_TRUE(manager.Bound());
  NotifyReady("API listening on port 8082");
  EXPECT_EQ(WatchdogTimeout(), std::nullopt);
  boost::asio::io_context loop;
  KeepWatchdogFed(loop);
  // No work was queued on the loop: it has nothing to run and returns at once.
  EXPECT_EQ(loop.run(), 0U);
  EXPECT_EQ(manager.Next(200ms), std::nullopt);
}

TEST_F(ServiceManagerTest, AWatchdogMeantForAnotherProcessIsNotFed) {
  // A command the agent runs inherits its environment; the watchdog is the agent's alone.
  const ServiceEnvironment env(manager.Path(), 100ms, ::getpid() + 1);
  EXPECT_EQ(WatchdogTimeout(), std::nullopt);
  boost::asio::io_context loop;
  KeepWatchdogFed(loop);
  EXPECT_EQ(loop.run(), 0U);
}

TEST_F(ServiceManagerTest, TheApiTellsReadyOnceItListensThenKeepsTheWatchdogFed) {
  ASSERT_TRUE(manager.Bound());
  const ServiceEnvironment env(manager.Path(), 200ms);
  EXPECT_EQ(WatchdogTimeout(), std::chrono::microseconds(200000));
  testing::FakeRunner host;
  host.On("echo \"OK\"", testing::Output("OK\n"));

  ServerOptions options;
  options.Address = "127.0.0.1";
  options.Port = 0;
  std::stop_source stop;
  auto serving = std::async(std::launch::async, [&] { Route(stop.get_token(), options); });

  const auto ready = manager.Next(testing::kAnswerWait);
  ASSERT_TRUE(ready.has_value());
  EXPECT_THAT(*ready, ::testing::StartsWith("READY=1\nSTATUS=API listening on port "));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(manager.Next(testing::kAnswerWait), "WATCHDOG=1");

  stop.request_stop();
  ASSERT_EQ(serving.wait_for(testing::kAnswerWait), std::future_status::ready);
}

// With the port held by another process, the start is still done: systemd would otherwise end the
// agent after TimeoutStartSec and start it again, over and over. The event loop runs and feeds the
// watchdog; the port is tried again, the failure logged once, until it comes free.
TEST_F(ServiceManagerTest, WithThePortTakenTheAgentIsReadyAliveAndListensOnceItComesFree) {
  ASSERT_TRUE(manager.Bound());
  const ServiceEnvironment env(manager.Path(), 200ms);
  testing::LogCapture log;
  testing::FakeRunner host;
  host.On("echo \"OK\"", testing::Output("OK\n"));
  ServerOptions holding;
  holding.Address = "127.0.0.1";
  holding.Port = 0;
  HttpServer holder([](ResponseWriter&, const Request&) {}, holding);
  ASSERT_EQ(holder.Start(), std::nullopt);
  const std::string port = std::to_string(holder.Port());

  ServerOptions options;
  options.Address = "127.0.0.1";
  options.Port = holder.Port();
  options.ListenRetry = 50ms;
  std::stop_source stop;
  auto serving = std::async(std::launch::async, [&] { Route(stop.get_token(), options); });

  const std::string failure = "listen tcp 127.0.0.1:" + port + ": bind: address already in use";
  EXPECT_EQ(manager.Next(testing::kAnswerWait),
            "READY=1\nSTATUS=API down (" + failure + "), its port is tried again every 50 ms");
  // Keep-alives from the event loop while the port is tried again and again.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(manager.Next(testing::kAnswerWait), "WATCHDOG=1");
  EXPECT_EQ(serving.wait_for(0s), std::future_status::timeout);

  holder.Stop();
  // Keep-alives may come first (a few: the port is tried every 50 ms, a keep-alive sent every 100).
  std::optional<std::string> status;
  for (int i = 0; i < 50 && (i == 0 || status == "WATCHDOG=1"); ++i) {
    status = manager.Next(testing::kAnswerWait);
  }
  EXPECT_EQ(status, "STATUS=API listening on port " + port);
  const auto ping = testing::Fetch(holder.Port(), "GET", "/api/ping");
  ASSERT_TRUE(ping.has_value());
  EXPECT_EQ(ping->body, "OK");
  EXPECT_EQ(manager.Next(testing::kAnswerWait), "WATCHDOG=1");
  const auto lines = log.Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), failure), 1);
  EXPECT_TRUE(log.Contains("API listening on port " + port));

  stop.request_stop();
  ASSERT_EQ(serving.wait_for(testing::kAnswerWait), std::future_status::ready);
}

TEST_F(ServiceManagerTest, KeepAlivesStopWhileTheEventLoopIsHeld) {
  ASSERT_TRUE(manager.Bound());
  constexpr auto kTimeout = 200ms;  // a keep-alive every 100 ms
  const ServiceEnvironment env(manager.Path(), kTimeout);

  // One loop thread and no more: a handler that blocks holds the whole loop, as a hang would.
  std::mutex m;
  std::condition_variable cv;
  bool entered = false;
  bool released = false;
  ServerOptions options;
  options.Address = "127.0.0.1";
  options.Port = 0;
  options.Threads = 1;
  options.MaxThreads = 1;
  HttpServer server(
      [&](ResponseWriter& w, const Request&) {
        std::unique_lock lock(m);
        entered = true;
        cv.notify_all();
        cv.wait(lock, [&] { return released; });
        w.Write("done");
      },
      options);
  ASSERT_EQ(server.Start(), std::nullopt);
  KeepWatchdogFed(server.EventLoop());
  EXPECT_EQ(manager.Next(testing::kAnswerWait), "WATCHDOG=1");

  testing::HttpTestClient client(server.Port());
  ASSERT_TRUE(client.Send("GET /hold HTTP/1.1\r\nHost: a\r\n\r\n"));
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, testing::kAnswerWait, [&] { return entered; }));
  }
  // What was sent before the loop was held is already in the socket.
  manager.Drain();
  EXPECT_EQ(manager.Next(5 * kTimeout), std::nullopt);

  {
    std::lock_guard lock(m);
    released = true;
    cv.notify_all();
  }
  EXPECT_EQ(manager.Next(testing::kAnswerWait), "WATCHDOG=1");
  const auto answer = client.Read();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->body, "done");
}

}  // namespace
}  // namespace trellick::api
