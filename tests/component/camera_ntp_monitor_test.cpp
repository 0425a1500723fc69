// Camera passes and the monitor task against fake cameras on loopback, with the host behind the
// fake runner.
#include "cameras/camera_ntp_monitor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <initializer_list>
#include <thread>

#include "base/agent_metrics.h"
#include "base/json.h"
#include "captured_lines.h"
#include "config/config.h"
#include "fake_camera.h"
#include "fake_runner.h"
#include "named_cases.h"
#include "scoped_config.h"
#include "scoped_work_dir.h"
#include "test_http_server.h"

namespace trellick::cameras {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using Exchange = testing::FakeCamera::Exchange;

constexpr const char* kOffset = "date +%z | tr -d '\\r\\n'";
constexpr const char* kChronyActive = "systemctl is-active chrony";
constexpr const char* kChronyStart = "sudo systemctl enable chrony && sudo systemctl start chrony";
constexpr const char* kRebootTarget =
    "/cgi-bin/admin/fwreboot.cgi?Reboot=yes&FwCgiVer=0x0001&RetPage=/admin/close_all.asp";

// A camera that already takes its time from the appliance (192.0.2.10, zone Europe/Moscow).
testing::CameraSettings configured() {
  return {true, "192.0.2.10", "Europe/Moscow", "60", {"Europe/Moscow", "Etc/GMT-3", "UTC"}};
}

// Counts the monitor's passes and lets a test wait for them.
class PassCounter {
 public:
  void Add() {
    {
      std::lock_guard lock(m_);
      ++count_;
    }
    cv_.notify_all();
  }
  bool WaitFor(int n, std::chrono::seconds timeout) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, timeout, [&] { return count_ >= n; });
  }
  int Count() {
    std::lock_guard lock(m_);
    return count_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int count_ = 0;
};

// Holds a camera's page until the test opens it, and opens it in any case at the end of scope.
class Gate {
 public:
  Gate() : release_(promise_.get_future().share()) {}
  ~Gate() { Open(); }
  void Open() {
    if (!open_.exchange(true)) promise_.set_value();
  }
  std::shared_future<void> future() const { return release_; }

 private:
  std::promise<void> promise_;
  std::shared_future<void> release_;
  std::atomic<bool> open_{false};
};

// The members are public: the tables of cases below set the fixture up.
class CameraPassTest : public ::testing::Test {
 public:
  CameraPassTest() {
    host.On("sudo scripts/get-network-interface.sh", testing::Output("eth0\n"));
    host.On(kOffset, testing::Output("+0300"));
    host.On(kChronyActive, testing::Output("active\n"));
    dir.Write("timezone", "Europe/Moscow\n");
    settings.CameraLogin = "admin";
    settings.CameraPassword = testing::kCameraPassword;
    settings.CameraNtpSyncPeriod = 60;
    config.Set(settings);
    options.pipelineFile = "pipeline.json";
    options.timezoneFile = "timezone";
    options.requestTimeout = 10s;
    options.interfaceAddresses =
        [](const std::string& name) -> base::Result<std::vector<InterfaceAddress>> {
      if (name != "eth0") return base::Fail("no interface " + name);
      return std::vector<InterfaceAddress>{{{127, 0, 0, 1}, true}, {{192, 0, 2, 10}, true}};
    };
  }

  // No secret ever reaches the log or standard output.
  void TearDown() override {
    for (const testing::CapturedLines* lines :
         std::initializer_list<const testing::CapturedLines*>{&log, &out}) {
      for (const std::string& line : lines->Lines()) {
        EXPECT_THAT(line, Not(HasSubstr(testing::kCameraPassword)));
        EXPECT_THAT(line, Not(HasSubstr(testing::kCameraToken)));
      }
    }
  }

  void WriteCameras(const std::vector<std::pair<std::string, std::string>>& cams) {
    base::json::Value list = base::json::Value::array();
    for (const auto& [name, uri] : cams) list.push_back({{"name", name}, {"uri", uri}});
    dir.Write("pipeline.json", base::json::Value{{"version", 3}, {"cams", list}}.dump());
  }

  void Pass() { checkAndFixCamerasNTP(options); }

  // The pass's own log lines.
  std::vector<std::string> CameraLines() const {
    std::vector<std::string> lines;
    for (const std::string& line : log.Lines()) {
      if (line.starts_with("Camera NTP: ")) lines.push_back(line);
    }
    return lines;
  }

