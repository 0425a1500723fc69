// Host upkeep on the appliance: the locale put right once, the maintenance settings re-applied at
// every start, the board set up by its module type, and MySQL tuned two minutes after the start.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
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

// Polls until `done` holds or the time is up.
bool Eventually(const std::function<bool()>& done, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(200ms);
  }
}

bool Journaled(const Sandbox& box, const std::string& line) {
  const auto journal = box.Journal();
  return std::find(journal.begin(), journal.end(), line) != journal.end();
}

class HostUpkeepTest : public ApplianceTest {
 protected:
  bool HasDebugGroup() {
    return sandbox().Exec(Side::Appliance, {"getent", "group", "debug"}).ok();
  }

  // Starts the agent and waits until its maintenance task has made its first pass, whose last
  // command asks for the debug group and adds it when missing.
  void StartAndMaintain() {
    sandbox().ClearJournal();
    ASSERT_EQ(sandbox().StartAgent(), "");
    ASSERT_TRUE(Eventually(
        [&] { return Journaled(sandbox(), "sudo getent group debug") && HasDebugGroup(); }, 60s))
        << sandbox().Log();
  }
};

TEST_F(HostUpkeepTest, LocaleIsPutRightOnceAndMaintenanceKeepsEarlyoomToOneLine) {
  const auto localeGen = sandbox().ReadFile("/etc/locale.gen");
  ASSERT_TRUE(localeGen.has_value());
  ASSERT_THAT(*localeGen, HasSubstr("\n# en_US.UTF-8 UTF-8\n"));
  ASSERT_THAT(*localeGen, HasSubstr("\nzh_CN.UTF-8 UTF-8\n"));

  StartAndMaintain();

  // The locale: en_US.UTF-8 generated and the default, zh_CN.UTF-8 no longer generated.
  std::string wantedGen = *localeGen;
  wantedGen.replace(wantedGen.find("\n# en_US.UTF-8 UTF-8\n"), 21, "\nen_US.UTF-8 UTF-8\n");
  wantedGen.replace(wantedGen.find("\nzh_CN.UTF-8 UTF-8\n"), 19, "\n# zh_CN.UTF-8 UTF-8\n");
  EXPECT_EQ(sandbox().ReadFile("/etc/locale.gen"), wantedGen);
  EXPECT_EQ(sandbox().ReadFile("/etc/default/locale"), "LANG=en_US.UTF-8\nLC_ALL=en_US.UTF-8\n");
  EXPECT_THAT(sandbox().Stdout(), HasSubstr("Changes detected, regenerating locales...\n"));
  EXPECT_THAT(sandbox().Journal(), Contains("locale-gen"));
  EXPECT_THAT(sandbox().Journal(), Contains("update-locale LANG=en_US.UTF-8 LC_ALL=en_US.UTF-8"));

  // The maintenance settings.
  EXPECT_EQ(sandbox().ReadFile("/etc/default/earlyoom"), "EARLYOOM_ARGS=\"-m 1\"\n");
  EXPECT_EQ(sandbox().ReadFile("/opt/trellick/earlyoom"), "EARLYOOM_ARGS=\"-m 1\"\n");
  EXPECT_THAT(sandbox().Journal(), Contains("sudo systemctl disable nvzramconfig"));
  EXPECT_THAT(sandbox().State("units/nvzramconfig"), testing::Optional(HasSubstr("disabled")));
  EXPECT_THAT(sandbox().Journal(), Contains("aptdcon --remove unattended-upgrades"));
  EXPECT_THAT(sandbox().State("packages"),
              testing::Optional(Not(HasSubstr("unattended-upgrades"))));
  EXPECT_THAT(sandbox().State("units/apport"), testing::Optional(HasSubstr("masked")));
  EXPECT_THAT(sandbox().State("default-target"), testing::Optional(HasSubstr("multi-user.target")));
  EXPECT_THAT(sandbox().Journal(), Contains("sudo groupadd debug"));
  EXPECT_THAT(sandbox().Stdout(), Not(HasSubstr("failed")));

  // Two more starts, each with a maintenance pass: the locale needs nothing more, the settings
  // stay as they are.
  for (int start = 2; start <= 3; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    sandbox().StopAgent();
    StartAndMaintain();
    EXPECT_THAT(sandbox().Stdout(), HasSubstr("No changes needed.\n"));
    EXPECT_THAT(sandbox().Stdout(), Not(HasSubstr("Changes detected")));
    EXPECT_THAT(sandbox().Journal(), Not(Contains("locale-gen")));
    EXPECT_THAT(sandbox().Journal(), Not(Contains("sudo groupadd debug")));
    EXPECT_THAT(sandbox().Journal(), Not(Contains("aptdcon --remove unattended-upgrades")));
    EXPECT_EQ(sandbox().ReadFile("/etc/default/locale"), "LANG=en_US.UTF-8\nLC_ALL=en_US.UTF-8\n");
    EXPECT_EQ(sandbox().ReadFile("/etc/default/earlyoom"), "EARLYOOM_ARGS=\"-m 1\"\n");
  }
}

