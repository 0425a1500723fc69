/*
 * Exercises the service watchdog in three layers: the HTTP ping client, the systemctl helpers with
 * their unit-name check, and the watcher's cycle. The ping tests point a pinger at a real local
 * HTTP server scripted per case and check whether an answer arrived, whether its body was exactly
 * OK, and how many requests were made. The systemctl tests read the commands a fake runner
 * records. The cycle tests build a Watcher whose clock, application list and pause come from
 * hooks, so grace periods, restarts and metrics can be followed cycle by cycle with no real
 * waiting. The last test runs a watcher on a real thread to show that a stop ends a long pause.
 */
#include "supervision/watchdog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>

#include "base/agent_metrics.h"
#include "captured_lines.h"
#include "fake_runner.h"
#include "named_cases.h"
#include "test_http_server.h"

namespace trellick::supervision {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// The URL the pinger is expected to name in its error text for a service on this port.
std::string pingURL(std::uint16_t port) {
  return "http://127.0.0.1:" + std::to_string(port) + "/api/ping";
}

// A handler that tells the test when the request has arrived, then never answers.
testing::TestHttpHandler stallAndSignal(std::promise<void>& arrived) {
  // The promise is captured by reference, so it must outlive the server, and it can be set only
  // once, so this handler suits a single request.
  return [&arrived](testing::TestHttpConnection& conn) {
    if (conn.ReadRequest().empty()) return;
    arrived.set_value();
    // Keeping the connection open until the client closes it makes the request hang as long as the
    // client will wait.
    conn.WaitUntilClosed();
  };
}

// ---- The ping ----

struct PingCase {
  const char* name;
  testing::TestHttpHandler handler;
  // responded is true once a complete HTTP head arrived (HeadThenSilence counts,
  // HeadNeverCompleted does not); good needs the body to be exactly OK; requests is the server's
  // request count.
  bool responded;
  bool good;
  std::size_t requests;
  friend void PrintTo(const PingCase& c, std::ostream* os) { *os << c.name; }
};

class PingTest : public ::testing::TestWithParam<PingCase> {};

TEST_P(PingTest, JudgesTheAnswerByItsWholeBodyOnly) {
  const PingCase& c = GetParam();
  testing::TestHttpServer service(c.handler);
  // A short time-out keeps the stalling cases quick; nothing here depends on how long they take.
  detail::Pinger pinger(300ms);
  const detail::PingResult r = pinger.Ping(service.port());
  EXPECT_EQ(r.responded, c.responded);
  EXPECT_EQ(r.good, c.good);
  // Every case without an answer expects two requests, since the pinger tries again; any answer,
  // even a bad one, ends after one.
  EXPECT_EQ(service.Requests(), c.requests);
  if (c.responded) {
    EXPECT_THAT(r.error, IsEmpty());
  } else {
    // Without an answer the error reads Get "<url>": followed by a reason.
    EXPECT_THAT(r.error, StartsWith("Get \"" + pingURL(service.port()) + "\": "));
    // The prefix adds 8 characters to the URL (Get and the opening quote are 5, the closing quote,
    // colon and space 3), so a longer error means the reason is not empty.
    EXPECT_GT(r.error.size(), pingURL(service.port()).size() + 8);
  }
}

// The server closes after this head, so a body without a length ends where the connection ends.
const std::string kHead200Close = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";

// Only the body decides: status 500 or 404 with body OK is good, while OK with a line feed, ok, O
// and an empty body are not. A chunked OK is reassembled first; a body short of its announced
// length, stalling, or never ending is an answer but not a good one.
INSTANTIATE_TEST_SUITE_P(
    Answers, PingTest,
    ::testing::Values(
        PingCase{"OkWithStatus200", testing::Reply(200, "OK"), true, true, 1},
        PingCase{"OkWithStatus500", testing::Reply(500, "OK"), true, true, 1},
        PingCase{"OkWithStatus404", testing::Reply(404, "OK"), true, true, 1},
        PingCase{"OkFollowedByLineFeed", testing::Reply(200, "OK\n"), true, false, 1},
        PingCase{"Fail", testing::Reply(200, "Fail"), true, false, 1},
        PingCase{"EmptyBody", testing::Reply(200, ""), true, false, 1},
        PingCase{"OnlyO", testing::Reply(200, "O"), true, false, 1},
        PingCase{"LowerCaseOk", testing::Reply(200, "ok"), true, false, 1},
        PingCase{"OkInChunks",
                 testing::ReplyRaw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n"
                                   "Connection: close\r\n\r\n",
                                   "1\r\nO\r\n1\r\nK\r\n0\r\n\r\n"),
                 true, true, 1},
        PingCase{"OkUntilTheConnectionCloses", testing::ReplyRaw(kHead200Close, "OK"), true, true,
                 1},
        PingCase{"OkButFewerBytesThanAnnounced",
                 testing::ReplyRaw("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", "OK"), true,
                 false, 1},
        PingCase{"BodyStallsAfterOk",
                 testing::ReplyRaw("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n", "OK",
                                   testing::Then::KeepOpen),
                 true, false, 1},
        PingCase{"HeadThenSilence",
                 testing::ReplyRaw("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n", "",
                                   testing::Then::KeepOpen),
                 true, false, 1},
        PingCase{"BodyThatNeverEnds",
                 testing::ReplyRaw(kHead200Close, "OKOKOKOK", testing::Then::RepeatBody), true,
                 false, 1},
        PingCase{"ClosesWithoutAnswer", testing::CloseWithoutAnswer(), false, false, 2},
        PingCase{"NeverAnswers", testing::Stall(), false, false, 2},
        PingCase{"HeadNeverCompleted",
                 testing::ReplyRaw("HTTP/1.1 200 OK\r\n", "", testing::Then::KeepOpen), false,
                 false, 2},
        PingCase{"NotHttp", testing::ReplyRaw("", "SSH-2.0-OpenSSH_9.2\r\n"), false, false, 2}),
    testing::CaseName());

