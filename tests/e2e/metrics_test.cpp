// Fleet monitoring: a real Prometheus server on the LAN side scrapes the appliance every second,
// with the shipped alert rules loaded, and its own query API tells what the agent reported: the
// agent is up, a hung application was restarted, a camera that refuses the agent's login fails.
// promtool judges the agent's answer as a site's Prometheus would take it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "appliance_test.h"
#include "eventually.h"

namespace trellick::e2e {
namespace {

using namespace std::chrono_literals;

class MetricsTest : public ApplianceTest {
 protected:
  void TearDown() override {
    ApplianceTest::TearDown();  // ends Prometheus and the camera with the LAN side
    std::filesystem::remove_all(dir_);
  }

  // A directory of the test on the host, which the LAN side sees too.
  std::filesystem::path Dir() {
    if (dir_.empty()) {
      dir_ = std::filesystem::temp_directory_path() / ("trellick-metrics-" + sandbox().id());
      std::filesystem::create_directories(dir_);
    }
    return dir_;
  }

  static std::filesystem::path SourceDir() {
    return std::filesystem::path(Sandbox::ToolPath()).parent_path().parent_path();
  }

  // Starts `argv` on the LAN side in the background, its output into DIR/NAME.log.
  void StartOnLan(const std::string& name, const std::string& command) {
    const ProgramResult started = sandbox().Exec(
        Side::Lan, {"bash", "-c", command + " >\"$0\" 2>&1 &", (Dir() / (name + ".log")).string()});
    ASSERT_TRUE(started.ok()) << started.err;
  }

  // Prometheus on the management tool's address, scraping the appliance's API every second and
  // evaluating the shipped rules every second.
  void StartPrometheus() {
    const std::string rules = (SourceDir() / "dist/prometheus/trellick-alerts.yml").string();
    std::ofstream(Dir() / "prometheus.yml")
        << "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
        << "rule_files:\n  - " << rules << "\n"
        << "scrape_configs:\n  - job_name: trellick\n    static_configs:\n"
        << "      - targets: ['" << sandbox().Info("APPLIANCE_IP") << ":8082']\n";
    prometheus_ = "http://" + sandbox().Info("MANAGER_IP") + ":9090";
    StartOnLan("prometheus",
               "exec prometheus --config.file=" + (Dir() / "prometheus.yml").string() +
                   " --storage.tsdb.path=" + (Dir() / "data").string() +
                   " --web.listen-address=" + sandbox().Info("MANAGER_IP") + ":9090");
  }

  // A fake camera at ADDRESS:80 that takes no login but "root:not-the-deployments".
  void StartRefusingCamera(const std::string& address) {
    const std::filesystem::path camera = Dir() / "camera";
    std::filesystem::create_directories(camera);
    std::ofstream(camera / "settings.json")
        << R"({"enabled": true, "server": "192.0.2.10", "zone": "Etc/UTC", "period": "60",)"
        << R"( "zones": ["Etc/UTC"], "login": "root:not-the-deployments"})";
    StartOnLan("camera", "exec " + (SourceDir() / "tools/sandbox.d/lib/fake-camera").string() +
                             " " + address + " 80 " + camera.string());
    EXPECT_TRUE(Eventually([&] { return std::filesystem::exists(camera / "ready"); }, 10s));
  }

  // GET PATH of Prometheus's API, from the LAN side; its "data", or null.
  nlohmann::json Api(const std::string& path) {
    const ProgramResult r =
        sandbox().Exec(Side::Lan, {"curl", "-sS", "--max-time", "5", "-G", prometheus_ + path});
    if (!r.ok()) return nullptr;
    const auto answer = nlohmann::json::parse(r.out, nullptr, false);
    if (answer.is_discarded() || answer.value("status", "") != "success") return nullptr;
    return answer["data"];
  }

