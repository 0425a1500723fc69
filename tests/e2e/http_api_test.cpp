// The HTTP API as a management tool on the LAN sees it: ping, version, notify and the router's own
// answers, from the installed agent in a fresh appliance.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "appliance_test.h"

namespace trellick::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Optional;

constexpr const char* kText = "text/plain; charset=utf-8";

class HttpApiTest : public ApplianceTest {};

TEST_F(HttpApiTest, PingVersionNotifyAndTheRoutersAnswersFromTheLan) {
  // A version of this appliance's own, so the answer can only come from its file.
  ASSERT_TRUE(sandbox().WriteFile("/etc/kesto/version", "4.3.1-e2e\n"));
  ASSERT_EQ(sandbox().StartAgent(), "");

  const HttpResponse ping = sandbox().Http("GET", "/api/ping");
  ASSERT_EQ(ping.error, "");
  EXPECT_EQ(ping.status, 200);
  EXPECT_EQ(ping.body, "OK");
  EXPECT_THAT(ping.Header("Content-Type"), Optional(std::string(kText)));
  // The ping really ran a shell on the appliance.
  EXPECT_TRUE(sandbox().WaitForLog("Executing command: echo \"OK\"")) << sandbox().Log();

  const HttpResponse version = sandbox().Http("GET", "/api/version");
  EXPECT_EQ(version.status, 200);
  EXPECT_EQ(version.body, "4.3.1-e2e\n");

  const HttpResponse notify = sandbox().Http("POST", "/api/notify?event=recording&camera=2");
  EXPECT_EQ(notify.status, 200);
  EXPECT_EQ(notify.body, "");
  EXPECT_EQ(notify.Header("Content-Type"), std::nullopt);

  const HttpResponse unknown = sandbox().Http("GET", "/api/unknown");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "404 page not found\n");

  const HttpResponse unclean = sandbox().Http("GET", "//api/ping?x=1");
  EXPECT_EQ(unclean.status, 301);
  EXPECT_THAT(unclean.Header("Location"), Optional(std::string("/api/ping?x=1")));

  EXPECT_FALSE(sandbox().AgentExit().has_value()) << "the agent keeps running";
}

// An image on a web page that a technician on the LAN opens: the browser sends a plain GET with
// the page's address in Referer, and neither Origin nor Sec-Fetch-Site.
TEST_F(HttpApiTest, AnImageOnAnotherSitesPageCannotSwitchSwapOff) {
  ASSERT_EQ(sandbox().StartAgent(), "");
  ASSERT_EQ(sandbox().Http("GET", "/api/set-swap?swap=1&size=16").body,
            R"({"error":"","status":"Success"})");
  const auto config = sandbox().ReadFile("/opt/trellick/config/config.json");
  sandbox().ClearJournal();

  const auto fromPage = sandbox().Exec(
      Side::Lan, {"curl", "-s", "-w", "\n%{http_code}", "-H",
                  "Referer: http://evil.example/cats.html", "-H", "User-Agent: Mozilla/5.0",
                  "http://" + sandbox().Info("APPLIANCE_IP") + ":8082/api/set-swap?swap=0"});
  ASSERT_TRUE(fromPage.ok()) << fromPage.err;
  EXPECT_EQ(fromPage.out,
            "403 Forbidden: web pages may not change the appliance's settings\n\n403");
  EXPECT_TRUE(sandbox().WaitForLog("Refused GET /api/set-swap from a web page")) << sandbox().Log();
  // Swap is still on, as the settings say: no script ran.
  EXPECT_THAT(sandbox().State("swaps").value_or(""), HasSubstr("/swapfile"));
  EXPECT_EQ(sandbox().ReadFile("/opt/trellick/config/config.json"), config);
  for (const auto& line : sandbox().Journal()) EXPECT_THAT(line, Not(HasSubstr("swap")));
}

TEST_F(HttpApiTest, MissingVersionFileAnswersTheErrorJson) {
  ASSERT_TRUE(sandbox().RemoveFile("/etc/kesto/version"));
  ASSERT_EQ(sandbox().StartAgent(), "");
  const HttpResponse version = sandbox().Http("GET", "/api/version");
  EXPECT_EQ(version.status, 200);
  EXPECT_EQ(
      version.body,
      "{\n\t\"error_code\": 801,\n\t\"error_message\": \"open /etc/kesto/version: no such file "
      "or directory\"\n}");
  EXPECT_TRUE(sandbox().WaitForLog(
      "Internal server error: open /etc/kesto/version: no such file or directory"))
      << sandbox().Log();
}

}  // namespace
}  // namespace trellick::e2e
