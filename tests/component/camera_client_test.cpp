// The camera client against cameras on loopback: the three exchanges, their failures, bounded
// pages, redirects and the credentials.
#include "cameras/camera_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "config/config.h"
#include "fake_camera.h"
#include "named_cases.h"
#include "scoped_config.h"
#include "test_http_server.h"

namespace trellick::cameras {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

testing::CameraSettings someSettings() {
  return {true, "192.0.2.10", "Europe/Moscow", "60", {"Europe/Moscow", "Etc/GMT-3"}};
}

std::string base(const testing::TestHttpServer& server) {
  return "http://127.0.0.1:" + std::to_string(server.port());
}

class CameraClientTest : public ::testing::Test {
 protected:
  CameraClientTest() {
    settings.CameraLogin = "admin";
    settings.CameraPassword = testing::kCameraPassword;
    config.Set(settings);
  }
  config::AppConfig settings;
  testing::ScopedConfig config;
};

TEST_F(CameraClientTest, ReadsThePageWithTheConfiguredCredentials) {
  testing::FakeCamera cam("Entrance", someSettings());
  CameraClient client;
  auto state = getCameraNTPState(client, cam.URI());
  ASSERT_TRUE(state.ok()) << state.error().text;
  EXPECT_TRUE(state->Enabled);
  EXPECT_EQ(state->Server, "192.0.2.10");
  EXPECT_EQ(state->TimeZone, "Europe/Moscow");
  EXPECT_EQ(state->Period, "60");
  EXPECT_THAT(state->SupportedTimezones, ::testing::ElementsAre("Etc/GMT-3", "Europe/Moscow"));
  ASSERT_EQ(cam.Requests().size(), 1u);
  EXPECT_EQ(cam.Requests()[0].target, "/admin/systime.asp");
  EXPECT_EQ(cam.Requests()[0].authorization, testing::kCameraAuthorization);

  // The credentials are read for every request.
  settings.CameraLogin = "operator";
  settings.CameraPassword = "";
  config.Set(settings);
  ASSERT_TRUE(getCameraNTPState(client, cam.URI()).ok());
  EXPECT_EQ(cam.Requests()[1].authorization, "Basic b3BlcmF0b3I6");  // "operator:"
}

TEST_F(CameraClientTest, WritesTheFormAndRebootsWithTheExactRequests) {
  testing::FakeCamera cam("Entrance", {});
  CameraClient client;
  ASSERT_EQ(setCameraNTPState(client, cam.URI(), "192.0.2.10", "Etc/GMT-3"), std::nullopt);
  ASSERT_EQ(rebootCamera(client, cam.URI()), std::nullopt);

  const auto requests = cam.Requests();
  ASSERT_EQ(requests.size(), 2u);
  const testing::CameraRequest& form = requests[0];
  EXPECT_EQ(form.method, "POST");
  EXPECT_EQ(form.target, "/cgi-bin/admin/nsssetntpconf.cgi");
  EXPECT_EQ(form.authorization, testing::kCameraAuthorization);
  EXPECT_THAT(form.head, HasSubstr("\r\nContent-Type: application/x-www-form-urlencoded\r\n"));
  EXPECT_THAT(form.head, Not(HasSubstr("Expect:")));
  EXPECT_THAT(form.body, StartsWith("CgiVer=0x0001&EnableSvc=1&FwCgiVer=0x0001&FwMkChg=YES&"
                                    "FwRmChg=YES&NssDay="));
  EXPECT_THAT(form.body, HasSubstr("&NssTimeZone=Etc%2FGMT-3&NssTimeZoneChange=1&NssYear="));
  EXPECT_THAT(form.body,
              HasSubstr("&RetPage=%2Fadmin%2Freset_back.asp&SvrAddr=192.0.2.10&SvrPeriod=60"));
  EXPECT_EQ(cam.Settings().zone, "Etc/GMT-3");

  const testing::CameraRequest& reboot = requests[1];
  EXPECT_EQ(reboot.method, "GET");
  EXPECT_EQ(reboot.target,
            "/cgi-bin/admin/fwreboot.cgi?Reboot=yes&FwCgiVer=0x0001&RetPage=/admin/close_all.asp");
  EXPECT_EQ(reboot.authorization, testing::kCameraAuthorization);
}

// ---- Answers that are failures ----

struct StatusCase {
  const char* name;
  testing::FakeCamera::Exchange exchange;
  int status;
  std::string body;
  std::string want;
  friend void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }
};