TEST(Ping, ReadsNoMoreOfAHugeBodyThanItNeeds) {
  // 256 << 20 is 268,435,456 bytes, so the bound below is 64 MiB.
  constexpr std::size_t kAnnounced = 256u << 20;  // 256 MiB
  testing::TestHttpServer service(testing::ReplyRaw(
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kAnnounced) + "\r\n\r\n",
      std::string(64 * 1024, 'x'), testing::Then::RepeatBody));
  detail::Pinger pinger;
  const detail::PingResult r = pinger.Ping(service.port());
  EXPECT_TRUE(r.responded);
  EXPECT_FALSE(r.good);
  // The client dropped the connection long before the body was through: the server could only
  // fill the socket buffers.
  EXPECT_LT(service.BytesWritten(), kAnnounced / 4);
}

TEST(Ping, FollowsNoRedirect) {
  testing::TestHttpServer target(testing::Reply(200, "OK"));
  testing::TestHttpServer service(
      testing::Reply(302, "", "Location: " + pingURL(target.port()) + "\r\n"));
  detail::Pinger pinger;
  const detail::PingResult r = pinger.Ping(service.port());
  EXPECT_TRUE(r.responded);
  EXPECT_FALSE(r.good);
  EXPECT_EQ(target.Requests(), 0u);
}

TEST(Ping, RefusedConnectionIsNoAnswer) {
  testing::RefusedPort port;
  detail::Pinger pinger;
  const detail::PingResult r = pinger.Ping(port.port());
  EXPECT_FALSE(r.responded);
  EXPECT_FALSE(r.good);
  EXPECT_THAT(r.error, StartsWith("Get \"" + pingURL(port.port()) + "\": "));
}

