// The cameras follow the appliance's time: fake cameras on the LAN (tools/sandbox.d/lib/
// fake-camera) stand at the addresses the pipeline file names; a zone change through the API
// brings a prompt camera pass that writes the new zone and reboots the cameras, with the
// deployment's camera credentials.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "appliance_test.h"

namespace trellick::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// The deployment's camera password of this test, and "Basic " with the Base64 form of
// "root:E2e-Cam-pw9" (root is the shipped camera login).
constexpr const char* kPassword = "E2e-Cam-pw9";
constexpr const char* kAuthorization = "Basic cm9vdDpFMmUtQ2FtLXB3OQ==";
constexpr const char* kToken = "cm9vdDpFMmUtQ2FtLXB3OQ==";

class CameraNtpTest : public ApplianceTest {
 protected:
  void TearDown() override {
    ApplianceTest::TearDown();  // ends the cameras with the LAN side
    for (const auto& dir : dirs_) std::filesystem::remove_all(dir);
  }

  // Starts a fake camera on the LAN at ADDRESS:PORT that holds `settings`; gives its directory.
  std::string StartCamera(const std::string& address, const nlohmann::json& settings,
                          int port = 80) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() /
        ("trellick-camera-" + sandbox().id() + "-" + address + "-" + std::to_string(port));
    std::filesystem::create_directories(dir);
    dirs_.push_back(dir);
    std::ofstream(dir / "settings.json") << settings.dump();
    const std::string script =
        (std::filesystem::path(Sandbox::ToolPath()).parent_path() / "sandbox.d/lib/fake-camera")
            .string();
    const ProgramResult started =
        sandbox().Exec(Side::Lan, {"bash", "-c", "\"$0\" \"$1\" \"$3\" \"$2\" >\"$2/log\" 2>&1 &",
                                   script, address, dir.string(), std::to_string(port)});
    EXPECT_TRUE(started.ok()) << started.err;
    for (int i = 0; i < 100 && !std::filesystem::exists(dir / "ready"); ++i) {
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(std::filesystem::exists(dir / "ready")) << "camera at " << address;
    return dir.string();
  }

  // The requests a camera received, in order.
  static std::vector<nlohmann::json> Requests(const std::string& dir) {
    std::vector<nlohmann::json> out;
    std::ifstream in(std::filesystem::path(dir) / "requests");
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

  static std::vector<std::string> Targets(const std::vector<nlohmann::json>& requests) {
    std::vector<std::string> out;
    for (const auto& r : requests) {
      const std::string target = r["target"];
      out.push_back(r["method"].get<std::string>() + " " + target.substr(0, target.find('?')));
    }
    return out;
  }

 private:
  std::vector<std::filesystem::path> dirs_;
};

TEST_F(CameraNtpTest, ZoneChangeRewritesTheCamerasPromptlyWithTheDeploymentsCredentials) {
  // Both cameras take their time from the appliance already; only the first offers Europe/Berlin.
  const std::string entrance =
      StartCamera("192.0.2.64", {{"enabled", true},
                                 {"server", "192.0.2.10"},
                                 {"zone", "Etc/UTC"},
                                 {"period", "60"},
                                 {"zones", {"Etc/UTC", "Europe/Berlin", "Etc/GMT0"}}});
  const std::string bay =
      StartCamera("192.0.2.65", {{"enabled", true},
                                 {"server", "192.0.2.10"},
                                 {"zone", "Etc/UTC"},
                                 {"period", "60"},
                                 {"zones", {"Etc/UTC", "Etc/GMT-1", "Etc/GMT-2"}}});
  ASSERT_TRUE(sandbox().WriteFile("/var/lib/kesto-web/pipeline-config.json",
                                  R"({"cams": [{"name": "Entrance", "uri": "192.0.2.64"},
                   {"name": "Loading bay", "uri": "http://192.0.2.65/"}]})"));
  ASSERT_TRUE(sandbox().WriteFile("/opt/trellick/resources/camera-password",
                                  std::string(kPassword) + "\n", "0600"));
  sandbox().SetState("timezones", "UTC\nEtc/UTC\nEurope/Berlin\n");
  // The move to chrony is behind this appliance, so the start changes no zone of its own.
  ASSERT_TRUE(sandbox().WriteFile("/opt/trellick/migrated_to_chrony", ""));

