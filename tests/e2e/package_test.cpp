// The Debian package on the appliance: dpkg installs the agent under its unit's layout and starts
// it through systemctl; the agent tells the service manager it is ready once the API answers and
// feeds its watchdog, a hung agent is restarted, and removing and purging the package stop the
// agent and take away what belongs to it.
//
// The package is TRELLICK_E2E_PACKAGE when set (CI sets the release package), else the one the
// e2e_package_agent fixture made from this build with cpack. The sandbox's systemctl runs a unit
// from its unit file through tools/sandbox.d/lib/service-manager, which plays systemd's part and
// records what the service sent it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "appliance_test.h"
#include "eventually.h"
#include "package_file.h"

namespace trellick::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kUnitRun = "/run/trellick-sandbox/run/units/trellick.service";

std::string ReadHostFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class PackageTest : public ApplianceTest {
 protected:
  void SetUp() override {
    ApplianceTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string package = PackageUnderTest();
    ASSERT_FALSE(package.empty()) << "no package in " << PackageDir();
    const std::string bytes = ReadHostFile(package);
    ASSERT_FALSE(bytes.empty()) << package;
    ASSERT_TRUE(sandbox().WriteFile("/tmp/trellick.deb", bytes));

    // A fresh appliance: no agent yet, only what its deployment supplies beside it.
    const auto applications = sandbox().ReadFile("/opt/trellick/config/applications.json");
    ASSERT_TRUE(applications.has_value());
    // Removed and made again inside the appliance: a deleted directory is hidden in the sandbox's
    // upper layer, where files cannot be written from outside until it exists again.
    const ProgramResult removed = Appliance(
        {"bash", "-c",
         "rm -rf /opt/trellick && mkdir -p /opt/trellick/config /opt/trellick/resources"});
    ASSERT_TRUE(removed.ok()) << removed.out << removed.err;
    ASSERT_TRUE(sandbox().WriteFile("/opt/trellick/config/applications.json", *applications));
    ASSERT_TRUE(
        sandbox().WriteFile("/opt/trellick/resources/camera-password", "Kam3raPw\n", "0600"));
  }

  ProgramResult Appliance(const std::vector<std::string>& argv) {
    return sandbox().Exec(Side::Appliance, argv);
  }

  // A file the service manager stand-in writes for the unit (".notify", ".events", ".ready").
  std::string UnitFile(const std::string& suffix) {
    return sandbox().ReadFile(std::string(kUnitRun) + suffix).value_or("");
  }

  // The agent's process id, as the service manager started it; empty when it does not run.
  std::string AgentPid() {
    const ProgramResult r =
        Appliance({"bash", "-c",
                   std::string("p=$(cat ") + kUnitRun +
                       ".ready 2>/dev/null) && kill -0 \"$p\" 2>/dev/null && printf %s \"$p\""});
    return r.ok() ? r.out : "";
  }

  bool ApiAnswers() {
    const auto answer = sandbox().Http("GET", "/api/ping");
    return answer.status == 200 && answer.body == "OK";
  }
};