TEST(Ping, GoesStraightToTheServiceWhateverProxyTheEnvironmentNames) {
  // The proxy answers Fail, so a good result and its zero requests both show the ping bypassed it.
  testing::TestHttpServer proxy(testing::Reply(200, "Fail"));
  testing::TestHttpServer service(testing::Reply(200, "OK"));
  const std::string proxyURL = "http://127.0.0.1:" + std::to_string(proxy.port());
  ::setenv("http_proxy", proxyURL.c_str(), 1);
  ::setenv("no_proxy", "", 1);
  detail::Pinger pinger;
  const detail::PingResult r = pinger.Ping(service.port());
  ::unsetenv("http_proxy");
  ::unsetenv("no_proxy");
  EXPECT_TRUE(r.good);
  EXPECT_EQ(proxy.Requests(), 0u);
}

TEST(Ping, OneClientServesEveryPingWithoutCarryingStateOver) {
  testing::TestHttpServer good(testing::Reply(200, "OK"));
  testing::TestHttpServer bad(testing::Reply(200, "Fail"));
  testing::TestHttpServer silent(testing::CloseWithoutAnswer());
  detail::Pinger pinger;
  EXPECT_TRUE(pinger.Ping(good.port()).good);
  EXPECT_FALSE(pinger.Ping(bad.port()).good);
  EXPECT_TRUE(pinger.Ping(good.port()).good);
  // The silent server gives no answer; the good result and empty error of the next ping show that
  // failure left nothing behind in the client.
  const auto none = pinger.Ping(silent.port());
  EXPECT_FALSE(none.responded);
  EXPECT_FALSE(none.good);
  const auto again = pinger.Ping(good.port());
  EXPECT_TRUE(again.good);
  EXPECT_THAT(again.error, IsEmpty());
}

TEST(Ping, StopRequestCutsAHangingRequestShort) {
  std::promise<void> arrived;
  testing::TestHttpServer service(stallAndSignal(arrived));
  detail::Pinger pinger;  // the full time-out: only the stop request can end this soon
  std::stop_source stop;
  auto result =
      std::async(std::launch::async, [&] { return pinger.Ping(service.port(), stop.get_token()); });
  // Stopping only once the server has the request makes the stop cut an in-flight request, not a
  // connection attempt.
  arrived.get_future().wait();
  stop.request_stop();
  const detail::PingResult r = result.get();
  EXPECT_FALSE(r.responded);
  EXPECT_EQ(service.Requests(), 1u);  // no second attempt once stopped
}

// ---- systemctl ----

struct StatusCase {
  const char* name;
  // A scripted systemctl result: output with exit 0, an exit code with output, or a failure to
  // start the command.
  testing::Outcome outcome;
  bool running;
  friend void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }
};

class ServiceStatusTest : public ::testing::TestWithParam<StatusCase> {};

TEST_P(ServiceStatusTest, RunningOnlyWhenSystemctlSucceedsAndSaysActive) {
  testing::FakeRunner host;
  host.On("systemctl status kesto-web.service", GetParam().outcome);
  // Running needs exit status 0 and an active line: active (exited) counts, activating does not,
  // and active text with exit 1 does not.
  EXPECT_EQ(checkServiceRunning("kesto-web"), GetParam().running);
  ASSERT_EQ(host.Calls().size(), 1u);
  // The status query runs through a shell, as one call.
  EXPECT_TRUE(host.Calls()[0].shell);
  EXPECT_EQ(host.Calls()[0].command, "systemctl status kesto-web.service");
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, ServiceStatusTest,
    ::testing::Values(
        StatusCase{"Running",
                   testing::Output("* kesto-web.service - web\n"
                                   "     Loaded: loaded\n"
                                   "     Active: active (running) since Mon 2026-01-05\n"),
                   true},
        StatusCase{"Exited", testing::Output("     Active: active (exited)\n"), true},
        StatusCase{"Activating", testing::Output("     Active: activating (start)\n"), false},
        StatusCase{"Inactive", testing::Exit(3, "     Active: inactive (dead)\n"), false},
        StatusCase{"ActiveButNonZeroExit", testing::Exit(1, "     Active: active (running)\n"),
                   false},
        StatusCase{"NotFound", testing::Exit(4), false},
        StatusCase{"SystemctlMissing", testing::StartFailure("exec: \"bash\": not found"), false}),
    testing::CaseName());