  testing::ScopedWorkDir dir;
  testing::FakeRunner host;
  testing::LogCapture log;
  testing::StdoutCapture out;
  config::AppConfig settings;
  testing::ScopedConfig config;
  MonitorOptions options;
  std::shared_ptr<testing::CameraRequestLog> requests =
      std::make_shared<testing::CameraRequestLog>();
};

// ---- One pass ----

class AlreadyConfiguredTest : public CameraPassTest,
                              public ::testing::WithParamInterface<std::int64_t> {};

TEST_P(AlreadyConfiguredTest, OneReadAndNothingWritten) {
  settings.CameraNtpSyncPeriod = GetParam();
  config.Set(settings);
  testing::FakeCamera cam("Entrance", configured(), requests);
  WriteCameras({{"Entrance", cam.URI()}});
  Pass();
  EXPECT_THAT(requests->Targets(), ElementsAre("Entrance GET /admin/systime.asp"));
  EXPECT_EQ(requests->All()[0].authorization, testing::kCameraAuthorization);
  EXPECT_THAT(CameraLines(), ElementsAre("Camera NTP: " + cam.URI() + " is already configured"));
  EXPECT_THAT(host.Commands(),
              ElementsAre("sudo chmod +x scripts/get-network-interface.sh",
                          "sudo scripts/get-network-interface.sh", kOffset, kChronyActive));
}

// A configured period of 0 stands for 60.
INSTANTIATE_TEST_SUITE_P(Periods, AlreadyConfiguredTest, ::testing::Values(0, 60));

struct DifferenceCase {
  const char* name;
  std::function<void(testing::CameraSettings&)> change;
  friend void PrintTo(const DifferenceCase& c, std::ostream* os) { *os << c.name; }
};

class DifferingCameraTest : public CameraPassTest,
                            public ::testing::WithParamInterface<DifferenceCase> {};

TEST_P(DifferingCameraTest, IsWrittenThenRebootedAndLeftAloneNextTime) {
  testing::CameraSettings shown = configured();
  GetParam().change(shown);
  testing::FakeCamera cam("Entrance", shown, requests);
  WriteCameras({{"Entrance", cam.URI()}});
  Pass();

  EXPECT_THAT(requests->Targets(), ElementsAre("Entrance GET /admin/systime.asp",
                                               "Entrance POST /cgi-bin/admin/nsssetntpconf.cgi",
                                               "Entrance GET /cgi-bin/admin/fwreboot.cgi"));
  const auto form = cam.LastForm();
  EXPECT_EQ(form.at("EnableSvc"), "1");
  EXPECT_EQ(form.at("SvrAddr"), "192.0.2.10");
  EXPECT_EQ(form.at("NssTimeZone"), "Europe/Moscow");
  EXPECT_EQ(form.at("SvrPeriod"), "60");
  EXPECT_EQ(form.at("NssTimeZoneChange"), "1");
  EXPECT_EQ(form.size(), 16u);
  EXPECT_EQ(requests->All()[2].target, kRebootTarget);
  for (const auto& r : requests->All())
    EXPECT_EQ(r.authorization, testing::kCameraAuthorization) << r.target;
  EXPECT_THAT(CameraLines(), ElementsAre("Camera NTP: " + cam.URI() + " updated, reboot scheduled",
                                         "Camera NTP: " + cam.URI() + " updated and rebooted"));

  // The camera now shows the target settings.
  Pass();
  EXPECT_EQ(requests->All().size(), 4u);
  EXPECT_EQ(CameraLines().back(), "Camera NTP: " + cam.URI() + " is already configured");
}

INSTANTIATE_TEST_SUITE_P(
    Differences, DifferingCameraTest,
    ::testing::Values(
        DifferenceCase{"PeriodAlone", [](testing::CameraSettings& s) { s.period = "30"; }},
        DifferenceCase{"PeriodWithLeadingZero",
                       [](testing::CameraSettings& s) { s.period = "060"; }},
        DifferenceCase{"Server", [](testing::CameraSettings& s) { s.server = "192.0.2.1"; }},
        DifferenceCase{"Disabled", [](testing::CameraSettings& s) { s.enabled = false; }},
        DifferenceCase{"ZoneInOtherCase",
                       [](testing::CameraSettings& s) { s.zone = "europe/moscow"; }},
        DifferenceCase{"NothingShown",
                       [](testing::CameraSettings& s) {
                         s = testing::CameraSettings{false, "", "", "", s.zones};
                       }}),
    testing::CaseName());

