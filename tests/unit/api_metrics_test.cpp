// What the API counts of itself: the labels of a request, the result a change's answer tells, the
// counting around each handler, and the /metrics endpoint.
#include "api/api_metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "api/handlers.h"
#include "base/agent_metrics.h"
#include "base/error.h"
#include "captured_lines.h"

namespace trellick::api {
namespace {

using ::testing::StartsWith;

Request scrapeRequest(std::string method, std::string path) {
  Request r;
  r.Method = std::move(method);
  r.Path = std::move(path);
  r.RequestURI = r.Path;
  return r;
}

double answeredCount(std::string_view route, std::string_view status) {
  return base::metrics::Agent().apiRequests.Value({route, status}).value_or(0);
}
double changeCount(std::string_view endpoint, std::string_view result) {
  return base::metrics::Agent().hostChanges.Value({endpoint, result}).value_or(0);
}

// Every path of the API's route table.
const char* const kServedPaths[] = {
    "/api/config", "/api/ntp-status", "/api/config/catalog",   "/api/datetime", "/api/ip",
    "/api/ping",   "/api/notify",     "/api/synchronize-time", "/api/version",  "/api/set-swap",
    "/metrics"};

TEST(RouteLabel, ServedPathsStandForThemselvesAndEveryOtherIsOther) {
  for (const char* path : kServedPaths) EXPECT_EQ(RouteLabel(path), path);
  for (const char* path : {"/", "", "/api/ping/", "//api/ping", "/API/PING", "/api/config/x",
                           "/metrics/", "/api/ping\n"}) {
    EXPECT_EQ(RouteLabel(path), "other") << path;
  }
}

TEST(StatusClass, IsTheFirstDigitAndAnOddStatusCountsAsTheServerError) {
  const std::pair<int, const char*> cases[] = {
      {100, "1xx"}, {200, "2xx"}, {204, "2xx"}, {301, "3xx"},  {404, "4xx"}, {431, "4xx"},
      {599, "5xx"}, {600, "5xx"}, {0, "5xx"},   {-200, "5xx"}, {99, "5xx"}};
  for (const auto& [status, cls] : cases) EXPECT_EQ(StatusClass(status), cls) << status;
}

TEST(ChangeResult, IsWhatTheAnswerTellsItsCaller) {
  struct Case {
    int status;
    std::string body;
    const char* result;
  };
  const Case cases[] = {
      {200, "", "ok"},
      {200, base::ToJSON(base::Error{}), "ok"},
      {200, base::ToJSON(base::MakeError(base::StatusNotSameNetwork)), "failed"},
      {200, R"({"error_code": "701"})", "failed"},
      {200, R"({"error":"","status":"Success"})", "ok"},
      {200, R"({"error":"no room","status":"Failed"})", "failed"},
      {200, "not JSON", "ok"},
      {403, "403 Forbidden: web pages may not change the appliance's settings\n", "failed"},
      {500, "Internal Server Error\n", "failed"},
  };
  for (const auto& c : cases) {
    ResponseWriter w;
    w.WriteHeader(c.status);
    w.Write(c.body);
    EXPECT_EQ(ChangeResult(w), c.result) << c.status << " " << c.body;
  }
}

TEST(Counted, CountsEachAnswerByRouteAndEachChangeByItsResult) {
  testing::LogCapture log;
  const Handler ok = [](ResponseWriter& w, const Request&) { w.Write("OK"); };
  const Handler refused = [](ResponseWriter& w, const Request&) {
    w.Write(base::ToJSON(base::MakeError(base::StatusNotSameNetwork)));
  };
  const double pings = answeredCount("/api/ping", "2xx");
  const double others = answeredCount("other", "4xx");
  const double okChanges = changeCount("/api/ip", "ok");
  const double failedChanges = changeCount("/api/ip", "failed");
  const double busy = changeCount("/api/config", "busy");

  ResponseWriter w1;
  Counted({ok, {}}).handler(w1, scrapeRequest("GET", "/api/ping"));
  EXPECT_EQ(w1.Body(), "OK");
  ResponseWriter w2;
  Counted(NewRouter().Resolve(scrapeRequest("GET", "/no/such/path")))
      .handler(w2, scrapeRequest("GET", "/no/such/path"));
  EXPECT_EQ(w2.Status(), 404);
  ResponseWriter w3;
  Counted({ok, writeHostBusy}).handler(w3, scrapeRequest("POST", "/api/ip"));
  ResponseWriter w4;
  Counted({refused, writeHostBusy}).handler(w4, scrapeRequest("POST", "/api/ip"));
  ResponseWriter w5;
  const Dispatch change = Counted(NewRouter().Resolve(scrapeRequest("POST", "/api/config")));
  ASSERT_TRUE(change.whenBusy);
  change.whenBusy(w5, scrapeRequest("POST", "/api/config"));

  EXPECT_EQ(answeredCount("/api/ping", "2xx"), pings + 1);
  EXPECT_EQ(answeredCount("other", "4xx"), others + 1);
  EXPECT_EQ(changeCount("/api/ip", "ok"), okChanges + 1);
  EXPECT_EQ(changeCount("/api/ip", "failed"), failedChanges + 1);
  EXPECT_EQ(changeCount("/api/config", "busy"), busy + 1);
  EXPECT_EQ(changeCount("/api/config", "ok") + changeCount("/api/config", "failed"), 0);
}

TEST(EnsureHostChangeSeries, EveryChangeOfTheRouteTableHasItsSeriesFromTheStart) {
  EnsureHostChangeSeries();
  const Router router = NewRouter();
  for (const char* path : kServedPaths) {
    for (const char* method : {"GET", "POST", "PUT", "DELETE"}) {
      if (!router.Resolve(scrapeRequest(method, path)).whenBusy) continue;
      for (const char* result : {"ok", "failed", "busy"}) {
        EXPECT_TRUE(base::metrics::Agent().hostChanges.Value({path, result}))
            << method << " " << path << " " << result;
      }
    }
  }
}

TEST(MetricsHandler, AnswersReadsWithTheExpositionAndRefusesOtherMethods) {
  for (const char* method : {"GET", "HEAD"}) {
    ResponseWriter w;
    metricsHandler(w, scrapeRequest(method, "/metrics"));
    EXPECT_EQ(w.Status(), 200);
    EXPECT_EQ(w.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_THAT(w.Body(), StartsWith("# HELP trellick_build_info "));
  }
  for (const char* method : {"POST", "PUT", "DELETE"}) {
    ResponseWriter w;
    metricsHandler(w, scrapeRequest(method, "/metrics"));
    EXPECT_EQ(w.Status(), 405);
    EXPECT_EQ(w.Header("Allow"), "GET, HEAD");
  }
}

}  // namespace
}  // namespace trellick::api