TEST_F(PackageTest, InstallStartsTheAgentUnderItsUnitAndRemoveStopsIt) {
  const ProgramResult install = Appliance({"dpkg", "-i", "/tmp/trellick.deb"});
  ASSERT_TRUE(install.ok()) << install.out << install.err;

  // The files where the unit expects them.
  for (const char* path :
       {"/opt/trellick/trellick", "/opt/trellick/resources/config.json",
        "/opt/trellick/configcatalog.json", "/opt/trellick/scripts/get-network-interface.sh",
        "/lib/systemd/system/trellick.service", "/usr/share/doc/trellick/copyright"}) {
    EXPECT_TRUE(sandbox().ReadFile(path).has_value()) << path;
  }
  // The camera password is the deployment's: the package brings none and leaves it alone.
  EXPECT_EQ(sandbox().ReadFile("/opt/trellick/resources/camera-password"), "Kam3raPw\n");

  // postinst enabled and started the unit; start returned once the agent said it was ready,
  // which it does when its start-up steps are done (here with the API listening).
  const auto journal = sandbox().Journal();
  EXPECT_THAT(journal, Contains("systemctl enable trellick.service"));
  EXPECT_THAT(journal, Contains("systemctl restart trellick.service"));
  EXPECT_EQ(sandbox().State("units/trellick"), "active enabled\n");
  EXPECT_THAT(Lines(UnitFile(".notify")), Contains("READY=1"));
  EXPECT_TRUE(ApiAnswers());

  // The unit's layout: the install directory as working directory, UMask=0022.
  const std::string pid = AgentPid();
  ASSERT_FALSE(pid.empty());
  EXPECT_EQ(Appliance({"readlink", "/proc/" + pid + "/cwd"}).out, "/opt/trellick\n");
  EXPECT_THAT(Appliance({"grep", "^Umask:", "/proc/" + pid + "/status"}).out, HasSubstr("0022"));
  EXPECT_EQ(Appliance({"readlink", "/proc/" + pid + "/exe"}).out, "/opt/trellick/trellick\n");
  // It seeded its settings from the package's resources.
  EXPECT_TRUE(Eventually(
      [&] { return sandbox().ReadFile("/opt/trellick/config/config.json").has_value(); }, 30s));

  sandbox().ClearJournal();
  const ProgramResult remove = Appliance({"dpkg", "-r", "trellick"});
  ASSERT_TRUE(remove.ok()) << remove.out << remove.err;
  const auto removal = sandbox().Journal();
  EXPECT_THAT(removal, Contains("systemctl stop trellick.service"));
  EXPECT_THAT(removal, Contains("systemctl disable trellick.service"));
  EXPECT_EQ(sandbox().State("units/trellick"), "inactive disabled\n");
  EXPECT_TRUE(AgentPid().empty());
  EXPECT_FALSE(ApiAnswers());
  EXPECT_FALSE(sandbox().ReadFile("/opt/trellick/trellick").has_value());
  EXPECT_FALSE(sandbox().ReadFile("/lib/systemd/system/trellick.service").has_value());
  // Removing keeps the settings; purging takes them, and the deployment's, away.
  EXPECT_TRUE(sandbox().ReadFile("/opt/trellick/config/config.json").has_value());
  const ProgramResult purge = Appliance({"dpkg", "--purge", "trellick"});
  ASSERT_TRUE(purge.ok()) << purge.out << purge.err;
  EXPECT_FALSE(sandbox().ReadFile("/opt/trellick/config/config.json").has_value());
  EXPECT_FALSE(sandbox().ReadFile("/opt/trellick/resources/camera-password").has_value());
  EXPECT_FALSE(Appliance({"test", "-e", "/opt/trellick"}).ok())
      << Appliance({"find", "/opt/trellick"}).out;
}

TEST_F(PackageTest, TheEventLoopFeedsTheWatchdogAndAHungAgentIsRestarted) {
  // A short watchdog, as a site could set it with a drop-in: a keep-alive every second.
  ASSERT_TRUE(sandbox().WriteFile("/etc/systemd/system/trellick.service.d/watchdog.conf",
                                  "[Service]\nWatchdogSec=2s\n"));
  const ProgramResult install = Appliance({"dpkg", "-i", "/tmp/trellick.deb"});
  ASSERT_TRUE(install.ok()) << install.out << install.err;
  const std::string first = AgentPid();
  ASSERT_FALSE(first.empty());

  auto keepAlives = [&] {
    const auto lines = Lines(UnitFile(".notify"));
    return std::count(lines.begin(), lines.end(), "WATCHDOG=1");
  };
  EXPECT_TRUE(Eventually([&] { return keepAlives() >= 3; }, 30s)) << UnitFile(".notify");
  EXPECT_THAT(UnitFile(".events"), Not(HasSubstr("watchdog-timeout")));

  // A hung agent sends no more keep-alives: the service manager ends it and starts it again.
  ASSERT_TRUE(Appliance({"kill", "-STOP", first}).ok());
  EXPECT_TRUE(Eventually(
      [&] { return UnitFile(".events").find("watchdog-timeout " + first) != std::string::npos; },
      30s))
      << UnitFile(".events");
  EXPECT_TRUE(Eventually(
      [&] {
        const std::string now = AgentPid();
        return !now.empty() && now != first;
      },
      60s))
      << UnitFile(".events");
  EXPECT_TRUE(Eventually([&] { return ApiAnswers(); }, 60s));
}

}  // namespace
}  // namespace trellick::e2e
