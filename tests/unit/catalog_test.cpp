#include "settings/catalog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "captured_lines.h"
#include "fake_runner.h"
#include "fake_zones.h"
#include "named_cases.h"
#include "scoped_work_dir.h"
#include "time/timezone.h"

namespace trellick::settings {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

struct MarshalCase {
  const char* name;
  ConfigCatalogItem item;
  const char* json;
  friend void PrintTo(const MarshalCase& c, std::ostream* os) { *os << c.name; }
};

ConfigCatalogItem makeItem(const char* name, bool array, const char* displayName,
                           std::vector<std::string> values, std::int64_t min, std::int64_t max) {
  ConfigCatalogItem item;
  item.Name = name;
  item.DisplayName = displayName;
  item.Type = "int";
  item.Array = array;
  item.Access = "rw";
  item.EnumVerification.AvailableValues = std::move(values);
  item.IntVerification.Min = min;
  item.IntVerification.Max = max;
  return item;
}

class MarshalJSONTest : public ::testing::TestWithParam<MarshalCase> {};

TEST_P(MarshalJSONTest, WritesAtMostOneVerificationAndNeverAnEmptyOne) {
  EXPECT_EQ(GetParam().item.MarshalJSON(), GetParam().json);
  // Every way of writing an item follows the same rule, a list of items included.
  std::vector<ConfigCatalogItem> list{GetParam().item};
  EXPECT_EQ(base::json::Marshal(list), std::string("[") + GetParam().json + "]");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MarshalJSONTest,
    ::testing::Values(
        MarshalCase{"values_win_over_range", makeItem("a", false, "A", {"x", "y"}, 3, 9),
                    R"({"name":"a","display_name":"A","type":"int","access":"rw",)"
                    R"("enum_verification":{"available_values":["x","y"]}})"},
        MarshalCase{"range_without_min", makeItem("a", false, "A", {}, 0, 10),
                    R"({"name":"a","display_name":"A","type":"int","access":"rw",)"
                    R"("int_verification":{"max":10}})"},
        MarshalCase{"negative_min_only", makeItem("a", true, "A", {}, -4, 0),
                    R"({"name":"a","display_name":"A","type":"int","array":true,"access":"rw",)"
                    R"("int_verification":{"min":-4}})"},
        MarshalCase{"no_verification_no_empty_members", makeItem("a", false, "", {}, 0, 0),
                    R"({"name":"a","type":"int","access":"rw"})"}),
    testing::CaseName());

TEST(ConfigCatalogItem, ReadsBothVerificationsAndIgnoresLetterCaseAndUnknownMembers) {
  std::vector<ConfigCatalogItem> items;
  ASSERT_FALSE(base::json::Unmarshal(
      R"([{"NAME": "a", "Type": "int", "array": true, "extra": 1,
           "enum_verification": {"available_values": ["v"]},
           "int_verification": {"min": 1, "max": 2}}])",
      items));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].Name, "a");
  EXPECT_TRUE(items[0].Array);
  EXPECT_THAT(items[0].EnumVerification.AvailableValues, ElementsAre("v"));
  EXPECT_EQ(items[0].IntVerification.Min, 1);
  EXPECT_EQ(items[0].IntVerification.Max, 2);
}

constexpr const char* kCatalog = R"([
  {"name": "timezone", "type": "string", "access": "rw",
   "enum_verification": {"available_values": ["from the file"]}},
  {"name": "ntpEnable", "type": "bool", "access": "rw"}
])";

// A catalog in a fresh working directory, on a host with three zones set to Europe/Berlin.
class GetConfigCatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    detail::ResetConfigCatalog();
    time::SetPrevTimeZone("Europe/Berlin (GMT+01:00)");
    dir.Write("configcatalog.json", kCatalog);
  }
  void TearDown() override {
    detail::ResetConfigCatalog();
    time::SetPrevTimeZone("");
  }

  static std::vector<std::string> zoneValues(const ConfigCatalog& catalog) {
    return catalog->at(0).EnumVerification.AvailableValues;
  }

  testing::ScopedWorkDir dir;
  testing::FakeRunner host;
  testing::FakeZones zones{
      host,
      {{"Europe/Berlin", "+0100"}, {"Asia/Kolkata", "+0530"}, {"America/Sao_Paulo", "-0300"}},
      "Europe/Berlin"};
};