  // The value Prometheus's query gives, when it gives exactly one series.
  std::optional<double> Query(const std::string& promql) {
    const ProgramResult r = sandbox().Exec(
        Side::Lan, {"curl", "-sS", "--max-time", "5", "-G", prometheus_ + "/api/v1/query",
                    "--data-urlencode", "query=" + promql});
    const auto answer = nlohmann::json::parse(r.out, nullptr, false);
    if (answer.is_discarded() || answer.value("status", "") != "success") return std::nullopt;
    const auto& result = answer["data"]["result"];
    if (!result.is_array() || result.size() != 1) return std::nullopt;
    return std::stod(result[0]["value"][1].get<std::string>());
  }

  std::string prometheus_;

 private:
  std::filesystem::path dir_;
};

TEST_F(MetricsTest, PrometheusOnTheLanSeesTheAgentARestartedApplicationAndAFailingCamera) {
  // The watchdog watches kesto-web (a fake service) every second, without a grace period; it
  // hangs: its process stays, and systemd still calls it active, but it answers nothing.
  const auto shipped = sandbox().ReadFile("/opt/trellick/resources/config.json");
  ASSERT_TRUE(shipped.has_value());
  auto config = nlohmann::json::parse(*shipped);
  config["watchDogTimeout"] = 1;
  config["watchDogTimeout2"] = 0;
  ASSERT_TRUE(sandbox().WriteFile("/opt/trellick/config/config.json", config.dump(), "0600"));
  ASSERT_TRUE(sandbox().WriteFile("/opt/trellick/config/applications.json",
                                  R"([{"name": "kesto-web", "port": 8080}])"));
  const ProgramResult pid = sandbox().Exec(
      Side::Appliance,
      {"bash", "-c", "printf %s \"$(cat /run/trellick-sandbox/run/units/kesto-web.pid)\""});
  ASSERT_TRUE(pid.ok() && !pid.out.empty()) << "the fake service runs from the appliance's start";
  ASSERT_TRUE(sandbox().Exec(Side::Appliance, {"kill", "-STOP", pid.out}).ok());
  // The one camera of the pipeline refuses the deployment's login.
  ASSERT_TRUE(sandbox().WriteFile("/var/lib/kesto-web/pipeline-config.json",
                                  R"({"cams": [{"name": "Entrance", "uri": "192.0.2.64"}]})"));
  StartRefusingCamera("192.0.2.64");
  StartPrometheus();
  ASSERT_EQ(sandbox().StartAgent(), "");

  // What a site's Prometheus takes: promtool finds no problem in the answer.
  const HttpResponse scrape = sandbox().Http("GET", "/metrics");
  ASSERT_EQ(scrape.status, 200) << scrape.error;
  const ProgramResult check = RunProgram({"promtool", "check", "metrics"}, scrape.body);
  EXPECT_TRUE(check.ok()) << check.out << check.err;
  EXPECT_EQ(check.out + check.err, "");

  EXPECT_TRUE(Eventually([&] { return Query("up{job=\"trellick\"}") == 1.0; }, 60s))
      << "Prometheus's log:\n"
      << std::ifstream(Dir() / "prometheus.log").rdbuf();
  EXPECT_TRUE(Eventually(
      [&] {
        return Query("trellick_camera_failures_total{camera=\"Entrance\",kind=\"login_refused\"}")
                   .value_or(0) >= 1;
      },
      60s));
  EXPECT_EQ(Query("trellick_camera_last_success_timestamp_seconds{camera=\"Entrance\"}"), 0.0);
  // Two unanswered pings of 10 s each, then the restart.
  EXPECT_TRUE(Eventually(
      [&] {
        return Query(
                   "trellick_application_restarts_total{application=\"kesto-web\","
                   "result=\"ok\"}")
                   .value_or(0) >= 1;
      },
      90s))
      << sandbox().Log();

  // The shipped rules evaluate on the agent's series without an error.
  const nlohmann::json rules = Api("/api/v1/rules");
  ASSERT_TRUE(rules.is_object());
  std::size_t evaluated = 0;
  for (const auto& group : rules["groups"]) {
    for (const auto& rule : group["rules"]) {
      EXPECT_EQ(rule.value("health", ""), "ok") << rule.dump();
      ++evaluated;
    }
  }
  EXPECT_EQ(evaluated, 5u);
}

}  // namespace
}  // namespace trellick::e2e
