// The stand-ins that replace host tools on the appliance: what every end-to-end test relies on when
// it reads the journal, scripts an answer, or changes state during a run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "appliance_test.h"

namespace trellick::e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

class StandInTest : public ApplianceTest {
 protected:
  ProgramResult Run(const std::string& command) {
    return sandbox().Exec(Side::Appliance, {"bash", "-c", command});
  }
};

// The journal holds each call's arguments exactly as the stand-in received them, written so that a
// shell reads them back unchanged; sudo is recorded, then the command it runs.
TEST_F(StandInTest, JournalRecordsArgumentsExactly) {
  struct Case {
    const char* command;               // as the agent would hand it to bash -c
    std::vector<std::string> journal;  // the lines it adds
  };
  const std::vector<Case> cases{
      {"systemctl restart chrony", {"systemctl restart chrony"}},
      {"sudo systemctl stop systemd-timesyncd",
       {"sudo systemctl stop systemd-timesyncd", "systemctl stop systemd-timesyncd"}},
      {R"(sudo sh -c "echo 'allow' >> /tmp/chrony.conf")",
       {R"(sudo sh -c 'echo '\''allow'\'' >> /tmp/chrony.conf')"}},
      {"dpkg-query -W -f='${Status}' unattended-upgrades",
       {"dpkg-query -W '-f=${Status}' unattended-upgrades"}},
      {"hwclock --set --date='2024-05-01 14:03:09'",
       {"hwclock --set '--date=2024-05-01 14:03:09'"}},
      {R"x(timedatectl set-time "$(printf 'a\tb')" '' || true)x",
       {R"(timedatectl set-time $'a\tb' '')"}},
  };
  for (const Case& c : cases) {
    sandbox().ClearJournal();
    Run(c.command);
    EXPECT_THAT(sandbox().Journal(), ElementsAreArray(c.journal)) << c.command;
  }
}

TEST_F(StandInTest, ScriptedAnswersOverrideTheStandIns) {
  sandbox().Answer("systemctl restart kesto-updater", 1);
  sandbox().Answer("chronyc *", 0, "210 Number of sources = 0\n");
  sandbox().Answer("sudo hwclock *", 1);
  sandbox().Answer("sudo hwclock *", 0);  // the last matching answer wins
  sandbox().Answer("systemctl stop chrony", 0);

  EXPECT_EQ(Run("systemctl restart kesto-updater").exitStatus, 1);
  EXPECT_EQ(Run("systemctl restart cron").exitStatus, 0) << "other calls keep their behaviour";
  const ProgramResult sources = Run("chronyc -n sources");
  EXPECT_EQ(sources.exitStatus, 0);
  EXPECT_EQ(sources.out, "210 Number of sources = 0\n");
  EXPECT_EQ(Run("sudo hwclock --systohc").exitStatus, 0);
  // An answered call changes no state, and is still recorded.
  EXPECT_EQ(Run("systemctl stop chrony").exitStatus, 0);
  EXPECT_EQ(Run("systemctl is-active chrony").out, "active\n");
  EXPECT_THAT(sandbox().Journal(), ::testing::Contains("systemctl stop chrony"));
}

TEST_F(StandInTest, StateChangesTakeEffectDuringARun) {
  EXPECT_THAT(Run("timedatectl | grep 'System clock synchronized'").out, HasSubstr(": yes"));
  EXPECT_THAT(Run("chronyc -n sources").out, HasSubstr("^* 203.0.113.5"));

  sandbox().SetState("clock-synchronized", "no\n");
  sandbox().SetState("chronyc-sources",
                     "MS Name/IP address Stratum Poll Reach LastRx Last sample\n"
                     "^? 192.0.2.1 0 6 0 - +0ns[ +0ns] +/- 0ns\n");
  EXPECT_THAT(Run("timedatectl | grep 'System clock synchronized'").out, HasSubstr(": no"));
  EXPECT_THAT(Run("chronyc -n sources").out, Not(HasSubstr("^*")));
  EXPECT_EQ(Run("dpkg-query -W -f='${Status}' unattended-upgrades").out, "install ok installed");
  EXPECT_TRUE(Run("sudo yes | sudo aptdcon --remove unattended-upgrades").ok());
  EXPECT_EQ(Run("dpkg-query -W -f='${Status}' unattended-upgrades").exitStatus, 1);
  EXPECT_THAT(sandbox().State("packages").value_or(""), Not(HasSubstr("unattended-upgrades")));
}

