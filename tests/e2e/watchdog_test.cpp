// Service supervision on the appliance: the watchdog restarts an application service that hangs,
// leaves a stopped one alone, and chrony's unit gains its restart settings a minute after start.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "appliance_test.h"
#include "eventually.h"

namespace trellick::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

class WatchDogTest : public ApplianceTest {
 protected:
  // The shipped settings with another watchdog pause and grace period.
  void Configure(int pause, int grace) {
    const auto shipped = sandbox().ReadFile("/opt/trellick/resources/config.json");
    ASSERT_TRUE(shipped.has_value());
    std::string config = std::regex_replace(*shipped, std::regex(R"("watchDogTimeout":\s*[0-9.]+)"),
                                            "\"watchDogTimeout\": " + std::to_string(pause));
    config = std::regex_replace(config, std::regex(R"("watchDogTimeout2":\s*[0-9.]+)"),
                                "\"watchDogTimeout2\": " + std::to_string(grace));
    ASSERT_NE(config, *shipped);
    ASSERT_TRUE(sandbox().WriteFile("/opt/trellick/config/config.json", config, "0600"));
  }

  // Only kesto-web (a fake service answering on 127.0.0.1:8080) is watched.
  void WatchKestoWebOnly() {
    ASSERT_TRUE(sandbox().WriteFile("/opt/trellick/config/applications.json",
                                    "[{\"name\": \"kesto-web\", \"port\": 8080}]\n"));
  }

  // The process id of a fake service, empty when it runs no process.
  std::string ServicePid(const std::string& unit) {
    const ProgramResult r =
        sandbox().Exec(Side::Appliance,
                       {"bash", "-c",
                        "p=$(cat /run/trellick-sandbox/run/units/" + unit +
                            ".pid 2>/dev/null) && kill -0 \"$p\" 2>/dev/null && printf %s \"$p\""});
    return r.ok() ? r.out : "";
  }
};

TEST_F(WatchDogTest, HungServiceIsRestartedOnceTheGracePeriodHasPassed) {
  Configure(2, 30);
  WatchKestoWebOnly();
  const std::string hung = ServicePid("kesto-web");
  ASSERT_NE(hung, "") << "the fake service runs from the appliance's start";
  // Its process stays, and systemd still calls it active, but it answers nothing any more.
  ASSERT_TRUE(sandbox().Exec(Side::Appliance, {"kill", "-STOP", hung}).ok());

  ASSERT_EQ(sandbox().StartAgent(), "");
  // Two unanswered requests of 10 s each per cycle: the grace period has passed at the second.
  ASSERT_TRUE(sandbox().WaitForLog("Executing command: systemctl start kesto-web.service", 240s))
      << sandbox().Log();

  // The command is logged before it runs; the stand-in's journal line follows.
  std::vector<std::string> journal;
  ASSERT_TRUE(Eventually(
      [&] {
        journal = sandbox().Journal();
        return IndexOf(journal, "systemctl start kesto-web.service") >= 0;
      },
      30s))
      << ::testing::PrintToString(journal);
  const auto status = IndexOf(journal, "systemctl status kesto-web.service");
  ASSERT_GE(status, 0) << ::testing::PrintToString(journal);
  const auto stop = IndexOf(journal, "systemctl stop kesto-web.service", status);
  ASSERT_GT(stop, status) << ::testing::PrintToString(journal);
  EXPECT_GT(IndexOf(journal, "systemctl start kesto-web.service", stop), stop);
  EXPECT_THAT(journal, Not(Contains(HasSubstr("sudo systemctl stop kesto-web"))));

  // Until the restart, every measured interval lay inside the grace period except the last.
  const auto messages = sandbox().LogMessages();
  const auto restart = IndexOf(messages, "Executing command: systemctl stop kesto-web.service");
  ASSERT_GE(restart, 0);
  std::vector<double> waited;
  bool unanswered = false;
  for (std::ptrdiff_t i = 0; i < restart; ++i) {
    const std::string& m = messages[static_cast<std::size_t>(i)];
    if (m.starts_with("Difference for coreLastRestart: ")) {
      waited.push_back(std::stod(m.substr(std::string("Difference for coreLastRestart: ").size())));
    }
    if (m.starts_with(
            "Service not responding: kesto-web, Get \"http://127.0.0.1:8080/api/ping\": ")) {
      unanswered = true;
    }
  }
  EXPECT_TRUE(unanswered) << sandbox().Log();
  ASSERT_FALSE(waited.empty()) << sandbox().Log();
  EXPECT_GE(waited.back(), 30.0);
  for (std::size_t i = 0; i + 1 < waited.size(); ++i) EXPECT_LT(waited[i], 30.0);

  // A fresh process serves the unit now; the hung one is gone.
  std::string fresh;
  EXPECT_TRUE(Eventually([&] { return !(fresh = ServicePid("kesto-web")).empty(); }, 30s));
  EXPECT_NE(fresh, hung);
  EXPECT_FALSE(sandbox().Exec(Side::Appliance, {"kill", "-0", hung}).ok());
}