TEST_F(CameraPassTest, ACameraWithoutTheHostZoneGetsTheFallbackZone) {
  testing::CameraSettings offers = configured();
  offers.zone = "UTC";
  testing::CameraSettings lacks = configured();
  lacks.zones = {"UTC", "Etc/GMT-3"};
  lacks.zone = "UTC";
  testing::CameraSettings onFallback = configured();
  onFallback.zones = {"Etc/GMT-3"};
  onFallback.zone = "Etc/GMT-3";
  testing::FakeCamera a("Offers", offers, requests);
  testing::FakeCamera b("Lacks", lacks, requests);
  testing::FakeCamera c("OnFallback", onFallback, requests);
  WriteCameras({{"Offers", a.URI()}, {"Lacks", b.URI()}, {"OnFallback", c.URI()}});
  Pass();

  EXPECT_EQ(a.LastForm().at("NssTimeZone"), "Europe/Moscow");
  EXPECT_EQ(b.LastForm().at("NssTimeZone"), "Etc/GMT-3");
  EXPECT_EQ(c.Count("POST"), 0u);
  EXPECT_THAT(CameraLines(),
              ::testing::Contains("Camera NTP: " + c.URI() + " is already configured"));
}

TEST_F(CameraPassTest, AFailingCameraStopsNoOtherAndRebootsComeLastInFileOrder) {
  testing::CameraSettings stale = configured();
  stale.period = "30";
  testing::FakeCamera first("First", stale, requests);
  testing::RefusedPort second;
  const std::string secondURI = "http://127.0.0.1:" + std::to_string(second.port());
  testing::FakeCamera third("Third", stale, requests);
  testing::FakeCamera fourth("Fourth", stale, requests);
  fourth.Fail(Exchange::Page, 500, "oops");
  WriteCameras({{"First", first.URI()},
                {"Second", secondURI},
                {"Third", third.URI()},
                {"Fourth", fourth.URI()}});
  Pass();

  EXPECT_THAT(
      requests->Targets(),
      ElementsAre("First GET /admin/systime.asp", "First POST /cgi-bin/admin/nsssetntpconf.cgi",
                  "Third GET /admin/systime.asp", "Third POST /cgi-bin/admin/nsssetntpconf.cgi",
                  "Fourth GET /admin/systime.asp", "First GET /cgi-bin/admin/fwreboot.cgi",
                  "Third GET /cgi-bin/admin/fwreboot.cgi"));
  const auto lines = CameraLines();
  ASSERT_EQ(lines.size(), 6u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "Camera NTP: " + first.URI() + " updated, reboot scheduled");
  EXPECT_THAT(lines[1], StartsWith("Camera NTP: Second (" + secondURI + "): Get \"" + secondURI +
                                   "/admin/systime.asp\": "));
  EXPECT_EQ(lines[2], "Camera NTP: " + third.URI() + " updated, reboot scheduled");
  EXPECT_EQ(lines[3], "Camera NTP: Fourth (" + fourth.URI() + "): GET systime failed: status=500");
  EXPECT_EQ(lines[4], "Camera NTP: " + first.URI() + " updated and rebooted");
  EXPECT_EQ(lines[5], "Camera NTP: " + third.URI() + " updated and rebooted");
}

TEST_F(CameraPassTest, FailedWriteIsNotRebootedAndFailedRebootIsWrittenAgain) {
  testing::CameraSettings stale = configured();
  stale.enabled = false;
  testing::FakeCamera refusing("Refusing", stale, requests);
  refusing.Fail(Exchange::Form, 500, " failed\n");
  testing::FakeCamera stubborn("Stubborn", stale, requests);
  stubborn.Fail(Exchange::Reboot, 503);
  stubborn.IgnoreWrites();  // its page still differs after the write
  WriteCameras({{"Refusing", refusing.URI()}, {"Stubborn", stubborn.URI()}});
  Pass();

  EXPECT_EQ(refusing.Count("POST"), 1u);
  EXPECT_EQ(refusing.Count("GET"), 1u) << "no reboot after a failed write";
  EXPECT_THAT(CameraLines(),
              ElementsAre("Camera NTP: Refusing (" + refusing.URI() +
                              "): POST nsssetntpconf failed: status=500 body=failed",
                          "Camera NTP: " + stubborn.URI() + " updated, reboot scheduled",
                          "Camera NTP: Stubborn (" + stubborn.URI() +
                              "): reboot failed: GET fwreboot failed: status=503"));
  Pass();
  EXPECT_EQ(stubborn.Count("POST"), 2u);
  EXPECT_EQ(refusing.Count("POST"), 2u);
}