// systemctl keeps each unit's state: what it answers follows what was done to the unit.
TEST_F(StandInTest, SystemctlFollowsTheUnits) {
  struct Step {
    const char* command;
    int exitStatus;
    const char* output;  // a part of standard output and error together
  };
  const std::vector<Step> steps{
      {"systemctl status chrony.service", 0, "Active: active (running)"},
      {"sudo systemctl stop chrony", 0, ""},
      {"systemctl is-active chrony", 3, "inactive"},
      {"systemctl status chrony.service", 3, "Active: inactive (dead)"},
      {"chronyc -n sources", 1, "506 Cannot talk to daemon"},
      {"sudo systemctl enable chrony && sudo systemctl restart chrony", 0, ""},
      {"systemctl is-active chrony", 0, "active"},
      {"sudo systemctl mask systemd-timesyncd", 0, "/dev/null"},
      {"systemctl is-enabled systemd-timesyncd", 1, "masked"},
      {"sudo systemctl start systemd-timesyncd", 1, "Unit systemd-timesyncd.service is masked."},
      {"sudo systemctl restart mendo_core", 5, "Unit mendo_core.service not found."},
      {"systemctl status mendo_core.service", 4, "could not be found"},
      {"sudo systemctl set-default multi-user.target && systemctl get-default", 0,
       "multi-user.target"},
  };
  for (const Step& s : steps) {
    const ProgramResult r = Run(std::string(s.command) + " 2>&1");
    EXPECT_EQ(r.exitStatus, s.exitStatus) << s.command << ": " << r.out;
    EXPECT_THAT(r.out, HasSubstr(s.output)) << s.command;
  }
}

// A fake service answers its ping while its unit runs; a crash shows as "failed" and a restart
// brings it back, as the watchdog will see it.
TEST_F(StandInTest, FakeServicesRunWhileTheirUnitIsActive) {
  const std::string ping = "curl -s --max-time 5 http://127.0.0.1:8080/api/ping";
  const std::string pidFile = "/run/trellick-sandbox/run/units/kesto-web.pid";
  EXPECT_EQ(Run(ping).out, "OK");
  ASSERT_TRUE(Run("kill -KILL $(cat " + pidFile + ")").ok());
  EXPECT_EQ(Run("systemctl is-active kesto-web").out, "failed\n");
  EXPECT_NE(Run(ping).exitStatus, 0);
  ASSERT_TRUE(Run("systemctl restart kesto-web.service").ok());
  EXPECT_EQ(Run("for i in $(seq 50); do " + ping + " && exit; sleep 0.1; done").out, "OK");
  EXPECT_EQ(Run("systemctl is-active kesto-web").out, "active\n");
  ASSERT_TRUE(Run("systemctl stop kesto-web").ok());
  EXPECT_NE(Run(ping).exitStatus, 0);
}

// The data drive: mkfs formats nothing but remembers the type; mount makes df and findmnt show the
// device mounted (what the agent checks); umount undoes it; both fail as the real ones do.
TEST_F(StandInTest, DataDriveToolsSimulateTheDrive) {
  struct Step {
    const char* command;
    int exitStatus;
    const char* output;  // a part of standard output and error together
  };
  const std::vector<Step> steps{
      {"sudo mount /dev/nvme0n1 /mnt/data", 32, "special device /dev/nvme0n1 does not exist"},
      {"touch /dev/nvme0n1 && sudo mkfs -t ext4 /dev/nvme0n1", 0, ""},
      {"sudo mount /dev/nvme0n1 /mnt/data", 32, "mount point does not exist"},
      {"sudo mkdir /mnt/data && sudo mount /dev/nvme0n1 /mnt/data", 0, ""},
      {R"(df | grep "/dev/nvme0n1")", 0, "/mnt/data"},
      {"sudo mount /dev/nvme0n1 /mnt/data", 32, "already mounted"},
      {"sudo umount /dev/nvme0n1", 0, ""},
      {R"(df | grep "/dev/nvme0n1")", 1, ""},
      {"sudo umount /dev/nvme0n1", 32, "not mounted"},
  };
  for (const Step& step : steps) {
    const ProgramResult r = Run(std::string(step.command) + " 2>&1");
    EXPECT_EQ(r.exitStatus, step.exitStatus) << step.command << ": " << r.out;
    EXPECT_THAT(r.out, HasSubstr(step.output)) << step.command;
  }
  EXPECT_EQ(sandbox().State("formatted/nvme0n1"), "ext4\n");
}

