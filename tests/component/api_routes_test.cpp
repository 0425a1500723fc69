// The API's router, answer conventions and basic endpoints, over a real TCP connection on loopback
// with the host replaced by the fake runner.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "api/handlers.h"
#include "api/routes.h"
#include "captured_lines.h"
#include "fake_host_files.h"
#include "fake_runner.h"
#include "http_test_client.h"
#include "named_cases.h"
#include "scoped_work_dir.h"
#include "startup.h"

namespace trellick::api {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

class RemoteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.Write("version", "1.4.2-17\n");
    RouterSettings settings;
    settings.VersionFile = (dir.path() / "version").string();
    ServerOptions options;
    options.Address = "127.0.0.1";
    options.Address = "127.0.0.1";
    options.Port = 0;
    server = std::make_unique<HttpServer>(
        [router = NewRouter(settings)](ResponseWriter& w, const Request& r) {
          router.ServeHTTP(w, r);
        },
        options);
    ASSERT_EQ(server->Start(), std::nullopt);
    port = server->Port();
  }

  std::optional<testing::HttpAnswer> Fetch(std::string_view method, std::string_view target) {
    return testing::Fetch(port, method, target);
  }

  testing::ScopedWorkDir dir;
  testing::LogCapture log;
  testing::FakeHostFiles files;  // chrony's file and the route table, missing
  testing::FakeRunner host;
  std::unique_ptr<HttpServer> server;
  std::uint16_t port = 0;
};

struct ConventionCase {
  const char* name;
  const char* method;
  const char* target;
  int status;
  const char* body;
  const char* location;     // nullptr: no Location header
  const char* contentType;  // nullptr: no Content-Type header
  friend void PrintTo(const ConventionCase& c, std::ostream* os) { *os << c.name; }
};

class ApiConventionTest : public RemoteTest,
                          public ::testing::WithParamInterface<ConventionCase> {};

TEST_P(ApiConventionTest, AnswerAsClientsExpect) {
  const auto& c = GetParam();
  host.On("echo \"OK\"", testing::Output("OK\n"));
  auto a = Fetch(c.method, c.target);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, c.status);
  EXPECT_EQ(a->body, c.body);
  if (c.location) {
    EXPECT_EQ(a->Header("Location"), c.location);
  } else {
    EXPECT_FALSE(a->Has("Location"));
  }
  if (c.contentType) {
    EXPECT_EQ(a->Header("Content-Type"), c.contentType);
  } else {
    EXPECT_FALSE(a->Has("Content-Type")) << a->Header("Content-Type");
  }
}

constexpr const char* kText = "text/plain; charset=utf-8";

INSTANTIATE_TEST_SUITE_P(
    Cases, ApiConventionTest,
    ::testing::Values(
        ConventionCase{"Ping", "GET", "/api/ping", 200, "OK", nullptr, kText},
        ConventionCase{"AnyMethodReachesTheHandler", "DELETE", "/api/ping", 200, "OK", nullptr,
                       kText},
        ConventionCase{"EscapedPathMatchesItsDecodedForm", "GET", "/api/%70ing", 200, "OK", nullptr,
                       kText},
        ConventionCase{"UnknownPath", "GET", "/api/unknown", 404, "404 page not found\n", nullptr,
                       kText},
        ConventionCase{"Root", "GET", "/", 404, "404 page not found\n", nullptr, kText},
        ConventionCase{"PathsAreCaseSensitive", "GET", "/API/PING", 404, "404 page not found\n",
                       nullptr, kText},
        ConventionCase{"TrailingSlashIsAnotherPath", "GET", "/api/ping/", 404,
                       "404 page not found\n", nullptr, kText},
        ConventionCase{"DoubledSlashRedirects", "GET", "//api/ping", 301, "", "/api/ping", nullptr},
        ConventionCase{"DotSegmentRedirectsWithItsQuery", "POST", "/api/./notify?a=1&b=x%20y", 301,
                       "", "/api/notify?a=1&b=x%20y", nullptr},
        ConventionCase{"DotDotSegmentRedirects", "GET", "/api/x/../version", 301, "",
                       "/api/version", nullptr},
        ConventionCase{"DotDotAboveTheRootStaysAtTheRoot", "GET", "/../api/ping", 301, "",
                       "/api/ping", nullptr},
        ConventionCase{"CleaningKeepsTheTrailingSlash", "GET", "/api//ping/", 301, "", "/api/ping/",
                       nullptr},
        ConventionCase{"RedirectEscapesWhatItDecoded", "GET", "//api/a%20b", 301, "", "/api/a%20b",
                       nullptr},
        ConventionCase{"NotifyIsEmpty", "POST", "/api/notify?device=cam1&event=x", 200, "", nullptr,
                       nullptr},
        ConventionCase{"Version", "GET", "/api/version", 200, "1.4.2-17\n", nullptr, kText}),
    testing::CaseName());

