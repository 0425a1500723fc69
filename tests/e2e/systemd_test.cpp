// The agent's package under a real systemd: a Debian 12 container booted by systemd-nspawn
// (tools/systemd-box), where apt installs this build's package as an appliance's administrator
// would, and systemd itself runs the unit: readiness (Type=notify), the watchdog (WatchdogSec=),
// restarts (Restart=always), ordering at boot, and the maintainer scripts.
//
// Each test boots a fresh container over the day's cached root; the appliance sandbox's tests
// (package_test.cpp) cover the same unit against a stand-in for systemd. Without root, the tools
// or a container that boots, the tests skip with the reason, except under CI=true.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"
#include "package_file.h"
#include "sandbox.h"
#include "systemd_box.h"

namespace trellick::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kApplications = R"([{"name": "mendo-core", "port": 8090}])";
constexpr const char* kDropIns = "/etc/systemd/system/trellick.service.d";

std::string ReadHost(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class SystemdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static const std::optional<std::string> unavailable = [] {
      auto why = SystemdBox::Unavailable();
      if (!why) SystemdBox::RemoveAbandoned();
      return why;
    }();
    if (unavailable) Unbootable(*unavailable);
    if (IsSkipped() || HasFatalFailure()) return;

    const std::string package = PackageUnderTest();
    ASSERT_FALSE(package.empty()) << "no package in " << PackageDir();
    const std::string why = box_.Boot(package);
    if (!why.empty()) Unbootable("the container did not boot: " + why);
    if (IsSkipped() || HasFatalFailure()) return;
    // The package as a download would leave it, beside the administrator's shell.
    const std::string name = std::filesystem::path(package).filename().string();
    ASSERT_TRUE(box_.WriteFile("/root/" + name, ReadHost(package)));
  }

  void TearDown() override {
    if (!HasFailure()) return;
    std::cerr << "---- systemctl status trellick (container " << box_.id() << ")\n"
              << box_.Exec({"systemctl", "status", "--no-pager", "trellick"}).out
              << "---- journalctl -u trellick\n"
              << box_.Journal("trellick") << "---- console\n"
              << box_.Console() << "----\n";
  }

  void Unbootable(const std::string& why) {
    if (Sandbox::MustRun()) FAIL() << "the systemd tests must run under CI: " << why;
    GTEST_SKIP() << "no container with systemd here: " << why;
  }

  // apt install ./trellick_VERSION_ARCH.deb, as the README says.
  ProgramResult Install() {
    return box_.Exec({"bash", "-c", "cd /root && apt install -y ./trellick_*.deb"});
  }
  ProgramResult Apt(const std::string& verb) {
    return box_.Exec({"apt", verb, "-y", "trellick"});
  }

  // The deployment's two files (README, "On an appliance").
  void Deploy() {
    ASSERT_TRUE(box_.WriteFile("/opt/trellick/resources/camera-password", "Kam3raPw\n", "0600"));
    ASSERT_TRUE(box_.WriteFile("/opt/trellick/config/applications.json", kApplications));
  }

  // A drop-in with a shorter watchdog, as a site would write one: systemd hands the agent the time
  // (WATCHDOG_USEC) and the agent keeps alive at half of it, so only the waiting shrinks.
  void ShortWatchdog(const std::string& seconds) {
    ASSERT_TRUE(box_.WriteFile(std::string(kDropIns) + "/watchdog.conf",
                               "[Service]\nWatchdogSec=" + seconds + "\n"));
    ASSERT_TRUE(box_.Exec({"systemctl", "daemon-reload"}).ok());
  }

  std::string Agent(const std::string& property) { return box_.Property("trellick", property); }

  bool ApiAnswers() {
    const auto answer = box_.Http("GET", "/api/ping", 10s);
    return answer.status == 200 && answer.body == "OK";
  }

  // Changes the container's network from outside: it stands for the appliance's cable and
  // router, not for anything the appliance itself does.
  void BoxNetwork(const std::vector<std::string>& ipArgs) {
    std::vector<std::string> argv{
        "ip", "-n", std::filesystem::path(box_.BoxNamespace()).filename().string()};
    argv.insert(argv.end(), ipArgs.begin(), ipArgs.end());
    const ProgramResult r = RunProgram(argv);
    ASSERT_TRUE(r.ok()) << Describe(argv) << ": " << FailureText(r);
  }

  SystemdBox box_;
};

