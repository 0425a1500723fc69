// The HTTP API as a management tool on the LAN sees it: ping, version, notify and the router's own
// answers, from the installed agent in a fresh appliance.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "appliance_test.h"

namespace trellick::e2e {
namespace {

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