  ASSERT_EQ(sandbox().StartAgent(), "");
  ASSERT_TRUE(sandbox().WaitForLog("Camera NTP: 192.0.2.64 is already configured", 60s))
      << sandbox().Log();
  ASSERT_TRUE(sandbox().WaitForLog("Camera NTP: http://192.0.2.65/ is already configured", 60s))
      << sandbox().Log();

  const HttpResponse change =
      sandbox().Http("POST", "/api/config", R"([{"name": "timezone", "value": "Europe/Berlin"}])");
  ASSERT_EQ(change.error, "");
  EXPECT_EQ(change.status, 200);
  EXPECT_EQ(change.body, "") << sandbox().Log();

  // The change's own signal brings the pass, long before the next periodic one (300 s).
  ASSERT_TRUE(sandbox().WaitForLog("Camera NTP: http://192.0.2.65/ updated and rebooted", 120s))
      << sandbox().Log();
  const auto messages = sandbox().LogMessages();
  const auto at = [&](const std::string& line) {
    return std::find(messages.begin(), messages.end(), line) - messages.begin();
  };
  const auto written = at("Camera NTP: 192.0.2.64 updated, reboot scheduled");
  const auto rebooted = at("Camera NTP: 192.0.2.64 updated and rebooted");
  ASSERT_LT(rebooted, static_cast<long>(messages.size())) << sandbox().Log();
  EXPECT_LT(written, at("Camera NTP: http://192.0.2.65/ updated, reboot scheduled"));
  EXPECT_LT(at("Camera NTP: http://192.0.2.65/ updated, reboot scheduled"), rebooted)
      << "reboots come after every camera was written";

  // The camera that offers the new zone takes it; the other one takes the zone of the same
  // offset (the tz database's fixed zones reverse the sign).
  const ProgramResult offset = sandbox().Exec(Side::Appliance, {"date", "+%z"});
  ASSERT_TRUE(offset.ok());
  ASSERT_GE(offset.out.size(), 3u);
  const std::string fallback = "Etc/GMT" + std::string(offset.out[0] == '+' ? "-" : "+") +
                               std::to_string(std::stoi(offset.out.substr(1, 2)));

  for (const auto& [dir, zone] : {std::pair{entrance, std::string("Europe%2FBerlin")},
                                  std::pair{bay, "Etc%2F" + fallback.substr(4)}}) {
    const auto requests = Requests(dir);
    const auto targets = Targets(requests);
    // The pass at start only read the page; the pass after the change wrote and rebooted.
    const auto post =
        std::find(targets.begin(), targets.end(), "POST /cgi-bin/admin/nsssetntpconf.cgi") -
        targets.begin();
    ASSERT_GE(post, 2) << ::testing::PrintToString(targets);
    ASSERT_LT(post + 1, static_cast<long>(targets.size())) << ::testing::PrintToString(targets);
    EXPECT_EQ(targets[0], "GET /admin/systime.asp");
    EXPECT_EQ(targets[post - 1], "GET /admin/systime.asp");
    EXPECT_EQ(targets[post + 1], "GET /cgi-bin/admin/fwreboot.cgi");
    EXPECT_EQ(std::count(targets.begin(), targets.end(), "POST /cgi-bin/admin/nsssetntpconf.cgi"),
              1);
    const std::string body = requests[post]["body"];
    EXPECT_THAT(body, HasSubstr("&EnableSvc=1&"));
    EXPECT_THAT(body, HasSubstr("&NssTimeZone=" + zone + "&NssTimeZoneChange=1&"));
    EXPECT_THAT(body, HasSubstr("&SvrAddr=192.0.2.10&SvrPeriod=60"));
    for (const auto& r : requests) EXPECT_EQ(r["authorization"], kAuthorization) << r.dump();
  }

  // The password stays out of everything the agent writes.
  for (const std::string& text : {sandbox().Log(), sandbox().Stdout()}) {
    EXPECT_THAT(text, Not(HasSubstr(kPassword)));
    EXPECT_THAT(text, Not(HasSubstr(kToken)));
  }
}