TEST(ServiceControl, StopAndStartWithoutSudoAndWithTheirCodes) {
  testing::FakeRunner host;
  // Success is an empty optional, and neither command carries sudo.
  EXPECT_EQ(stopService("mendo_core"), std::nullopt);
  EXPECT_EQ(startService("mendo_core"), std::nullopt);
  EXPECT_THAT(host.Commands(), ElementsAre("systemctl stop mendo_core.service",
                                           "systemctl start mendo_core.service"));

  host.On("systemctl stop mendo_core.service", testing::Exit(5));
  host.On("systemctl start mendo_core.service", testing::Exit(1));
  // A failure pairs the stop or start status code with the runner's exit error.
  EXPECT_EQ(stopService("mendo_core"),
            base::MakeError(base::StatusErrorStoppingService, testing::ExitFailure(5)));
  EXPECT_EQ(startService("mendo_core"),
            base::MakeError(base::StatusErrorStartingService, testing::ExitFailure(1)));
}

TEST(ServiceControl, RestartStartsNothingWhenTheStopFails) {
  testing::FakeRunner host;
  host.On("systemctl stop a.service", testing::Exit(1));
  EXPECT_EQ(restartService("a"),
            base::MakeError(base::StatusErrorStoppingService, testing::ExitFailure(1)));
  // The failed stop is the only command run; restart never reaches start.
  EXPECT_THAT(host.Commands(), ElementsAre("systemctl stop a.service"));
}

TEST(ServiceControl, RestartGivesTheStartFailure) {
  testing::FakeRunner host;
  host.On("systemctl start a.service", testing::Exit(1));
  // With a working stop and a failing start, the start error is what restart returns.
  EXPECT_EQ(restartService("a"),
            base::MakeError(base::StatusErrorStartingService, testing::ExitFailure(1)));
  EXPECT_THAT(host.Commands(),
              ElementsAre("systemctl stop a.service", "systemctl start a.service"));
}

struct NameCase {
  const char* name;
  std::string service;
  bool valid;
  friend void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }
};

class ServiceNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(ServiceNameTest, OnlyUnitNamesReachACommandLine) {
  const NameCase& c = GetParam();
  EXPECT_EQ(detail::isValidServiceName(c.service), c.valid);
  // For an invalid name, status reports not running and stop and start return their own error
  // codes, all without recording a single command.
  if (c.valid) return;
  testing::FakeRunner host;
  EXPECT_FALSE(checkServiceRunning(c.service));
  const auto stopped = stopService(c.service);
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(stopped->Code, base::StatusErrorStoppingService);
  const auto started = startService(c.service);
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(started->Code, base::StatusErrorStartingService);
  EXPECT_THAT(host.Commands(), IsEmpty());
}

// Letters, digits, dashes, underscores, @, dots and colons pass, up to 247 characters, while 248
// fails. Empty names, shell metacharacters, quotes, line feeds, globs, slashes, backslash escapes,
// a leading dash that systemctl would read as an option, and non-ASCII bytes all fail.
INSTANTIATE_TEST_SUITE_P(
    Names, ServiceNameTest,
    ::testing::Values(
        NameCase{"Dashes", "kesto-web", true}, NameCase{"Underscore", "mendo_core", true},
        NameCase{"Template", "getty@tty1", true}, NameCase{"DotsAndColons", "a.b:c", true},
        NameCase{"Longest", std::string(247, 'a'), true},
        NameCase{"TooLong", std::string(248, 'a'), false}, NameCase{"Empty", "", false},
        NameCase{"Space", "kesto web", false}, NameCase{"Semicolon", "a;reboot", false},
        NameCase{"CommandSubstitution", "$(touch /tmp/x)", false},
        NameCase{"Backticks", "`id`", false}, NameCase{"Pipe", "a|b", false},
        NameCase{"Redirect", "a>/etc/passwd", false}, NameCase{"Quote", "a'b", false},
        NameCase{"Backslash", "a\\x2db", false}, NameCase{"LineFeed", "a\nreboot", false},
        NameCase{"Glob", "a*", false}, NameCase{"Slash", "../a", false},
        NameCase{"LeadingDashIsAnOption", "-H", false},
        NameCase{"NonAscii", "k\xc3\xa9sto", false}),
    testing::CaseName());