TEST_F(RemoteTest, EveryRouteOfTheTableIsInPlace) {
  for (const char* path :
       {"/api/config", "/api/ntp-status", "/api/config/catalog", "/api/datetime", "/api/ip",
        "/api/ping", "/api/notify", "/api/synchronize-time", "/api/version", "/api/set-swap"}) {
    auto a = Fetch("GET", path);
    ASSERT_TRUE(a) << path;
    EXPECT_EQ(a->status, 200) << path;
  }
}

struct PingHandlerCase {
  const char* name;
  testing::Outcome outcome;
  const char* body;
  friend void PrintTo(const PingHandlerCase& c, std::ostream* os) { *os << c.name; }
};

class PingHandlerTest : public RemoteTest, public ::testing::WithParamInterface<PingHandlerCase> {};

TEST_P(PingHandlerTest, AnswersWhatTheShellCommandGave) {
  const auto& c = GetParam();
  host.On("echo \"OK\"", c.outcome);
  auto a = Fetch("GET", "/api/ping");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body, c.body);
  EXPECT_THAT(host.Commands(), ElementsAre("echo \"OK\""));
  ASSERT_EQ(host.Calls().size(), 1u);
  EXPECT_TRUE(host.Calls()[0].shell);
  EXPECT_TRUE(log.Contains("Executing command: echo \"OK\""));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PingHandlerTest,
    ::testing::Values(PingHandlerCase{"Works", testing::Output("OK\n"), "OK"},
                      PingHandlerCase{"OutputBeginningWithOK", testing::Output("OKAY"), "OK"},
                      PingHandlerCase{"CommandFails", testing::Exit(1), "Failed"},
                      PingHandlerCase{"ShellCannotStart",
                                      testing::StartFailure("fork/exec bash: resource temporarily "
                                                            "unavailable"),
                                      "Failed"},
                      PingHandlerCase{"OtherOutput", testing::Output("ko\n"), ""}),
    testing::CaseName());

TEST_F(RemoteTest, MissingVersionFileAnswers801WithTheFileError) {
  std::filesystem::remove(dir.path() / "version");
  auto a = Fetch("GET", "/api/version");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  const std::string reason =
      "open " + (dir.path() / "version").string() + ": no such file or directory";
  EXPECT_EQ(a->body, "{\n\t\"error_code\": 801,\n\t\"error_message\": \"" + reason + "\"\n}");
  EXPECT_TRUE(log.Contains("Internal server error: " + reason));
}

TEST_F(RemoteTest, VersionIsSentByteForByte) {
  const std::string text = "2.0.0 <beta> & more\r\nsecond line\n";
  dir.Write("version", text);
  auto a = Fetch("GET", "/api/version");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, text);
}

TEST_F(RemoteTest, APingWaitingOnItsCommandHoldsUpNoOtherRequest) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  host.Handle([&](const testing::Call&) -> std::optional<testing::Outcome> {
    started.set_value();
    released.wait();
    return testing::Output("OK\n");
  });
  auto ping = std::async(std::launch::async, [&] { return Fetch("GET", "/api/ping"); });
  ASSERT_EQ(started.get_future().wait_for(testing::kAnswerWait), std::future_status::ready);
  auto version = Fetch("GET", "/api/version");
  ASSERT_TRUE(version);
  EXPECT_EQ(version->body, "1.4.2-17\n");
  EXPECT_EQ(ping.wait_for(0s), std::future_status::timeout);  // still waiting on its command
  release.set_value();
  auto answer = ping.get();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "OK");
}

