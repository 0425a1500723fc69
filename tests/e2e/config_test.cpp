// The agent's own settings on a fresh appliance: seeded from the resources on the first start,
// with the detected interface and the one-time swap migration saved; untouched by later starts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "appliance_test.h"

namespace trellick::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class ConfigStoreTest : public ApplianceTest {
 protected:
  std::size_t JournalCount(const std::string& line) {
    const auto journal = sandbox().Journal();
    return static_cast<std::size_t>(std::count(journal.begin(), journal.end(), line));
  }
};

TEST_F(ConfigStoreTest, FirstStartSeedsTheFileMigratesSwapAndTheSecondRunsNoScript) {
  ASSERT_FALSE(sandbox().ReadFile("/opt/trellick/config/config.json").has_value());
  ASSERT_EQ(sandbox().StartAgent(), "");
  ASSERT_TRUE(sandbox().WaitForLog("Trellick started")) << sandbox().Log();

  EXPECT_THAT(sandbox().Stdout(), HasSubstr("default interface: eth0\n"));
  EXPECT_EQ(JournalCount("sudo chmod +x scripts/disable-swap.sh"), 1u);
  EXPECT_EQ(JournalCount("sudo scripts/disable-swap.sh"), 1u);

  const auto saved = sandbox().ReadFile("/opt/trellick/config/config.json");
  ASSERT_TRUE(saved.has_value());
  EXPECT_THAT(*saved, HasSubstr("\t\"networkName\": \"eth0\",\n"));
  EXPECT_THAT(*saved, HasSubstr("\t\"swapEnabled\": false,\n"));
  EXPECT_THAT(*saved, HasSubstr("\t\"swapFirstRunDisableDone\": true,\n"));
  EXPECT_THAT(*saved, HasSubstr("\t\"swapSize\": 1024,\n"));
  const ProgramResult mode =
      sandbox().Exec(Side::Appliance, {"stat", "-c", "%a", "/opt/trellick/config/config.json"});
  EXPECT_EQ(mode.out, "600\n");

  sandbox().StopAgent();
  sandbox().ClearJournal();
  ASSERT_EQ(sandbox().StartAgent(), "");
  ASSERT_TRUE(sandbox().WaitForLog("Trellick started")) << sandbox().Log();
  for (const auto& line : sandbox().Journal()) EXPECT_THAT(line, Not(HasSubstr("swap")));
  EXPECT_THAT(sandbox().Stdout(), HasSubstr("SwapEnabled is set to: false\n"));
}

TEST_F(ConfigStoreTest, MissingApplicationsListEndsTheStart) {
  ASSERT_TRUE(sandbox().RemoveFile("/opt/trellick/config/applications.json"));
  sandbox().StartAgent();
  ASSERT_TRUE(sandbox().WaitForLog("Trellick exited")) << sandbox().Log();
  const auto messages = sandbox().LogMessages();
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages.back(), "Trellick exited");
  EXPECT_EQ(messages[messages.size() - 2],
            "open config/applications.json: no such file or directory");
  // Nothing after the list was started: no API.
  const HttpResponse ping = sandbox().Http("GET", "/api/ping");
  EXPECT_NE(ping.error, "");
}

}  // namespace
}  // namespace trellick::e2e