TEST_F(SystemdTest, InstalledBeforeTheDeploymentItStartsOnceItsFilesAreThereAndStartWaitsForTheApi) {
  // Without config/applications.json the agent ends its start: the package installs all the same,
  // enabled, and systemd keeps trying.
  const ProgramResult install = Install();
  ASSERT_TRUE(install.ok()) << install.out << install.err;
  EXPECT_EQ(box_.Exec({"systemctl", "is-enabled", "trellick"}).out, "enabled\n");
  EXPECT_NE(Agent("ActiveState"), "active");
  EXPECT_FALSE(ApiAnswers());

  // A slow start: the appliance's network is not up yet, so the agent waits for its interface,
  // longer than the watchdog's time, which counts only from readiness on.
  ShortWatchdog("2s");
  BoxNetwork({"route", "del", "default"});
  Deploy();
  ASSERT_TRUE(box_.Exec({"systemctl", "restart", "--no-block", "trellick"}).ok());
  ASSERT_TRUE(Eventually([&] { return Agent("SubState") == "start"; }, 30s)) << Agent("SubState");
  const std::string waiting = Agent("MainPID");
  std::this_thread::sleep_for(5s);  // two and a half watchdog times
  EXPECT_EQ(Agent("ActiveState"), "activating");
  EXPECT_EQ(Agent("MainPID"), waiting);
  EXPECT_FALSE(ApiAnswers());

  // The network comes up: "systemctl start" joins the start under way and returns once the agent
  // is ready, which is when its API answers.
  BoxNetwork({"route", "add", "default", "via", "192.0.2.1", "dev", "eth0"});
  const ProgramResult start = box_.Exec({"systemctl", "start", "trellick"});
  ASSERT_TRUE(start.ok()) << start.err;
  EXPECT_TRUE(ApiAnswers());
  EXPECT_EQ(Agent("ActiveState"), "active");
  EXPECT_EQ(Agent("MainPID"), waiting) << "the slow start was ended and started again";

  // Its first start seeded its settings, readable by root alone.
  EXPECT_EQ(box_.Exec({"stat", "-c", "%a", "/opt/trellick/config/config.json"}).out, "600\n");
}

TEST_F(SystemdTest, ComesBackAfterARebootAndRemoveKeepsTheSettingsWherePurgeTakesThem) {
  Deploy();
  const ProgramResult install = Install();
  ASSERT_TRUE(install.ok()) << install.out << install.err;
  // The postinst's restart returned once the agent was ready.
  EXPECT_TRUE(ApiAnswers());
  EXPECT_EQ(Agent("ActiveState"), "active");
  // systemd's own reading of the unit finds nothing to say (an unknown key is only a warning).
  const ProgramResult verify = box_.Exec({"systemd-analyze", "verify", "trellick.service"});
  EXPECT_TRUE(verify.ok() && verify.err.empty()) << verify.err;

  // At boot, systemd starts the enabled agent once the network is online, and the system comes up
  // whole (Boot waits for is-system-running: running or degraded).
  ASSERT_EQ(box_.PowerOff(), "");
  ASSERT_EQ(box_.Boot(), "");
  EXPECT_EQ(box_.Exec({"systemctl", "is-system-running"}).out, "running\n")
      << box_.Exec({"systemctl", "--failed", "--no-pager"}).out;
  EXPECT_EQ(Agent("ActiveState"), "active");
  EXPECT_GE(std::stoull(Agent("ExecMainStartTimestampMonotonic")),
            std::stoull(box_.Property("network-online.target", "ActiveEnterTimestampMonotonic")));
  EXPECT_TRUE(Eventually([&] { return ApiAnswers(); }, 60s));

  // Remove: stopped and disabled, its settings and the deployment's files kept.
  const ProgramResult remove = Apt("remove");
  ASSERT_TRUE(remove.ok()) << remove.out << remove.err;
  EXPECT_EQ(Agent("ActiveState"), "inactive");
  EXPECT_EQ(Agent("MainPID"), "0");
  EXPECT_FALSE(box_.Exists("/etc/systemd/system/multi-user.target.wants/trellick.service"));
  EXPECT_FALSE(box_.Exists("/opt/trellick/trellick"));
  EXPECT_FALSE(ApiAnswers());
  EXPECT_TRUE(box_.Exists("/opt/trellick/config/config.json"));
  EXPECT_EQ(box_.ReadFile("/opt/trellick/config/applications.json"), kApplications);
  EXPECT_EQ(box_.ReadFile("/opt/trellick/resources/camera-password"), "Kam3raPw\n");

  // Purge: nothing of it is left.
  const ProgramResult purge = Apt("purge");
  ASSERT_TRUE(purge.ok()) << purge.out << purge.err;
  EXPECT_FALSE(box_.Exists("/opt/trellick")) << box_.Exec({"find", "/opt/trellick"}).out;
  EXPECT_THAT(box_.Exec({"dpkg-query", "-W", "-f", "${db:Status-Status}", "trellick"}).out,
              AnyOf("", "not-installed"));
}