TEST_F(GetConfigCatalogTest, BuildsTheZoneListOnceWhileTheZoneIsUnchanged) {
  auto first = GetConfigCatalog();
  ASSERT_TRUE(first.ok()) << base::DescribeError(first.error());
  EXPECT_THAT(zoneValues(*first),
              ElementsAre("Europe/Berlin (GMT+01:00)", "Asia/Kolkata (GMT+05:30)",
                          "America/Sao_Paulo (GMT-03:00)"));
  EXPECT_EQ(first.value()->at(1).Name, "ntpEnable");

  // The file is not read again: a changed file makes no difference once loaded.
  dir.Write("configcatalog.json", "not a catalog");
  for (int i = 0; i < 3; ++i) {
    auto again = GetConfigCatalog();
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->get(), first->get()) << "the same published list is handed out";
  }
  EXPECT_EQ(zones.ListRuns(), 1u);
  EXPECT_EQ(time::prevTimeZone(), "Europe/Berlin (GMT+01:00)");
}

TEST_F(GetConfigCatalogTest, RebuildsTheZoneListAfterTheZoneChanged) {
  auto before = GetConfigCatalog();
  ASSERT_TRUE(before.ok());
  const auto oldValues = zoneValues(*before);

  zones.SetCurrent("Asia/Kolkata");
  auto after = GetConfigCatalog();
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(zones.ListRuns(), 2u);
  EXPECT_EQ(time::prevTimeZone(), "Asia/Kolkata (GMT+05:30)");
  EXPECT_EQ(zoneValues(*after).size(), 3u);
  // The list handed out before was not changed under its reader.
  EXPECT_EQ(zoneValues(*before), oldValues);
  EXPECT_NE(before->get(), after->get());

  ASSERT_TRUE(GetConfigCatalog().ok());
  EXPECT_EQ(zones.ListRuns(), 2u);
}

// Other zones switch to daylight saving time while the host's zone stays: their labels follow at
// the next minute's first request, without listing the zones again and without a process.
TEST_F(GetConfigCatalogTest, EveryZoneLabelFollowsItsOffsetWhileTheHostZoneStays) {
  auto before = GetConfigCatalog();
  ASSERT_TRUE(before.ok());
  const auto commands = host.Commands().size();

  zones.SetOffset("America/Sao_Paulo", "-0200");
  auto sameMinute = GetConfigCatalog();
  ASSERT_TRUE(sameMinute.ok());
  EXPECT_EQ(sameMinute->get(), before->get());  // labels hold until the minute turns

  detail::ExpireZoneLabels();
  auto after = GetConfigCatalog();
  ASSERT_TRUE(after.ok());
  EXPECT_THAT(zoneValues(*after),
              ElementsAre("Europe/Berlin (GMT+01:00)", "Asia/Kolkata (GMT+05:30)",
                          "America/Sao_Paulo (GMT-02:00)"));
  EXPECT_EQ(zoneValues(*before)[2], "America/Sao_Paulo (GMT-03:00)");  // unchanged under its reader

  detail::ExpireZoneLabels();
  auto unchanged = GetConfigCatalog();
  ASSERT_TRUE(unchanged.ok());
  EXPECT_EQ(unchanged->get(), after->get()) << "no new list when no label changed";
  EXPECT_EQ(zones.ListRuns(), 1u);
  EXPECT_EQ(host.Commands().size(), commands);
}