// ---- The cycle ----

// A watcher with a hand-driven clock, a scripted host and a chosen list of applications.
class WatchDogTest : public ::testing::Test {
 protected:
  using TimePoint = std::chrono::steady_clock::time_point;

  // pause becomes WatchDogTimeout, the seconds handed to wait after each cycle; grace becomes
  // WatchDogTimeout2, the seconds a failing service is tolerated after the last restart.
  std::unique_ptr<detail::Watcher> makeWatcher(std::int64_t pause, double grace) {
    config::AppConfig config;
    config.WatchDogTimeout = pause;
    config.WatchDogTimeout2 = grace;
    detail::WatchDogHooks hooks;
    // The clock reads the fixture's now, which only wait and the tests move, so every logged
    // difference is exact.
    hooks.now = [this] { return now; };
    // apps is read on every call, so a test can change the list between cycles.
    hooks.applications = [this] { return apps; };
    // wait records each pause and the command count at that moment, advances the clock by the
    // pause, and ends Run after cycles waits: with cycles = 4 it answers true, true, true, false.
    hooks.wait = [this](std::stop_token, std::chrono::seconds p) {
      pauses.push_back(p);
      commandsAfterCycle.push_back(host.Commands().size());
      now += p;
      return pauses.size() < cycles;
    };
    // A short ping time-out keeps refused and stalling pings quick.
    hooks.pingTimeout = 300ms;
    return std::make_unique<detail::Watcher>(config, hooks);
  }

  void active(const std::string& name) {
    host.On("systemctl status " + name + ".service",
            testing::Output("     Active: active (running) since Mon 2026-01-05 10:00:00 UTC\n"));
  }
  void inactive(const std::string& name) {
    host.On("systemctl status " + name + ".service",
            testing::Exit(3, "     Active: inactive (dead)\n"));
  }

  // The log without the command runner's lines.
  std::vector<std::string> watchdogLines() const {
    std::vector<std::string> out;
    for (auto& l : log.Lines()) {
      if (!l.starts_with("Executing command: ")) out.push_back(l);
    }
    return out;
  }

  std::size_t countLines(const std::string& line) const {
    const auto lines = log.Lines();
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
  }

  testing::LogCapture log;
  testing::FakeRunner host;
  TimePoint now = TimePoint{} + 1000h;
  std::vector<config::Application> apps;
  // One cycle by default; tests that call Run set how many cycles wait lets through.
  std::size_t cycles = 1;
  std::vector<std::chrono::seconds> pauses;
  std::vector<std::size_t> commandsAfterCycle;
};

TEST_F(WatchDogTest, NeverAnsweringServiceIsRestartedOnceTheGracePeriodHasPassed) {
  testing::RefusedPort port;
  apps = {{"mendo_core", port.port()}};
  active("mendo_core");
  cycles = 4;  // at 0, 30, 60 and 90 seconds
  auto w = makeWatcher(30, 60);
  w->Run({});

  EXPECT_THAT(pauses, ElementsAre(30s, 30s, 30s, 30s));
  // Nothing before the cycle at 60 s, the restart then, and a fresh grace period after it.
  EXPECT_THAT(commandsAfterCycle, ElementsAre(0, 0, 3, 3));
  EXPECT_THAT(host.Commands(), ElementsAre("systemctl status mendo_core.service",
                                           "systemctl stop mendo_core.service",
                                           "systemctl start mendo_core.service"));
  const std::string notResponding =
      "Service not responding: mendo_core, Get \"" + pingURL(port.port()) + "\": ";
  const auto lines = watchdogLines();
  // Eleven lines: three each in the cycles at 0 and 30 s (the ping failure and two differences),
  // two at 60 s, where the difference reaches the 60 s grace and the restart follows, and three at
  // 90 s, counted from that restart.
  ASSERT_EQ(lines.size(), 11u) << ::testing::PrintToString(lines);
  EXPECT_THAT(lines[0], StartsWith(notResponding));
  EXPECT_EQ(lines[1], "Difference for coreLastRestart: 0");
  EXPECT_EQ(lines[2], "Difference for coreLastRestart: 0");
  EXPECT_THAT(lines[3], StartsWith(notResponding));
  EXPECT_EQ(lines[4], "Difference for coreLastRestart: 30");
  EXPECT_EQ(lines[5], "Difference for coreLastRestart: 30");
  EXPECT_THAT(lines[6], StartsWith(notResponding));
  EXPECT_EQ(lines[7], "Difference for coreLastRestart: 60");
  EXPECT_THAT(lines[8], StartsWith(notResponding));
  EXPECT_EQ(lines[9], "Difference for coreLastRestart: 30");
  EXPECT_EQ(lines[10], "Difference for coreLastRestart: 30");
}