TEST(ApiAnswerFunctionsTest, BadRequestLogsTheDescriptionAndTheMessage) {
  testing::LogCapture log;
  ResponseWriter w;
  writeBadRequest(w, base::StatusBadJSON, "Item not found in catalog: foo");
  EXPECT_THAT(log.Lines(), ElementsAre("Bad request: Bad JSON: Item not found in catalog: foo"));
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(
      w.Body(),
      "{\n\t\"error_code\": 403,\n\t\"error_message\": \"Item not found in catalog: foo\"\n}");

  // A code without a table row and no message.
  ResponseWriter empty;
  writeBadRequest(empty, 42, "");
  EXPECT_EQ(log.Lines().back(), "Bad request: Code: 42: ");
  EXPECT_EQ(empty.Body(), "{\n\t\"error_code\": 42\n}");
}

TEST(ApiAnswerFunctionsTest, InternalServerErrorLogsTheDescriptionAndWritesTheJSON) {
  testing::LogCapture log;
  ResponseWriter w;
  writeInternalServerError(w, base::MakeError(base::StatusNtpSettingError));
  EXPECT_THAT(log.Lines(), ElementsAre("Internal server error: NTP setting error"));
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Body(), "{\n\t\"error_code\": 505\n}");

  ResponseWriter withCause;
  writeInternalServerError(
      withCause, base::MakeError(base::StatusExecutingCommandError, testing::ExitFailure(3)));
  EXPECT_EQ(log.Lines().back(), "Internal server error: exit status 3");
  EXPECT_EQ(withCause.Body(),
            "{\n\t\"error_code\": 701,\n\t\"error_message\": \"exit status 3\"\n}");
}

// A port nobody listens on once the function returns (taken by binding, then released).
std::uint16_t freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

TEST(ApiRouteTest, ServesUntilStoppedAndTakesThePortOverOnceItComesFree) {
  testing::LogCapture log;
  testing::FakeRunner host;
  host.On("echo \"OK\"", testing::Output("OK\n"));
  const std::uint16_t port = freePort();
  std::stop_source stop;
  ServerOptions options;
  options.Address = "127.0.0.1";
  options.Port = port;
  options.ListenRetry = 50ms;
  auto serving = std::async(std::launch::async, [&] { Route(stop.get_token(), options); });

  std::optional<testing::HttpAnswer> a;
  for (int i = 0; i < 300 && !a; ++i) {  // until the first one listens
    a = testing::Fetch(port, "GET", "/api/ping");
    if (!a) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "OK");

  // The first Route holds the port: a second one logs the failure and keeps trying.
  std::stop_source second;
  auto waiting = std::async(std::launch::async, [&] { Route(second.get_token(), options); });
  EXPECT_TRUE(log.WaitFor(
      "listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: address already in use", 30s));
  EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);

  stop.request_stop();
  ASSERT_EQ(serving.wait_for(testing::kAnswerWait), std::future_status::ready);
  EXPECT_TRUE(log.WaitFor("API listening on port " + std::to_string(port), 30s));
  a = testing::Fetch(port, "GET", "/api/ping");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "OK");

  second.request_stop();
  ASSERT_EQ(waiting.wait_for(testing::kAnswerWait), std::future_status::ready);
  EXPECT_FALSE(testing::HttpTestClient(port).Connected());
}

TEST(ApiStartTest, TheStartGoesOnWithoutTheApiWhenItsPortIsTaken) {
  // Hold a port of the loopback address and ask the start to serve there.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t length = sizeof a;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length), 0);
  // The locale file and the camera list in the test's working directory, never the machine's own;
  // the discovery responder on loopback.
  const trellick::StartOptions options{"127.0.0.1", ntohs(a.sin_port), "default-locale",
                                       "pipeline-config.json", "127.0.0.1"};

  testing::ScopedWorkDir dir;
  dir.Write("config/applications.json", "[]");
  testing::LogCapture log;
  testing::FakeRunner host;
  host.On("hostname", testing::Output("appliance\n"));

  std::stop_source stop;
  auto done = std::async(std::launch::async,
                         [&] { return trellick::EntryPoint(stop.get_token(), options); });
  EXPECT_TRUE(log.WaitFor(
      "listen tcp 127.0.0.1:" + std::to_string(options.apiPort) + ": bind: address already in use",
      30s));
  EXPECT_EQ(done.wait_for(0s), std::future_status::timeout);  // still running, without the API
  stop.request_stop();
  EXPECT_EQ(done.get(), 0);
  ::close(fd);
}

}  // namespace
}  // namespace trellick::api
