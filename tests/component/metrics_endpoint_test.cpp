// GET /metrics over a real connection through the API's own dispatcher: the answer's form, what the
// requests before it counted, and Prometheus's own checker on the whole text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "api/api_metrics.h"
#include "api/handlers.h"
#include "api/http_server.h"
#include "api/routes.h"
#include "base/agent_metrics.h"
#include "base/command.h"
#include "captured_lines.h"
#include "fake_runner.h"
#include "http_test_client.h"
#include "scoped_work_dir.h"

namespace trellick::api {
namespace {

using ::testing::HasSubstr;

// Serves the API through NewDispatcher on loopback, with a version file in the scratch directory
// so that /api/version answers known text.
class MetricsEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.Write("version", "1.4.2-17\n");
    RouterSettings settings;
    settings.VersionFile = (dir.path() / "version").string();
    ServerOptions options;
    options.Address = "127.0.0.1";
    options.Port = 0;
    // Port 0 lets the system pick a free port; the one actually bound is read back with Port()
    // only after Start() has succeeded.
    server = std::make_unique<HttpServer>(NewDispatcher(settings), options);
    ASSERT_EQ(server->Start(), std::nullopt);
    port = server->Port();
  }

  std::optional<testing::HttpAnswer> Fetch(std::string_view method, std::string_view target) {
    return testing::Fetch(port, method, target);
  }

  testing::ScopedWorkDir dir;
  testing::LogCapture log;
  testing::FakeRunner host;
  std::unique_ptr<HttpServer> server;
  std::uint16_t port = 0;
};

// One whole exposition line: the leading and trailing line feeds keep a match from starting or
// ending inside another sample, so an expected 3 cannot match a sample reading 30, and FormatValue
// spells the number as the exporter does.
std::string sample(std::string_view route, std::string_view status, double value) {
  return "\ntrellick_api_requests_total{route=\"" + std::string(route) + "\",status=\"" +
         std::string(status) + "\"} " + base::metrics::detail::FormatValue(value) + "\n";
}

TEST_F(MetricsEndpointTest, AScrapeTellsWhatCameBeforeItAndPromtoolAcceptsIt) {
  // The counters belong to the whole process and earlier tests may have raised them, so each is
  // read before the requests and only the increase is checked; a series not yet present counts as
  // 0.
  auto& m = base::metrics::Agent();
  const auto count = [&m](std::string_view route, std::string_view status) {
    return m.apiRequests.Value({route, status}).value_or(0);
  };
  // Label values from files may hold anything the format must escape.
  m.cameraLastSuccess.Set({"Cam \"A\"\\ \n\xff", "http://[fe80::1]:8080"}, 1);
  const double pings = count("/api/ping", "2xx");
  const double versions = count("/api/version", "2xx");
  // Both the unknown path and the malformed request below are counted under other and 4xx, hence
  // the increase of 2 expected later.
  const double others = count("other", "4xx");
  const double scrapes = count("/metrics", "2xx");

  host.On("echo \"OK\"", testing::Output("OK\n"));
  ASSERT_EQ(Fetch("GET", "/api/ping")->body, "OK");
  ASSERT_EQ(Fetch("GET", "/api/version")->body, "1.4.2-17\n");
  ASSERT_EQ(Fetch("GET", "/api/nothing-here")->status, 404);
  testing::HttpTestClient malformed(port);
  ASSERT_TRUE(malformed.Send("NOT HTTP\r\n\r\n"));
  ASSERT_EQ(malformed.Read()->status, 400);

  const auto scrape = Fetch("GET", "/metrics");
  ASSERT_TRUE(scrape);
  EXPECT_EQ(scrape->status, 200);
  EXPECT_EQ(scrape->Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_THAT(scrape->body, HasSubstr(sample("/api/ping", "2xx", pings + 1)));
  EXPECT_THAT(scrape->body, HasSubstr(sample("/api/version", "2xx", versions + 1)));
  EXPECT_THAT(scrape->body, HasSubstr(sample("other", "4xx", others + 2)));
  // Quote, backslash and line feed in the label value are escaped, and the lone 0xFF byte, not
  // valid UTF-8, comes out as the replacement character U+FFFD.
  EXPECT_THAT(scrape->body, HasSubstr("{camera=\"Cam \\\"A\\\"\\\\ \\n\xEF\xBF\xBD\","
                                      "address=\"http://[fe80::1]:8080\"} 1\n"));
  // The scrape itself is counted once answered.
  EXPECT_EQ(count("/metrics", "2xx"), scrapes + 1);

  const auto head = Fetch("HEAD", "/metrics");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body, "");
  EXPECT_EQ(Fetch("POST", "/metrics")->status, 405);

  // Prometheus's own checker: the text parses, and follows its naming rules.
  const base::ProcessOutcome check = base::SystemProcessRunner().Run(
      {{"promtool", "check", "metrics"}, base::Capture::Combined, scrape->body});
  // The check is skipped only when promtool could not be started outside CI; with CI set, a
  // missing tool fails the test.
  if (check.err && check.err->kind == base::FailureKind::NotStarted && !std::getenv("CI")) {
    GTEST_SKIP() << "promtool is not installed (tools/install-deps installs it)";
  }
  // The output is stdout and stderr combined, so an empty text means the checker printed no
  // warning either.
  EXPECT_FALSE(check.err) << check.err->text << ": " << check.output;
  EXPECT_EQ(check.output, "");
}

}  // namespace
}  // namespace trellick::api