TEST_F(WatchDogTest, StoppedServiceIsReportedEveryCycleAndNeverStarted) {
  testing::RefusedPort port;
  apps = {{"kesto-web", port.port()}};
  inactive("kesto-web");
  cycles = 4;  // at 0, 60, 120 and 180 seconds
  auto w = makeWatcher(60, 60);
  w->Run({});

  // The cycle at 0 s is inside the grace period; the three later ones find 60 s or more since the
  // start and report the service, but an inactive service is never stopped or started.
  EXPECT_EQ(countLines("Service respond is not OK: kesto-web"), 3u);
  const auto lines = log.Lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.starts_with("Service not responding: kesto-web, ");
                          }),
            4);
  for (const auto& c : host.Commands()) EXPECT_EQ(c, "systemctl status kesto-web.service");
  // Asked twice per decision: once after the missing answer, once before acting on it.
  EXPECT_EQ(host.Commands().size(), 6u);
}

TEST_F(WatchDogTest, PortZeroIsNeverPinged) {
  testing::RefusedPort port;
  // The port-0 entry leaves no command and no log line, while b, 120 s in and past the 60 s grace,
  // is restarted at once.
  apps = {{"unused", 0}, {"b", port.port()}};
  active("unused");
  active("b");
  auto w = makeWatcher(30, 60);
  now += 120s;
  w->Cycle();
  EXPECT_THAT(host.Commands(), ElementsAre("systemctl status b.service", "systemctl stop b.service",
                                           "systemctl start b.service"));
  for (const auto& l : log.Lines()) EXPECT_THAT(l, ::testing::Not(HasSubstr("unused")));
}

TEST_F(WatchDogTest, AfterAGoodAnswerAnotherServiceFailureIsActedOnAtOnce) {
  testing::TestHttpServer a(testing::Reply(500, "OK"));  // the status does not matter
  testing::RefusedPort b;
  apps = {{"a", a.port()}, {"b", b.port()}};
  active("b");
  auto w = makeWatcher(30, 60);
  now += 5s;  // well inside the grace period
  w->Cycle();
  EXPECT_THAT(host.Commands(), ElementsAre("systemctl status b.service", "systemctl stop b.service",
                                           "systemctl start b.service"));
  // No difference is logged for b: a's good answer lets the watcher act without the grace period.
  EXPECT_EQ(countLines("Difference for coreLastRestart: 5"), 0u);
}

TEST_F(WatchDogTest, WithoutAGoodAnswerAFailureWaitsForTheGracePeriod) {
  testing::TestHttpServer a(testing::Reply(200, "Fail"));
  testing::RefusedPort b;
  apps = {{"a", a.port()}, {"b", b.port()}};
  active("a");
  active("b");
  auto w = makeWatcher(30, 60);
  now += 5s;
  w->Cycle();
  // a answering Fail is no good answer, so b's failure 5 s in waits out the 60 s grace, and a,
  // also inside it, is left alone.
  EXPECT_THAT(host.Commands(), IsEmpty());
  EXPECT_EQ(countLines("Difference for coreLastRestart: 5"), 3u);  // once for a, twice for b
}