class CameraStatusTest : public CameraClientTest,
                         public ::testing::WithParamInterface<StatusCase> {};

TEST_P(CameraStatusTest, StatusOutsideTwoHundredsIsTheError) {
  const StatusCase& c = GetParam();
  testing::FakeCamera cam("Entrance", someSettings());
  cam.Fail(c.exchange, c.status, c.body);
  CameraClient client;
  std::string error;
  switch (c.exchange) {
    case testing::FakeCamera::Exchange::Page: {
      auto state = getCameraNTPState(client, cam.URI());
      ASSERT_FALSE(state.ok());
      error = state.error().text;
      break;
    }
    case testing::FakeCamera::Exchange::Form: {
      auto err = setCameraNTPState(client, cam.URI(), "192.0.2.10", "UTC");
      ASSERT_TRUE(err.has_value());
      error = err->text;
      break;
    }
    case testing::FakeCamera::Exchange::Reboot: {
      auto err = rebootCamera(client, cam.URI());
      ASSERT_TRUE(err.has_value());
      error = err->text;
      break;
    }
  }
  EXPECT_EQ(error, c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, CameraStatusTest,
    ::testing::Values(
        StatusCase{"PageUnauthorized", testing::FakeCamera::Exchange::Page, 401, "login",
                   "GET systime failed: status=401"},
        StatusCase{"PageRedirectWithoutLocation", testing::FakeCamera::Exchange::Page, 302, "",
                   "GET systime failed: status=302"},
        StatusCase{"FormFailedWithBodyTrimmed", testing::FakeCamera::Exchange::Form, 500,
                   "  failed \r\n", "POST nsssetntpconf failed: status=500 body=failed"},
        StatusCase{"FormFailedWithEmptyBody", testing::FakeCamera::Exchange::Form, 404, "",
                   "POST nsssetntpconf failed: status=404 body="},
        // A camera that echoes the request gives neither the header nor the password away.
        StatusCase{"FormFailedEchoingTheCredentials", testing::FakeCamera::Exchange::Form, 400,
                   "bad request: Authorization: Basic YWRtaW46dDNzdC1TZWNyZXQ= (t3st-Secret)",
                   "POST nsssetntpconf failed: status=400 body=bad request: Authorization: Basic "
                   "xxxxx (xxxxx)"},
        StatusCase{"RebootFailed", testing::FakeCamera::Exchange::Reboot, 500, "busy",
                   "GET fwreboot failed: status=500"}),
    testing::CaseName());

TEST_F(CameraClientTest, TransportFailuresNameTheRequest) {
  testing::RefusedPort refused;
  const std::string url = "http://127.0.0.1:" + std::to_string(refused.port());
  CameraClient client;
  auto state = getCameraNTPState(client, url);
  ASSERT_FALSE(state.ok());
  EXPECT_THAT(state.error().text, StartsWith("Get \"" + url + "/admin/systime.asp\": "));
  auto written = setCameraNTPState(client, url, "192.0.2.10", "UTC");
  ASSERT_TRUE(written.has_value());
  EXPECT_THAT(written->text, StartsWith("Post \"" + url + "/cgi-bin/admin/nsssetntpconf.cgi\": "));
  auto rebooted = rebootCamera(client, url);
  ASSERT_TRUE(rebooted.has_value());
  EXPECT_THAT(rebooted->text, StartsWith("Get \"" + url + "/cgi-bin/admin/fwreboot.cgi?Reboot="));
  for (const std::string& text : {state.error().text, written->text, rebooted->text}) {
    EXPECT_GT(text.size(), text.find("\": ") + 3) << "the reason follows: " << text;
  }
}

TEST_F(CameraClientTest, HttpsCameraThatSpeaksNoTLSFailsAtTheTransport) {
  testing::FakeCamera cam("Entrance", someSettings());
  CameraClient client(2s);
  const std::string url = "https://127.0.0.1:" + std::to_string(cam.port());
  auto state = getCameraNTPState(client, url);
  ASSERT_FALSE(state.ok());
  EXPECT_THAT(state.error().text, StartsWith("Get \"" + url + "/admin/systime.asp\": "));
}

// ---- Bodies ----

TEST_F(CameraClientTest, PagesAreReadUpToTheBound) {
  std::string page = testing::FakeCamera::Page(someSettings());
  page.resize(kMaxCameraBody, ' ');
  testing::TestHttpServer atBound(testing::Reply(200, page));
  testing::TestHttpServer pastBound(testing::Reply(200, page + " "));
  CameraClient client;

  auto state = getCameraNTPState(client, base(atBound));
  ASSERT_TRUE(state.ok()) << state.error().text;
  EXPECT_EQ(state->Server, "192.0.2.10");

  state = getCameraNTPState(client, base(pastBound));
  ASSERT_FALSE(state.ok());
  EXPECT_EQ(state.error().text, "Get \"" + base(pastBound) +
                                    "/admin/systime.asp\": answer body larger than 4194304 bytes");
}

TEST_F(CameraClientTest, EndlessPageIsCutAtTheBound) {
  // No length and no end: without the bound only the time-out would end the request.
  testing::TestHttpServer endless(
      testing::ReplyRaw("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n",
                        std::string(64 * 1024, 'x'), testing::Then::RepeatBody));
  CameraClient client(60s);
  auto state = getCameraNTPState(client, base(endless));
  ASSERT_FALSE(state.ok());
  EXPECT_EQ(state.error().text, "Get \"" + base(endless) +
                                    "/admin/systime.asp\": answer body larger than 4194304 bytes");
  EXPECT_GE(endless.BytesWritten(), kMaxCameraBody);
}

TEST_F(CameraClientTest, BodyThatStopsHalfWay) {
  const std::string head200 = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n";
  const std::string head500 = "HTTP/1.1 500 Oops\r\nContent-Length: 100\r\n\r\n";
  CameraClient client(300ms);

  // The page must be read whole.
  testing::TestHttpServer page(testing::ReplyRaw(head200, "<html>", testing::Then::KeepOpen));
  auto state = getCameraNTPState(client, base(page));
  ASSERT_FALSE(state.ok());
  EXPECT_THAT(state.error().text, StartsWith("Get \"" + base(page) +
                                             "/admin/systime.asp\": reading the answer body: "));

  // A write's answer counts with what was read of it.
  testing::TestHttpServer accepted(testing::ReplyRaw(head200, "OK", testing::Then::KeepOpen));
  EXPECT_EQ(setCameraNTPState(client, base(accepted), "192.0.2.10", "UTC"), std::nullopt);
  testing::TestHttpServer refused(testing::ReplyRaw(head500, " fail", testing::Then::KeepOpen));
  auto err = setCameraNTPState(client, base(refused), "192.0.2.10", "UTC");
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->text, "POST nsssetntpconf failed: status=500 body=fail");
}