TEST_F(CameraPassTest, MetricsTellEachCamerasLastSuccessAndFailuresByKind) {
  testing::CameraSettings stale = configured();
  stale.period = "30";
  testing::FakeCamera good("Good", configured(), requests);
  testing::FakeCamera written("Written", stale, requests);
  testing::FakeCamera locked("Locked", configured(), requests);
  locked.Fail(Exchange::Page, 401, "<html>401 Unauthorized</html>");
  testing::RefusedPort gone;
  const std::string goneURI = "http://127.0.0.1:" + std::to_string(gone.port());
  // A page without any of the settings, such as a login form answered with 200.
  testing::FakeCamera strange("Strange", configured(), requests);
  strange.Fail(Exchange::Page, 200, "<html><form>Please log in</form></html>");
  WriteCameras({{"Good", good.URI()},
                {"Written", written.URI()},
                {"Locked", locked.URI()},
                {"Gone", goneURI},
                {"Strange", strange.URI()},
                {"Unlisted", ""}});
  const double start = base::metrics::UnixNow();
  Pass();

  const auto& m = base::metrics::Agent();
  const auto lastSuccess = [&](const std::string& name, const std::string& uri) {
    return m.cameraLastSuccess.Value({name, uri});
  };
  const auto failures = [&](const std::string& name, const std::string& uri, const char* kind) {
    return m.cameraFailures.Value({name, uri, kind});
  };
  EXPECT_GE(lastSuccess("Good", good.URI()).value_or(0), start);
  EXPECT_GE(lastSuccess("Written", written.URI()).value_or(0), start);
  EXPECT_EQ(lastSuccess("Locked", locked.URI()), 0);
  EXPECT_EQ(lastSuccess("Gone", goneURI), 0);
  EXPECT_EQ(lastSuccess("Strange", strange.URI()), 0);
  EXPECT_EQ(m.cameraReboots.Value({"Written", written.URI()}), 1);
  EXPECT_EQ(m.cameraReboots.Value({"Good", good.URI()}), 0);
  EXPECT_EQ(failures("Locked", locked.URI(), "login_refused"), 1);
  EXPECT_EQ(failures("Gone", goneURI, "unreachable"), 1);
  EXPECT_EQ(failures("Strange", strange.URI(), "page_not_understood"), 1);
  for (const char* kind : {"unreachable", "login_refused", "page_not_understood", "other"}) {
    EXPECT_EQ(failures("Good", good.URI(), kind), 0) << kind;
    EXPECT_EQ(failures("Written", written.URI(), kind), 0) << kind;
  }
  EXPECT_FALSE(lastSuccess("Unlisted", ""));

  // A camera gone from the pipeline file leaves the metrics; the others keep what they had.
  WriteCameras({{"Good", good.URI()}});
  Pass();
  EXPECT_GE(lastSuccess("Good", good.URI()).value_or(0), start);
  EXPECT_FALSE(lastSuccess("Written", written.URI()));
  EXPECT_FALSE(failures("Locked", locked.URI(), "login_refused"));
}

TEST_F(CameraPassTest, EmptyURIIsSkippedButABlankOneFails) {
  testing::FakeCamera cam("Entrance", configured(), requests);
  WriteCameras({{"Nameless", ""}, {"Blank", " "}, {"Entrance", cam.URI()}});
  Pass();
  EXPECT_THAT(CameraLines(), ElementsAre("Camera NTP: skip camera with empty URI: Nameless",
                                         "Camera NTP: Blank ( ): empty camera URI",
                                         "Camera NTP: " + cam.URI() + " is already configured"));
}

TEST_F(CameraPassTest, CredentialsOfTheURIAreNeitherUsedNorLogged) {
  testing::FakeCamera cam("Entrance", configured(), requests);
  const std::string port = std::to_string(cam.port());
  WriteCameras({{"Entrance", "http://viewer:Cam-pass1@127.0.0.1:" + port + "/live?ch=1"}});
  Pass();
  ASSERT_EQ(requests->All().size(), 1u);
  EXPECT_EQ(requests->All()[0].target, "/admin/systime.asp");
  EXPECT_EQ(requests->All()[0].authorization, testing::kCameraAuthorization);
  EXPECT_THAT(CameraLines(), ElementsAre("Camera NTP: http://viewer:xxxxx@127.0.0.1:" + port +
                                         "/live?ch=1 is already configured"));
}

