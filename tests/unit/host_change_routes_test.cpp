// Which API requests change the host (and so take turns in the queue of host changes), which of
// them a web page may send, and what a change is told when the queue is full.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/handlers.h"
#include "api/router.h"
#include "captured_lines.h"
#include "fake_runner.h"
#include "named_cases.h"
#include "scoped_config.h"

namespace trellick::api {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

Request request(std::string method, std::string path,
                std::vector<std::pair<std::string, std::string>> headers = {},
                std::string localAddress = "192.0.2.10") {
  Request r;
  r.Method = std::move(method);
  r.Path = std::move(path);
  r.RequestURI = r.Path;
  r.Headers = std::move(headers);
  r.LocalAddress = std::move(localAddress);
  return r;
}

struct ChangeCase {
  const char* name;
  const char* method;
  const char* path;
  bool change;
  friend void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }
};

class HostChangeRouteTest : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(HostChangeRouteTest, OnlyChangesOfTheHostAreQueued) {
  const auto& c = GetParam();
  const Dispatch plan = NewRouter().Resolve(request(c.method, c.path));
  ASSERT_TRUE(plan.handler);
  EXPECT_EQ(static_cast<bool>(plan.whenBusy), c.change);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostChangeRouteTest,
    ::testing::Values(ChangeCase{"ConfigPost", "POST", "/api/config", true},
                      ChangeCase{"ConfigGet", "GET", "/api/config", false},
                      ChangeCase{"ConfigPutIsRefusedOnTheLoop", "PUT", "/api/config", false},
                      ChangeCase{"DatetimeDelete", "DELETE", "/api/datetime", true},
                      ChangeCase{"DatetimeGet", "GET", "/api/datetime", false},
                      ChangeCase{"DatetimeHeadReads", "HEAD", "/api/datetime", false},
                      ChangeCase{"IpPost", "POST", "/api/ip", true},
                      ChangeCase{"IpGet", "GET", "/api/ip", false},
                      ChangeCase{"SwapAnyMethod", "GET", "/api/set-swap", true},
                      ChangeCase{"Ping", "GET", "/api/ping", false},
                      ChangeCase{"Version", "GET", "/api/version", false},
                      ChangeCase{"SynchronizeTimeOnlyReads", "POST", "/api/synchronize-time",
                                 false},
                      ChangeCase{"NotFound", "POST", "/api/nothing", false},
                      ChangeCase{"RedirectOfAChangePath", "POST", "/api//config", false}),
    testing::CaseName());

struct OriginCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> headers;
  bool admitted;
  friend void PrintTo(const OriginCase& c, std::ostream* os) { *os << c.name; }
};

class WebPageChangeTest : public ::testing::TestWithParam<OriginCase> {
 protected:
  void SetUp() override {
    auto settings = testing::ApplianceSettings();
    settings.AllowedOrigins = {"http://console.lan:8080"};
    config.Set(settings);
  }
  testing::ScopedConfig config;
  testing::LogCapture log;
};

TEST_P(WebPageChangeTest, ChangesFromWebPagesAreRefusedUnlessTheirOriginIsAllowed) {
  const auto& c = GetParam();
  const Router router = NewRouter();
  const Dispatch change = router.Resolve(request("POST", "/api/config", c.headers));
  EXPECT_EQ(static_cast<bool>(change.whenBusy), c.admitted);
  if (c.admitted) return;  // queued as a change, to run its handler
  ResponseWriter w;
  change.handler(w, request("POST", "/api/config", c.headers));
  EXPECT_EQ(w.Status(), 403);
  EXPECT_THAT(log.Lines(), Contains(HasSubstr("from a web page")));
  // Reads stay open to every page: they change nothing.
  EXPECT_FALSE(router.Resolve(request("GET", "/api/config", c.headers)).whenBusy);
  ResponseWriter read;
  router.Resolve(request("GET", "/api/version", c.headers))
      .handler(read, request("GET", "/api/version", c.headers));
  EXPECT_NE(read.Status(), 403);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WebPageChangeTest,
    ::testing::Values(
        OriginCase{"ManagementToolSendsNeither", {}, true},
        OriginCase{"TypedAddress", {{"Sec-Fetch-Site", "none"}}, true},
        OriginCase{"AnyOrigin", {{"Origin", "http://evil.example"}}, false},
        OriginCase{"OpaqueOrigin", {{"Origin", "null"}}, false},
        OriginCase{"ReboundSameOrigin",
                   {{"Origin", "http://rebound.example:8082"}, {"Sec-Fetch-Site", "same-origin"}},
                   false},
        OriginCase{"CrossSiteWithoutOrigin", {{"Sec-Fetch-Site", "cross-site"}}, false},
        OriginCase{"SameSiteWithoutOrigin", {{"Sec-Fetch-Site", "same-site"}}, false},
        OriginCase{"AllowedOrigin",
                   {{"Origin", "http://console.lan:8080"}, {"Sec-Fetch-Site", "cross-site"}},
                   true},
        OriginCase{
            "AllowedOriginsAreMatchedWhole", {{"Origin", "http://console.lan:80801"}}, false},
        // A link or an image of a page on an http address: the browser sends only Referer.
        OriginCase{"PageOfAnotherSite", {{"Referer", "http://evil.example/cats.html"}}, false},
        OriginCase{"PageOfAnotherSiteOriginOnly", {{"Referer", "http://evil.example/"}}, false},
        OriginCase{"PageOfAnAllowedOrigin",
                   {{"Referer", "http://Console.LAN:8080/settings?tab=time#swap"}},
                   true},
        OriginCase{"PageOfAnAllowedOriginOnAnotherPort",
                   {{"Referer", "http://console.lan:8081/settings"}},
                   false},
        OriginCase{"AllowedHostWithAnotherScheme", {{"Referer", "https://console.lan:8080/"}},
                   false},
        OriginCase{"UserInfoIsNoHost",
                   {{"Referer", "http://console.lan:8080@evil.example/"}},
                   false},
        OriginCase{"PageOfTheApplianceItself", {{"Referer", "http://192.0.2.10/ui/index.html"}},
                   true},
        OriginCase{"ApiOfTheApplianceItself",
                   {{"Referer", "http://192.0.2.10:8082/api/config"}},
                   true},
        OriginCase{"AnotherAddressOfTheNetwork", {{"Referer", "http://192.0.2.100/"}}, false},
        OriginCase{"AnAddressThatBeginsLikeTheAppliances", {{"Referer", "http://192.0.2.101/"}},
                   false},
        OriginCase{"NameRebound", {{"Referer", "http://rebound.example:8082/"}}, false},
        OriginCase{"NotAnAddress", {{"Referer", "about:blank"}}, false},
        OriginCase{"EmptyReferer", {{"Referer", ""}}, true},
        OriginCase{"OriginDecidesOverReferer",
                   {{"Origin", "http://evil.example"}, {"Referer", "http://192.0.2.10/"}},
                   false}),
    testing::CaseName());