TEST_F(CameraClientTest, RebootDoesNotReadTheAnswerBody) {
  testing::TestHttpServer endless(testing::ReplyRaw("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n",
                                                    std::string(64 * 1024, 'x'),
                                                    testing::Then::RepeatBody));
  CameraClient client(60s);
  EXPECT_EQ(rebootCamera(client, base(endless)), std::nullopt);
  EXPECT_EQ(endless.Requests(), 1u);
}

// ---- Redirects ----

// A camera whose answers the test writes: the n-th request gets the n-th answer, the last one
// again for every request after it. It records each request's head (and a form's body).
class ScriptedCamera {
 public:
  void Script(std::vector<std::string> answers) {
    std::lock_guard lock(m_);
    answers_ = std::move(answers);
  }

  std::string URI() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  std::uint16_t port() const { return server_.port(); }
  std::vector<std::string> Heads() const {
    std::lock_guard lock(m_);
    return heads_;
  }

  static std::string Redirect(int status, const std::string& location) {
    return "HTTP/1.1 " + std::to_string(status) + " Moved\r\nLocation: " + location +
           "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  }
  static std::string Page(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
  }

 private:
  void serve(testing::TestHttpConnection& conn) {
    std::string head = conn.ReadRequest();
    if (head.empty()) return;
    if (const auto at = head.find("Content-Length: "); at != std::string::npos) {
      head += conn.ReadBody(std::stoul(head.substr(at + 16)));
    }
    std::string answer;
    {
      std::lock_guard lock(m_);
      if (!answers_.empty()) answer = answers_[std::min(heads_.size(), answers_.size() - 1)];
      heads_.push_back(head);
    }
    conn.Write(answer);
  }

  std::vector<std::string> answers_;
  mutable std::mutex m_;
  std::vector<std::string> heads_;
  testing::TestHttpServer server_{[this](testing::TestHttpConnection& c) { serve(c); }};
};

TEST_F(CameraClientTest, RedirectOnTheSameHostKeepsTheCredentials) {
  testing::FakeCamera cam("Entrance", someSettings());
  cam.RedirectPageOnce("/moved/admin/systime.asp");
  CameraClient client;
  ASSERT_TRUE(getCameraNTPState(client, cam.URI()).ok());
  const auto requests = cam.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].target, "/moved/admin/systime.asp");
  EXPECT_EQ(requests[1].authorization, testing::kCameraAuthorization);
}