TEST_F(WatchDogTest, SharedGraceStateDelaysASecondFailingService) {
  testing::TestHttpServer healthy(testing::Reply(200, "OK"));
  testing::RefusedPort a;
  testing::RefusedPort b;
  apps = {{"healthy", healthy.port()}, {"a", a.port()}, {"b", b.port()}};
  active("a");
  active("b");
  auto w = makeWatcher(30, 60);
  now += 5s;
  w->Cycle();
  // a is restarted at once thanks to the good answer; that restart starts a new grace period,
  // so b waits.
  EXPECT_THAT(host.Commands(), ElementsAre("systemctl status a.service", "systemctl stop a.service",
                                           "systemctl start a.service"));
  // b, checked after a's restart, finds a difference of 0 and is only logged, twice, as a failing
  // service inside the grace period is.
  EXPECT_EQ(countLines("Difference for coreLastRestart: 0"), 2u);
}

TEST_F(WatchDogTest, FailingStopLeavesTheServiceUnstartedAndSaysWhy) {
  testing::RefusedPort port;
  apps = {{"a", port.port()}};
  active("a");
  host.On("systemctl stop a.service", testing::Exit(1));
  auto w = makeWatcher(30, 60);
  now += 60s;
  w->Cycle();
  EXPECT_THAT(host.Commands(),
              ElementsAre("systemctl status a.service", "systemctl stop a.service"));
  // The stop failure is logged with the name and the runner's error, and start never runs.
  EXPECT_TRUE(log.Contains("Error restarting service a: exit status 1"));
}

TEST_F(WatchDogTest, WrongAnswerFromARunningServiceRestartsIt) {
  testing::TestHttpServer service(testing::Reply(200, "OK\n"));
  apps = {{"a", service.port()}};
  active("a");
  auto w = makeWatcher(30, 60);
  now += 60s;
  w->Cycle();
  EXPECT_THAT(host.Commands(), ElementsAre("systemctl status a.service", "systemctl stop a.service",
                                           "systemctl start a.service"));
  EXPECT_THAT(watchdogLines(),
              ElementsAre("Difference for coreLastRestart: 60", "Service respond is not OK: a"));
}

TEST_F(WatchDogTest, FailedRestartAfterAWrongAnswerIsLoggedAndStartsANewGracePeriod) {
  testing::TestHttpServer service(testing::Reply(200, "Fail"));
  apps = {{"a", service.port()}};
  active("a");
  host.On("systemctl start a.service", testing::Exit(1));
  cycles = 2;
  auto w = makeWatcher(30, 60);
  now += 60s;
  w->Run({});
  EXPECT_TRUE(log.Contains("Error restarting service: a"));
  // The second cycle, 30 s later, is inside the new grace period.
  EXPECT_THAT(commandsAfterCycle, ElementsAre(3, 3));
  // The failed restart still reset the clock: 30 s later the difference is 30, not 90.
  EXPECT_TRUE(log.Contains("Difference for coreLastRestart: 30"));
}

TEST_F(WatchDogTest, GoodAnswersKeepTheServiceAlone) {
  testing::TestHttpServer service(testing::Reply(200, "OK"));
  apps = {{"a", service.port()}};
  active("a");
  cycles = 3;
  // A zero pause: the recorded pauses are all 0 s and the clock moves only by the 600 s set before
  // Run.
  auto w = makeWatcher(0, 60);
  now += 600s;
  w->Run({});
  EXPECT_THAT(host.Commands(), IsEmpty());
  EXPECT_THAT(watchdogLines(), IsEmpty());
  // One ping per cycle, and a good answer leaves nothing to log or run.
  EXPECT_EQ(service.Requests(), 3u);
  EXPECT_THAT(pauses, ElementsAre(0s, 0s, 0s));  // cycles follow each other without pause
}