TEST_F(WatchDogTest, StoppedServiceIsNeverStarted) {
  Configure(1, 3);
  WatchKestoWebOnly();
  ASSERT_TRUE(sandbox().Exec(Side::Appliance, {"systemctl", "stop", "kesto-web"}).ok());
  sandbox().ClearJournal();

  ASSERT_EQ(sandbox().StartAgent(), "");
  // Two restart decisions, each a grace period apart.
  ASSERT_TRUE(sandbox().WaitForLogCount("Service respond is not OK: kesto-web", 2, 90s))
      << sandbox().Log();

  const auto journal = sandbox().Journal();
  EXPECT_THAT(journal, Contains("systemctl status kesto-web.service"));
  EXPECT_THAT(journal, Not(Contains(HasSubstr("start kesto-web"))));
  EXPECT_THAT(journal, Not(Contains(HasSubstr("stop kesto-web"))));
  EXPECT_EQ(ServicePid("kesto-web"), "");
}

TEST_F(WatchDogTest, ChronyUnitGainsRestartSettingsAMinuteAfterStart) {
  const auto original = sandbox().ReadFile("/lib/systemd/system/chrony.service");
  ASSERT_TRUE(original.has_value());
  ASSERT_EQ(original->find("Restart="), std::string::npos);

  ASSERT_EQ(sandbox().StartAgent(), "");
  ASSERT_TRUE(Eventually(
      [&] {
        return sandbox().Stdout().find("chrony restarted with modified service file.\n") !=
               std::string::npos;
      },
      180s))
      << sandbox().Stdout();

  std::string expected = *original;
  const auto header = expected.find("[Service]\n");
  ASSERT_NE(header, std::string::npos);
  expected.insert(header + 10, "Restart=always\nRestartSec=10\n");
  EXPECT_EQ(sandbox().ReadFile("/lib/systemd/system/chrony.service"), expected);
  EXPECT_THAT(sandbox().Stdout(), HasSubstr("Inserted restart options into chrony.service\n"
                                            "chrony restarted with modified service file.\n"));

  // systemd rereads the units, then chrony restarts; both without sudo.
  const auto journal = sandbox().Journal();
  const auto reload = IndexOf(journal, "systemctl daemon-reload");
  ASSERT_GE(reload, 0) << ::testing::PrintToString(journal);
  EXPECT_THAT(journal, Not(Contains("sudo systemctl daemon-reload")));
  const auto restart = IndexOf(journal, "systemctl restart chrony", reload);
  ASSERT_GT(restart, reload) << ::testing::PrintToString(journal);
  EXPECT_NE(journal[static_cast<std::size_t>(restart - 1)], "sudo systemctl restart chrony");
}

}  // namespace
}  // namespace trellick::e2e