// update-locale sets its variables in /etc/default/locale, in place, as the real one does.
TEST_F(StandInTest, UpdateLocaleSetsTheDefaultLocale) {
  ASSERT_TRUE(sandbox().WriteFile("/etc/default/locale", "LANG=zh_CN.UTF-8\nLANGUAGE=zh_CN:zh\n"));
  EXPECT_TRUE(Run("locale-gen && update-locale LANG=en_US.UTF-8 LC_ALL=en_US.UTF-8").ok());
  EXPECT_EQ(sandbox().ReadFile("/etc/default/locale"),
            "LANG=en_US.UTF-8\nLANGUAGE=zh_CN:zh\nLC_ALL=en_US.UTF-8\n");
}

TEST_F(StandInTest, TimedatectlSetsZonesFromTheTzDatabase) {
  const ProgramResult zones = Run("timedatectl list-timezones");
  EXPECT_THAT(zones.out, HasSubstr("\nAsia/Kolkata\n"));
  EXPECT_THAT(zones.out, HasSubstr("\nEurope/Berlin\n"));

  EXPECT_TRUE(Run("sudo timedatectl set-timezone Asia/Kolkata --adjust-system-clock && "
                  "sudo dpkg-reconfigure --frontend noninteractive tzdata")
                  .ok());
  EXPECT_EQ(sandbox().ReadFile("/etc/timezone"), "Asia/Kolkata\n");
  EXPECT_EQ(Run("date +%z").out, "+0530\n");
  EXPECT_THAT(Run("timedatectl status").out, HasSubstr("Time zone: Asia/Kolkata (IST, +0530)"));

  const ProgramResult unknown = Run("sudo timedatectl set-timezone Mars/Olympus_Mons");
  EXPECT_EQ(unknown.exitStatus, 1);
  EXPECT_THAT(unknown.err, HasSubstr("Invalid or unknown time zone"));
  EXPECT_EQ(sandbox().ReadFile("/etc/timezone"), "Asia/Kolkata\n");
}

// The Jetson board decides what the kernel files say (chip identifier, device-tree model).
struct Board {
  const char* name;
  const char* chipId;  // nullptr: the kernel has no such file
  const char* model;   // nullptr: no device tree
};

void PrintTo(const Board& b, std::ostream* out) { *out << b.name; }

class BoardTest : public ApplianceTest, public ::testing::WithParamInterface<Board> {
 protected:
  SandboxOptions Options() const override { return {.board = GetParam().name}; }
};

TEST_P(BoardTest, KernelFilesDescribeTheBoard) {
  const Board& b = GetParam();
  const ProgramResult chip = sandbox().Exec(
      Side::Appliance,
      {"bash", "-c", "cat /sys/module/tegra_fuse/parameters/tegra_chip_id | tr -d '\\r\\n'"});
  const ProgramResult model = sandbox().Exec(
      Side::Appliance,
      {"bash", "-c", "set -o pipefail; cat /proc/device-tree/model | tr -d '\\r\\n'"});
  if (b.chipId != nullptr) {
    EXPECT_EQ(chip.out, b.chipId);
  } else {
    EXPECT_EQ(chip.out, "");
    EXPECT_THAT(chip.err, HasSubstr("No such file or directory"));
  }
  if (b.model != nullptr) {
    // The kernel ends the model with a NUL byte, which the agent's tr leaves in place.
    EXPECT_EQ(model.out, std::string(b.model) + '\0');
  } else {
    EXPECT_NE(model.exitStatus, 0);
    EXPECT_THAT(model.err, HasSubstr("No such file or directory"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Boards, BoardTest,
    ::testing::Values(Board{"orin-nx", nullptr,
                            "NVIDIA Jetson Orin NX Engineering Reference Developer Kit"},
                      Board{"nano", "33", "NVIDIA Jetson Nano Developer Kit"},
                      Board{"none", nullptr, nullptr}),
    [](const ::testing::TestParamInfo<Board>& p) {
      std::string name = p.param.name;
      std::erase(name, '-');
      return name;
    });

}  // namespace
}  // namespace trellick::e2e