TEST_F(WatchDogTest, EntriesWhoseNameIsNoUnitNameAreNeverActedOn) {
  testing::RefusedPort port;
  apps = {{"a;reboot", port.port()}, {"$(reboot)", port.port()}, {"kesto web", port.port()}};
  // Every command would be answered as running, so an empty command list shows the names were
  // refused before any command was built.
  host.When([](const testing::Call&) { return true; },
            testing::Output("Active: active (running)\n"));
  cycles = 2;
  auto w = makeWatcher(30, 60);
  now += 600s;
  w->Run({});
  EXPECT_THAT(host.Commands(), IsEmpty());
  // Three lines over two cycles: each bad name is reported once, not once per cycle.
  EXPECT_THAT(watchdogLines(),
              ElementsAre("Not watching application \"a;reboot\": not a valid service name",
                          "Not watching application \"$(reboot)\": not a valid service name",
                          "Not watching application \"kesto web\": not a valid service name"));
}

TEST_F(WatchDogTest, MetricsTellEachApplicationsAnswerAndItsRestarts) {
  testing::TestHttpServer healthy(testing::Reply(200, "OK"));
  testing::RefusedPort hung;
  testing::TestHttpServer broken(testing::Reply(200, "Fail"));
  apps = {{"healthy", healthy.port()}, {"hung", hung.port()}, {"broken", broken.port()}};
  active("hung");
  active("broken");
  host.On("systemctl start broken.service", testing::Exit(1));
  // Without a grace period every failure is acted on at once.
  auto w = makeWatcher(30, 0);
  w->Cycle();

  // Answering is 1 only for the good answer; restarts are counted per application and outcome, so
  // broken's failed start counts under failed and not ok.
  const auto& m = base::metrics::Agent();
  EXPECT_EQ(m.applicationAnswering.Value({"healthy"}), 1);
  EXPECT_EQ(m.applicationAnswering.Value({"hung"}), 0);
  EXPECT_EQ(m.applicationAnswering.Value({"broken"}), 0);
  EXPECT_EQ(m.applicationRestarts.Value({"healthy", "ok"}), 0);
  EXPECT_EQ(m.applicationRestarts.Value({"hung", "ok"}), 1);
  EXPECT_EQ(m.applicationRestarts.Value({"broken", "failed"}), 1);
  EXPECT_EQ(m.applicationRestarts.Value({"broken", "ok"}), 0);

  // An application no longer listed leaves the metrics.
  apps = {{"healthy", healthy.port()}};
  w->Cycle();
  EXPECT_EQ(m.applicationAnswering.Value({"healthy"}), 1);
  // Dropped applications no longer give a value, rather than keeping their last ones; healthy
  // keeps its 1.
  EXPECT_FALSE(m.applicationAnswering.Value({"hung"}));
  EXPECT_FALSE(m.applicationRestarts.Value({"broken", "failed"}));
}

TEST(WatchDogTask, StopsWhileWaitingBetweenCycles) {
  std::promise<void> pinged;
  std::atomic<bool> first{true};
  testing::TestHttpServer service([&](testing::TestHttpConnection& conn) {
    if (conn.ReadRequest().empty()) return;
    conn.Write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nOK");
    if (first.exchange(false)) pinged.set_value();
  });
  testing::LogCapture log;
  testing::FakeRunner host;
  config::AppConfig config;
  // An hour-long pause with the real wait: only the stop can end it within the test.
  config.WatchDogTimeout = 3600;
  config.WatchDogTimeout2 = 60;
  detail::WatchDogHooks hooks;
  hooks.applications = [&] { return std::vector<config::Application>{{"a", service.port()}}; };
  {
    // watcher is declared before task, so at the closing brace task is destroyed first: jthread's
    // destructor requests the stop and joins while the watcher still exists.
    detail::Watcher watcher(config, hooks);
    std::jthread task([&](std::stop_token stop) { watcher.Run(stop); });
    pinged.get_future().wait();
    // Leaving the scope asks the task to stop and joins it: an hour-long pause must not hold it.
  }
  // One ping and no systemctl command: the good answer left nothing to do, and the stop came
  // during the first pause.
  EXPECT_EQ(service.Requests(), 1u);
  EXPECT_THAT(host.Commands(), IsEmpty());
}

}  // namespace
}  // namespace trellick::supervision