// The default board is an Orin NX: no chip identifier, an Orin model in the device tree.
class OrinBoardTest : public ApplianceTest {};

TEST_F(OrinBoardTest, CoolFanProfileHardwareClockAndMysqlTunedTwoMinutesAfterStart) {
  // A line reading EOF would end a here-document early: the whole file must still arrive.
  const std::string cnf =
      "[client]\nuser = x\n\n[mysqld]\nuser\t\t= mysql\nperformance_schema = ON\nEOF\n"
      "key_buffer_size\t\t= 16M\n";
  // Its owner and mode are kept when it is replaced.
  ASSERT_TRUE(sandbox().WriteFile("/etc/mysql/mysql.conf.d/mysqld.cnf", cnf, "0640"));
  ASSERT_TRUE(sandbox().Exec(Side::Appliance,
                             {"chown", "daemon:daemon", "/etc/mysql/mysql.conf.d/mysqld.cnf"})
                  .ok());

  ASSERT_EQ(sandbox().StartAgent(), "");
  EXPECT_TRUE(sandbox().WaitForLog("Device Type: orin")) << sandbox().Log();
  EXPECT_THAT(sandbox().Stdout(),
              HasSubstr("result:NVIDIA Jetson Orin NX Engineering Reference Developer Kit\n"));

  // The fan controller: stopped, given the cool profile, its status dropped, started.
  const auto journal = sandbox().Journal();
  const auto query = IndexOf(journal, "sudo nvfancontrol -q");
  const auto stop = IndexOf(journal, "sudo systemctl stop nvfancontrol", query);
  const auto remove = IndexOf(journal, "sudo rm /var/lib/nvfancontrol/status", stop);
  const auto start = IndexOf(journal, "sudo systemctl start nvfancontrol", remove);
  const auto hctosys = IndexOf(journal, "sudo hwclock --hctosys", start);
  EXPECT_TRUE(query >= 0 && stop > query && remove > stop && start > remove && hctosys > start)
      << sandbox().Log();
  const auto fanConf = sandbox().ReadFile("/etc/nvfancontrol.conf");
  ASSERT_TRUE(fanConf.has_value());
  EXPECT_THAT(*fanConf, HasSubstr("\tFAN_DEFAULT_PROFILE cool\n"));
  EXPECT_THAT(*fanConf, Not(HasSubstr("FAN_DEFAULT_PROFILE quiet")));
  EXPECT_FALSE(sandbox().ReadFile("/var/lib/nvfancontrol/status").has_value());
  // Not yet: the database waits two minutes.
  EXPECT_EQ(sandbox().ReadFile("/etc/mysql/mysql.conf.d/mysqld.cnf"), cnf);

  // A minute after the start the hardware clock takes the system time.
  EXPECT_TRUE(sandbox().WaitForLog("Executing command: sudo hwclock --systohc", 100s))
      << sandbox().Log();
  EXPECT_TRUE(Journaled(sandbox(), "sudo hwclock --systohc"));

  // Two minutes after the start MySQL loses its performance schema.
  ASSERT_TRUE(sandbox().WaitForLog("Executing command: sudo systemctl restart mysql", 150s))
      << sandbox().Log();
  EXPECT_TRUE(Eventually([&] { return Journaled(sandbox(), "systemctl restart mysql"); }, 10s));
  EXPECT_EQ(sandbox().ReadFile("/etc/mysql/mysql.conf.d/mysqld.cnf"),
            "[client]\nuser = x\n\n[mysqld]\nuser\t\t= mysql\nperformance_schema=OFF\nEOF\n"
            "key_buffer_size\t\t= 16M\n");
  // Written beside the file and renamed over it, so a kill half-way never leaves half a file.
  EXPECT_TRUE(Journaled(sandbox(), "sudo dd of=/etc/mysql/mysql.conf.d/mysqld.cnf.tmp conv=fsync "
                                   "status=none"));
  EXPECT_TRUE(Journaled(sandbox(), "sudo mv -fT /etc/mysql/mysql.conf.d/mysqld.cnf.tmp "
                                   "/etc/mysql/mysql.conf.d/mysqld.cnf"));
  EXPECT_EQ(sandbox()
                .Exec(Side::Appliance,
                      {"stat", "-c", "%U:%G %a", "/etc/mysql/mysql.conf.d/mysqld.cnf"})
                .out,
            "daemon:daemon 640\n");
  EXPECT_FALSE(sandbox().ReadFile("/etc/mysql/mysql.conf.d/mysqld.cnf.tmp").has_value());
  EXPECT_THAT(sandbox().Log(), Not(HasSubstr("Error disabling mysql performance schema")));
}