// The camera's credentials go to its own web interface and nowhere else: not to a host named
// after the scheme of a stream address ("rtsp://..."), and not, through a redirect of its page, to
// the appliance's own API (a redirect to /api/set-swap?swap=0 would switch swap off).
TEST_F(CameraNtpTest, CredentialsGoOnlyToTheCamerasOwnWebInterface) {
  const nlohmann::json configured = {{"enabled", true},
                                     {"server", "192.0.2.10"},
                                     {"zone", "Etc/UTC"},
                                     {"period", "60"},
                                     {"zones", {"Etc/UTC"}}};
  const std::string entrance = StartCamera("192.0.2.64", configured);
  nlohmann::json redirecting = configured;
  redirecting["redirect"] = "http://127.0.0.1:8082/api/set-swap?swap=0";
  const std::string moved = StartCamera("192.0.2.64", redirecting, 8080);
  // The host named like the schemes stands at the second camera's address.
  const std::string named = StartCamera("192.0.2.65", configured);
  const std::string hosts = sandbox().ReadFile("/etc/hosts").value_or("");
  ASSERT_TRUE(sandbox().WriteFile("/etc/hosts", hosts + "192.0.2.65 rtsp http onvif\n"));
  ASSERT_TRUE(
      sandbox().WriteFile("/var/lib/kesto-web/pipeline-config.json",
                          R"({"cams": [{"name": "Stream", "uri": "rtsp://192.0.2.64:554/s1"},
                   {"name": "Onvif", "uri": "onvif://192.0.2.64"},
                   {"name": "Moved", "uri": "http://192.0.2.64:8080"},
                   {"name": "Entrance", "uri": "HTTP://192.0.2.64"}]})"));
  ASSERT_TRUE(sandbox().WriteFile("/opt/trellick/resources/camera-password",
                                  std::string(kPassword) + "\n", "0600"));
  sandbox().SetState("timezones", "UTC\nEtc/UTC\nEurope/Berlin\n");
  ASSERT_TRUE(sandbox().WriteFile("/opt/trellick/migrated_to_chrony", ""));
  // Swap is on, and the start leaves it so.
  const std::string resources = "/opt/trellick/resources/config.json";
  std::string config = sandbox().ReadFile(resources).value_or("");
  ASSERT_EQ(config.substr(0, 2), "{\n");
  config.insert(2,
                "\t\"swapEnabled\": true,\n\t\"swapSize\": 16,\n\t\"swapFirstRunDisableDone\": "
                "true,\n");
  ASSERT_TRUE(sandbox().WriteFile(resources, config));

  ASSERT_EQ(sandbox().StartAgent(), "");
  ASSERT_TRUE(sandbox().WaitForLog("Camera NTP: HTTP://192.0.2.64 is already configured", 60s))
      << sandbox().Log();
  // With the API up, a time change brings a pass whose redirect could reach it.
  const HttpResponse change =
      sandbox().Http("POST", "/api/config", R"([{"name": "timezone", "value": "Europe/Berlin"}])");
  ASSERT_EQ(change.error, "");
  ASSERT_TRUE(sandbox().WaitForLog("Camera NTP: HTTP://192.0.2.64 updated and rebooted", 120s))
      << sandbox().Log();

  EXPECT_EQ(Requests(named).size(), 0u) << "the host named rtsp, http and onvif was contacted";
  const auto messages = sandbox().LogMessages();
  for (const std::string line :
       {"Camera NTP: Stream (rtsp://192.0.2.64:554/s1): camera URI scheme is not http or https",
        "Camera NTP: Onvif (onvif://192.0.2.64): camera URI scheme is not http or https",
        "Camera NTP: Moved (http://192.0.2.64:8080): GET systime failed: status=302"}) {
    EXPECT_EQ(std::count(messages.begin(), messages.end(), line), 2) << line;
  }
  // The redirecting page was asked for in both passes, and nothing else of it; no swap changed
  // (the start itself leaves swap alone).
  EXPECT_EQ(Targets(Requests(moved)),
            (std::vector<std::string>{"GET /admin/systime.asp", "GET /admin/systime.asp"}));
  for (const auto& line : sandbox().Journal()) EXPECT_THAT(line, Not(HasSubstr("swap")));
  EXPECT_THAT(sandbox().ReadFile("/opt/trellick/config/config.json").value_or(""),
              HasSubstr("\t\"swapEnabled\": true,\n"));
  // The upper-case scheme is the camera's own.
  const auto targets = Targets(Requests(entrance));
  EXPECT_THAT(targets, Contains("POST /cgi-bin/admin/nsssetntpconf.cgi"));
  for (const std::string& text : {sandbox().Log(), sandbox().Stdout()}) {
    EXPECT_THAT(text, Not(HasSubstr(kPassword)));
  }
}

}  // namespace
}  // namespace trellick::e2e