TEST_F(SystemdTest, TheWatchdogRestartsAnAgentThatStopsSendingKeepAlives) {
  ShortWatchdog("4s");
  Deploy();
  const ProgramResult install = Install();
  ASSERT_TRUE(install.ok()) << install.out << install.err;
  ASSERT_EQ(Agent("ActiveState"), "active");
  const std::string first = Agent("MainPID");

  // systemd records each keep-alive it gets.
  const std::string ready = Agent("WatchdogTimestampMonotonic");
  EXPECT_TRUE(Eventually([&] { return Agent("WatchdogTimestampMonotonic") != ready; }, 20s));

  // A stopped agent sends none: after WatchdogSec systemd ends it and, 5 s later, starts it again.
  ASSERT_TRUE(
      box_.Exec({"systemctl", "kill", "--kill-who=main", "--signal=SIGSTOP", "trellick"}).ok());
  EXPECT_TRUE(Eventually(
      [&] {
        const std::string now = Agent("MainPID");
        return now != first && now != "0" && Agent("ActiveState") == "active";
      },
      60s))
      << Agent("ActiveState") << " " << Agent("MainPID");
  EXPECT_THAT(box_.Journal("trellick"), HasSubstr("Watchdog timeout"));
  EXPECT_EQ(Agent("NRestarts"), "1");
  EXPECT_TRUE(ApiAnswers());
}

// Needs the agent to tell systemd it is ready once its start-up is done, whether or not the API
// could listen, and to try the listener again every minute.
TEST_F(SystemdTest, BecomesReadyWithPort8082TakenAndStaysRunningUntilItCanListen) {
  ShortWatchdog("5s");
  Deploy();
  const ProgramResult install = Install();
  ASSERT_TRUE(install.ok()) << install.out << install.err;
  ASSERT_TRUE(box_.Exec({"systemctl", "stop", "trellick"}).ok());

  // Another service of the appliance holds port 8082, on IPv6 and IPv4.
  const ProgramResult holder = box_.Exec(
      {"systemd-run", "--unit=port-8082", "perl", "-MIO::Socket::IP", "-MIO::Socket::INET", "-e",
       "my $s = IO::Socket::IP->new(LocalHost => '::', LocalPort => 8082, Listen => 5,"
       " ReuseAddr => 1, V6Only => 0) || IO::Socket::INET->new(LocalAddr => '0.0.0.0',"
       " LocalPort => 8082, Listen => 5, ReuseAddr => 1) or die \"bind: $!\"; sleep"});
  ASSERT_TRUE(holder.ok()) << holder.err;
  ASSERT_TRUE(Eventually(
      [&] { return box_.Exec({"bash", "-c", "exec 3<>/dev/tcp/127.0.0.1/8082"}).ok(); }, 30s));

  // The start returns: the agent is ready without its API, and says why in its status.
  const ProgramResult start = box_.Exec({"timeout", "90", "systemctl", "start", "trellick"});
  ASSERT_TRUE(start.ok()) << "systemctl start did not return within 90 s (status "
                          << start.exitStatus << "): the agent never said it was ready";
  EXPECT_EQ(Agent("ActiveState"), "active");
  EXPECT_NE(Agent("StatusText"), "");
  const std::string pid = Agent("MainPID");

  // Once the port is free the agent listens, within a minute, in the same process: all the while
  // its keep-alives reached systemd.
  ASSERT_TRUE(box_.Exec({"systemctl", "stop", "port-8082"}).ok());
  EXPECT_TRUE(Eventually([&] { return ApiAnswers(); }, 90s));
  EXPECT_EQ(Agent("MainPID"), pid);
  EXPECT_EQ(Agent("NRestarts"), "0");
  EXPECT_THAT(box_.Journal("trellick"), Not(HasSubstr("Watchdog timeout")));
}

}  // namespace
}  // namespace trellick::e2e