TEST_F(GetConfigCatalogTest, AFailedRefreshGives801AndIsTriedAgain) {
  ASSERT_TRUE(GetConfigCatalog().ok());
  zones.SetCurrent("Asia/Kolkata");
  zones.FailList(true);
  testing::LogCapture log;
  auto failed = GetConfigCatalog();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Code, base::StatusFileReadingError);
  EXPECT_EQ(base::DescribeError(failed.error()), "exit status 1");
  EXPECT_TRUE(log.Contains("Error reading config catalog file"));
  EXPECT_EQ(time::prevTimeZone(), "Europe/Berlin (GMT+01:00)");

  zones.FailList(false);
  auto recovered = GetConfigCatalog();
  ASSERT_TRUE(recovered.ok());
  EXPECT_EQ(time::prevTimeZone(), "Asia/Kolkata (GMT+05:30)");
  EXPECT_EQ(zones.ListRuns(), 3u);
}

TEST_F(GetConfigCatalogTest, AFirstLoadWithoutZonesIsNotKept) {
  zones.FailList(true);
  auto failed = GetConfigCatalog();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Code, base::StatusFileReadingError);

  // The host's zone is unchanged, yet the next call builds the zone list rather than serving the
  // file's values.
  zones.FailList(false);
  auto loaded = GetConfigCatalog();
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(zoneValues(*loaded).size(), 3u);
}

TEST_F(GetConfigCatalogTest, ACatalogWithoutZonesOnlyFollowsTheZoneLabel) {
  dir.Write("configcatalog.json", R"([{"name": "ntpEnable", "type": "bool"}])");
  ASSERT_TRUE(GetConfigCatalog().ok());
  zones.SetCurrent("America/Sao_Paulo");
  auto catalog = GetConfigCatalog();
  ASSERT_TRUE(catalog.ok());
  EXPECT_EQ(catalog.value()->size(), 1u);
  EXPECT_EQ(zones.ListRuns(), 0u);
  EXPECT_EQ(time::prevTimeZone(), "America/Sao_Paulo (GMT-03:00)");
}

TEST_F(GetConfigCatalogTest, BadFilesGive801Or404AndAreReadAgainNextTime) {
  std::filesystem::remove("configcatalog.json");
  {
    testing::LogCapture log;
    auto missing = GetConfigCatalog();
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().Code, base::StatusFileReadingError);
    EXPECT_EQ(base::DescribeError(missing.error()),
              "open configcatalog.json: no such file or directory");
    EXPECT_THAT(log.Lines(), ElementsAre("Error reading config catalog file: open "
                                         "configcatalog.json: no such file or directory"));
  }
  for (const char* bad : {"", "not json", "{}", R"([{"name": 5}])", R"([{"array": "yes"}])",
                          R"([{"int_verification": {"min": 1.5}}])"}) {
    dir.Write("configcatalog.json", bad);
    testing::LogCapture log;
    auto result = GetConfigCatalog();
    ASSERT_FALSE(result.ok()) << bad;
    EXPECT_EQ(result.error().Code, base::StatusReadingJSONError) << bad;
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_THAT(log.Lines()[0], HasSubstr("Error unmarshal config catalog file: ")) << bad;
  }
  // An empty array is handed out but not kept.
  dir.Write("configcatalog.json", "[]");
  auto empty = GetConfigCatalog();
  ASSERT_TRUE(empty.ok());
  EXPECT_THAT(**empty, IsEmpty());

  dir.Write("configcatalog.json", kCatalog);
  auto loaded = GetConfigCatalog();
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded.value()->size(), 2u);
}

TEST_F(GetConfigCatalogTest, ConcurrentFirstCallsLoadOnce) {
  std::vector<std::jthread> callers;
  std::vector<ConfigCatalog> seen(8);
  for (auto& slot : seen) {
    callers.emplace_back([&slot] {
      auto c = GetConfigCatalog();
      if (c.ok()) slot = *c;
    });
  }
  callers.clear();
  EXPECT_EQ(zones.ListRuns(), 1u);
  for (const auto& c : seen) {
    ASSERT_TRUE(c);
    EXPECT_EQ(c.get(), seen[0].get());
  }
}

}  // namespace
}  // namespace trellick::settings