// A Jetson Nano: Tegra210, chip identifier 33.
class Tegra210BoardTest : public ApplianceTest {
 protected:
  SandboxOptions Options() const override { return {.board = "nano"}; }
};

TEST_F(Tegra210BoardTest, ConfiguredSwapIsAppliedBeforeTheTimeSteps) {
  // Swap on with a small file (the sandbox keeps it in memory), the first-run migration done.
  const auto shipped = sandbox().ReadFile("/opt/trellick/resources/config.json");
  ASSERT_TRUE(shipped.has_value());
  ASSERT_EQ(shipped->front(), '{');
  const std::string config =
      "{\n\t\"swapEnabled\": true,\n\t\"swapSize\": 16,\n"
      "\t\"swapFirstRunDisableDone\": true," +
      shipped->substr(1);
  ASSERT_TRUE(sandbox().WriteFile("/opt/trellick/config/config.json", config, "0600"));

  ASSERT_EQ(sandbox().StartAgent(), "");

  const auto messages = sandbox().LogMessages();
  const auto type = IndexOf(messages, "Device Type: 33");
  const auto chmod =
      IndexOf(messages, "Executing command: sudo chmod +x scripts/enable-swap.sh", type);
  const auto swap = IndexOf(messages, "Executing command: sudo scripts/enable-swap.sh 16", chmod);
  // The chrony camera-server step follows the reading of the time zone.
  const auto chrony =
      IndexOf(messages, "Executing command: sudo sed -i -e '$a\\' /etc/chrony/chrony.conf", swap);
  EXPECT_GE(type, 0) << sandbox().Log();
  EXPECT_GT(chmod, type) << sandbox().Log();
  EXPECT_GT(swap, chmod) << sandbox().Log();
  EXPECT_GT(chrony, swap) << sandbox().Log();
  EXPECT_THAT(sandbox().Stdout(), HasSubstr("ChangeSwapWithConfig called\n"));
  EXPECT_THAT(sandbox().State("swaps"), testing::Optional(HasSubstr("/swapfile")));
  // Not an Orin: no fan or clock.
  EXPECT_THAT(sandbox().Journal(), Not(Contains("sudo nvfancontrol -q")));
  EXPECT_THAT(sandbox().Journal(), Not(Contains("sudo hwclock --hctosys")));
}

}  // namespace
}  // namespace trellick::e2e