struct ElsewhereCase {
  const char* name;
  // The redirect's target, from the ports of the camera, of a service on another host and of a
  // service of the appliance itself.
  std::function<std::string(std::uint16_t camera, std::uint16_t remote, std::uint16_t local)>
      location;
  friend void PrintTo(const ElsewhereCase& c, std::ostream* os) { *os << c.name; }
};

class RedirectElsewhereTest : public CameraClientTest,
                              public ::testing::WithParamInterface<ElsewhereCase> {};

// A camera page cannot send the agent on to anything but the camera itself: neither to another
// host nor to a service of the appliance (its own API on 127.0.0.1:8082, which would switch swap
// off), nor into another scheme. The redirect is then the answer.
TEST_P(RedirectElsewhereTest, IsNotFollowedAndIsTheAnswer) {
  testing::TestHttpServer remote(testing::Reply(200, "OK"), "127.0.0.2");
  testing::TestHttpServer local(testing::Reply(200, "OK"));
  testing::FakeCamera cam("Entrance", someSettings());
  cam.RedirectPageOnce(GetParam().location(cam.port(), remote.port(), local.port()));
  CameraClient client(5s);
  auto state = getCameraNTPState(client, cam.URI());
  ASSERT_FALSE(state.ok());
  EXPECT_EQ(state.error().text, "GET systime failed: status=302");
  EXPECT_EQ(cam.Requests().size(), 1u);
  EXPECT_EQ(remote.Requests(), 0u);
  EXPECT_EQ(local.Requests(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Redirects, RedirectElsewhereTest,
    ::testing::Values(ElsewhereCase{"AnotherHost",
                                    [](std::uint16_t, std::uint16_t remote, std::uint16_t) {
                                      return "http://127.0.0.2:" + std::to_string(remote) +
                                             "/admin/systime.asp";
                                    }},
                      ElsewhereCase{"ServiceOfTheAppliance",
                                    [](std::uint16_t, std::uint16_t, std::uint16_t local) {
                                      return "http://127.0.0.1:" + std::to_string(local) +
                                             "/api/set-swap?swap=0";
                                    }},
                      ElsewhereCase{"ServiceOfTheApplianceByName",
                                    [](std::uint16_t, std::uint16_t, std::uint16_t local) {
                                      return "http://localhost:" + std::to_string(local) +
                                             "/api/set-swap?swap=0";
                                    }},
                      ElsewhereCase{"SameHostAndPortOverHttps",
                                    [](std::uint16_t camera, std::uint16_t, std::uint16_t) {
                                      return "https://127.0.0.1:" + std::to_string(camera) + "/x";
                                    }},
                      ElsewhereCase{"AnotherProtocol",
                                    [](std::uint16_t camera, std::uint16_t, std::uint16_t) {
                                      return "ftp://127.0.0.1:" + std::to_string(camera) + "/x";
                                    }},
                      // Relative to the camera's scheme, but naming another host.
                      ElsewhereCase{"NetworkPathReference",
                                    [](std::uint16_t, std::uint16_t remote, std::uint16_t) {
                                      return "//127.0.0.2:" + std::to_string(remote) + "/x";
                                    }}),
    testing::CaseName());

TEST_F(CameraClientTest, AtMostThreeRedirectsAreFollowed) {
  const std::string page = testing::FakeCamera::Page(someSettings());
  ScriptedCamera chained;
  // The camera's own scheme, host and port, written another way, are the same camera.
  const std::string sameCamera = "HTTP://127.0.0.1:0" + std::to_string(chained.port()) + "/c";
  chained.Script({ScriptedCamera::Redirect(301, "/a"), ScriptedCamera::Redirect(307, "b"),
                  ScriptedCamera::Redirect(308, sameCamera), ScriptedCamera::Page(page)});
  CameraClient client;
  auto state = getCameraNTPState(client, chained.URI());
  ASSERT_TRUE(state.ok()) << state.error().text;
  EXPECT_EQ(state->Server, "192.0.2.10");
  const auto heads = chained.Heads();
  ASSERT_EQ(heads.size(), 4u);
  for (const std::string& head : heads) {
    EXPECT_THAT(head, HasSubstr(testing::kCameraAuthorization));
  }

  ScriptedCamera endless;
  endless.Script({ScriptedCamera::Redirect(302, "/again")});
  state = getCameraNTPState(client, endless.URI());
  ASSERT_FALSE(state.ok());
  EXPECT_EQ(state.error().text, "GET systime failed: status=302");
  EXPECT_EQ(endless.Heads().size(), 4u);
}

TEST_F(CameraClientTest, AFormAnsweredWithARedirectIsFollowedByAGetOnTheCamera) {
  ScriptedCamera cam;
  cam.Script({ScriptedCamera::Redirect(303, "/admin/reset_back.asp"),
              ScriptedCamera::Page("<html>saved</html>")});
  CameraClient client;
  EXPECT_EQ(setCameraNTPState(client, cam.URI(), "192.0.2.10", "UTC"), std::nullopt);
  const auto heads = cam.Heads();
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_THAT(heads[0], StartsWith("POST /cgi-bin/admin/nsssetntpconf.cgi "));
  EXPECT_THAT(heads[1], StartsWith("GET /admin/reset_back.asp "));
  EXPECT_THAT(heads[1], HasSubstr(testing::kCameraAuthorization));
  EXPECT_THAT(heads[1], Not(HasSubstr("Content-Length")));
}

TEST_F(CameraClientTest, StopRequestCutsARequestShort) {
  std::promise<void> arrived;
  testing::TestHttpServer stalled([&](testing::TestHttpConnection& conn) {
    if (conn.ReadRequest().empty()) return;
    arrived.set_value();
    conn.WaitUntilClosed();
  });
  std::stop_source stop;
  CameraClient client(60s, stop.get_token());
  auto answer =
      std::async(std::launch::async, [&] { return getCameraNTPState(client, base(stalled)); });
  ASSERT_EQ(arrived.get_future().wait_for(30s), std::future_status::ready);
  stop.request_stop();
  auto state = answer.get();
  ASSERT_FALSE(state.ok());
  EXPECT_EQ(state.error().text,
            "Get \"" + base(stalled) + "/admin/systime.asp\": request cancelled");
}

}  // namespace
}  // namespace trellick::cameras