// A stream address is no web interface: it is refused and nothing is contacted (with "http://" in
// front, its scheme would read as a host name). A password with an unencoded "#" ends the
// authority early; the address is refused, and neither the error nor the line shows the password.
TEST_F(CameraPassTest, OtherSchemesAreRefusedAndPasswordsStayHiddenWhateverTheyHold) {
  testing::FakeCamera cam("Entrance", configured(), requests);
  const std::string at = "127.0.0.1:" + std::to_string(cam.port());
  WriteCameras({{"Stream", "rtsp://" + at + "/stream1"},
                {"Hashed", "http://admin:Pass#123@" + at},
                {"Upper", "HTTP://" + at}});
  Pass();
  EXPECT_THAT(CameraLines(), ElementsAre("Camera NTP: Stream (rtsp://" + at +
                                             "/stream1): camera URI scheme is not http or https",
                                         "Camera NTP: Hashed (http://admin:xxxxx@" + at +
                                             "): invalid port after host",
                                         "Camera NTP: HTTP://" + at + " is already configured"));
  EXPECT_EQ(requests->All().size(), 1u);
  for (const std::string& line : log.Lines()) EXPECT_THAT(line, Not(HasSubstr("Pass")));
}

TEST_F(CameraPassTest, StoppedChronyIsStartedBeforeTheFirstCamera) {
  host.On(kChronyActive, testing::Exit(3, "inactive\n"));
  testing::FakeCamera cam("Entrance", configured(), requests);
  WriteCameras({{"Entrance", cam.URI()}});
  Pass();
  EXPECT_THAT(log.Lines(),
              ElementsAre("Error: exit status 3", std::string("Executing command: ") + kChronyStart,
                          "Camera NTP: chrony service was started",
                          "Camera NTP: " + cam.URI() + " is already configured"));
}

struct EarlyEndCase {
  const char* name;
  std::function<void(CameraPassTest&)> setup;
  std::string line;
  friend void PrintTo(const EarlyEndCase& c, std::ostream* os) { *os << c.name; }
};

class EarlyEndTest : public CameraPassTest, public ::testing::WithParamInterface<EarlyEndCase> {};

TEST_P(EarlyEndTest, NoCameraIsContactedAndChronyIsLeftAlone) {
  testing::FakeCamera cam("Entrance", {}, requests);
  WriteCameras({{"Entrance", cam.URI()}});
  GetParam().setup(*this);
  Pass();
  EXPECT_THAT(requests->All(), IsEmpty());
  EXPECT_EQ(host.Count(kChronyActive), 0u);
  EXPECT_THAT(CameraLines(), ElementsAre(GetParam().line));
}

INSTANTIATE_TEST_SUITE_P(
    Passes, EarlyEndTest,
    ::testing::Values(
        EarlyEndCase{"NoPipelineFile",
                     [](CameraPassTest& fixture) { fixture.options.pipelineFile = "missing.json"; },
                     "Camera NTP: failed to read cameras config: open missing.json: no such file "
                     "or directory"},
        EarlyEndCase{"NoCameras", [](CameraPassTest& fixture) { fixture.WriteCameras({}); },
                     "Camera NTP: no cameras found in pipeline.json"},
        EarlyEndCase{"NoIPv4",
                     [](CameraPassTest& fixture) {
                       fixture.options.interfaceAddresses = [](const std::string&) {
                         return base::Result<std::vector<InterfaceAddress>>(
                             std::vector<InterfaceAddress>{{{127, 0, 0, 1}, true}});
                       };
                     },
                     "Camera NTP: failed to detect host IP from default interface: no IPv4 "
                     "found on interface eth0"},
        EarlyEndCase{"EmptyZoneFile",
                     [](CameraPassTest& fixture) { fixture.dir.Write("timezone", "\n"); },
                     "Camera NTP: failed to detect host timezone name: empty timezone"},
        EarlyEndCase{
            "HalfHourOffset",
            [](CameraPassTest& fixture) { fixture.host.On(kOffset, testing::Output("+0530")); },
            "Camera NTP: failed to detect fallback camera timezone: timezone offset "
            "must be whole hour, got +0530"}),
    testing::CaseName());

// ---- The task ----