TEST(WebPageChangeTest, AnIPv6AddressOfTheApplianceIsItsOwn) {
  testing::ScopedConfig config(testing::ApplianceSettings());
  EXPECT_TRUE(admitsHostChange(
      request("GET", "/api/set-swap", {{"Referer", "http://[2001:DB8::a]:8080/"}}, "2001:db8::a")));
  EXPECT_FALSE(admitsHostChange(
      request("GET", "/api/set-swap", {{"Referer", "http://[2001:db8::b]/"}}, "2001:db8::a")));
  // Without the address the request came to, no page is the appliance's own.
  EXPECT_FALSE(
      admitsHostChange(request("GET", "/api/set-swap", {{"Referer", "http://192.0.2.10/"}}, "")));
}

struct ByGetCase {
  const char* name;
  const char* method;
  const char* path;
  int status;         // what the request is answered at once; 0 when it goes its usual way
  const char* allow;  // the methods the answer names
  friend void PrintTo(const ByGetCase& c, std::ostream* os) { *os << c.name; }
};

class ChangesByGetTest : public ::testing::TestWithParam<ByGetCase> {
 protected:
  testing::ScopedConfig config;
  testing::LogCapture log;
};

TEST_P(ChangesByGetTest, AreRefusedWhenSwitchedOff) {
  const auto& c = GetParam();
  auto settings = testing::ApplianceSettings();
  settings.HostChangesByGet = false;
  config.Set(settings);
  const Request r = request(c.method, c.path);
  const Dispatch plan = NewRouter().Resolve(r);
  if (c.status == 0) {
    // A change through another method is queued as ever; a read runs as ever.
    if (plan.whenBusy) return;
    testing::FakeRunner host;
    ResponseWriter w;
    plan.handler(w, r);
    EXPECT_EQ(w.Status(), 200);
    return;
  }
  EXPECT_FALSE(plan.whenBusy);  // answered at once, never queued as a change
  ResponseWriter w;
  plan.handler(w, r);
  EXPECT_EQ(w.Status(), c.status);
  EXPECT_EQ(w.Header("Allow"), c.allow);
  EXPECT_THAT(log.Lines(), Contains(HasSubstr("taken through POST only")));

  // As it has always been, unless the configuration says otherwise.
  for (const std::optional<bool> byGet : {std::optional<bool>(), std::optional<bool>(true)}) {
    settings.HostChangesByGet = byGet;
    config.Set(settings);
    EXPECT_TRUE(NewRouter().Resolve(r).whenBusy);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChangesByGetTest,
    ::testing::Values(ByGetCase{"SwapThroughGet", "GET", "/api/set-swap", 405, "POST"},
                      ByGetCase{"SwapThroughHead", "HEAD", "/api/set-swap", 405, "POST"},
                      ByGetCase{"AddressingThroughHead", "HEAD", "/api/ip", 405, "GET, POST"},
                      ByGetCase{"SwapThroughPost", "POST", "/api/set-swap", 0, ""},
                      ByGetCase{"ClockRead", "GET", "/api/datetime", 0, ""},
                      ByGetCase{"ClockReadThroughHead", "HEAD", "/api/datetime", 0, ""}),
    testing::CaseName());

TEST(HostBusyTest, AFullQueueIsToldInEachEndpointsOwnForm) {
  testing::LogCapture log;
  ResponseWriter settings;
  writeHostBusy(settings, request("POST", "/api/config"));
  EXPECT_EQ(settings.Status(), 200);
  EXPECT_EQ(settings.Body(), std::string("{\n\t\"error_code\": 701,\n\t\"error_message\": \"") +
                                 kHostBusyMessage + "\"\n}");
  ResponseWriter swap;
  swapBusyHandler(swap, request("GET", "/api/set-swap"));
  EXPECT_EQ(swap.Header("Content-Type"), "application/json");
  EXPECT_EQ(swap.Body(),
            std::string(R"({"error":")") + kHostBusyMessage + R"(","status":"Failed"})");
}

}  // namespace
}  // namespace trellick::api