TEST_F(CameraPassTest, FiveTriggersDuringAPassGiveExactlyOneMorePass) {
  testing::FakeCamera cam("Entrance", configured(), requests);
  WriteCameras({{"Entrance", cam.URI()}});
  Gate gate;
  std::promise<void> arrived;
  cam.HoldPageOnce(gate.future(), &arrived);
  base::NotificationSlot trigger;
  PassCounter passes;
  std::vector<bool> pendingAfterPass;
  options.trigger = &trigger;
  options.checkPeriod = 1h;  // no tick within the test
  options.afterPass = [&] {
    pendingAfterPass.push_back(trigger.Pending());
    passes.Add();
  };

  std::jthread monitor([&](std::stop_token stop) { RunCameraNTPMonitor(stop, options); });
  ASSERT_EQ(arrived.get_future().wait_for(30s), std::future_status::ready);
  int accepted = 0;
  for (int i = 0; i < 5; ++i) accepted += trigger.TryPut() ? 1 : 0;
  EXPECT_EQ(accepted, 1);
  gate.Open();
  ASSERT_TRUE(passes.WaitFor(2, 30s));
  monitor.request_stop();
  monitor.join();

  EXPECT_EQ(passes.Count(), 2);
  // After the second pass nothing waits: no further pass could follow.
  EXPECT_THAT(pendingAfterPass, ElementsAre(true, false));
  EXPECT_EQ(cam.Count("GET"), 2u);
}

TEST_F(CameraPassTest, ATriggerBeforeTheStartGivesASecondPassRightAfterTheFirst) {
  testing::FakeCamera cam("Entrance", configured(), requests);
  WriteCameras({{"Entrance", cam.URI()}});
  base::NotificationSlot trigger;
  ASSERT_TRUE(trigger.TryPut());
  PassCounter passes;
  options.trigger = &trigger;
  options.checkPeriod = 1h;
  options.afterPass = [&] { passes.Add(); };
  std::jthread monitor([&](std::stop_token stop) { RunCameraNTPMonitor(stop, options); });
  ASSERT_TRUE(passes.WaitFor(2, 30s));
  monitor.request_stop();
  monitor.join();
  EXPECT_EQ(passes.Count(), 2);
  EXPECT_FALSE(trigger.Pending());
}

TEST_F(CameraPassTest, TicksBringFurtherPasses) {
  testing::FakeCamera cam("Entrance", configured(), requests);
  WriteCameras({{"Entrance", cam.URI()}});
  base::NotificationSlot trigger;  // never signalled
  PassCounter passes;
  options.trigger = &trigger;
  options.checkPeriod = 20ms;
  options.afterPass = [&] { passes.Add(); };
  std::jthread monitor([&](std::stop_token stop) { RunCameraNTPMonitor(stop, options); });
  EXPECT_TRUE(passes.WaitFor(3, 30s));
  monitor.request_stop();
  monitor.join();
  EXPECT_GE(cam.Count("GET"), 3u);
}

TEST_F(CameraPassTest, StopEndsTheTaskDuringARequest) {
  testing::FakeCamera cam("Entrance", configured(), requests);
  WriteCameras({{"Entrance", cam.URI()}});
  Gate gate;
  std::promise<void> arrived;
  cam.HoldPageOnce(gate.future(), &arrived);
  base::NotificationSlot trigger;
  options.trigger = &trigger;
  options.requestTimeout = 1h;
  std::jthread monitor([&](std::stop_token stop) { RunCameraNTPMonitor(stop, options); });
  ASSERT_EQ(arrived.get_future().wait_for(30s), std::future_status::ready);
  monitor.request_stop();
  monitor.join();  // returns although the camera never answers
  EXPECT_THAT(CameraLines(), ElementsAre(StartsWith("Camera NTP: Entrance (" + cam.URI() + "): ")));
}

// ---- The host's interfaces ----

TEST(ListInterfaceAddresses, LoopbackInterfaceListsItsAddressAndAnUnknownNameFails) {
  auto lo = ListInterfaceAddresses("lo");
  ASSERT_TRUE(lo.ok()) << lo.error().text;
  const std::vector<std::uint8_t> loopback = {127, 0, 0, 1};
  bool found = false;
  for (const InterfaceAddress& a : *lo) found = found || (a.ip == loopback && a.hasPrefix);
  EXPECT_TRUE(found);

  auto missing = ListInterfaceAddresses("no-such-if0");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text, "interface \"no-such-if0\": no such network interface");
}

}  // namespace
}  // namespace trellick::cameras
