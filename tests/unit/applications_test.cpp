#include "config/applications.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "scoped_work_dir.h"

namespace trellick::config {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(LoadApplications, ReadsTheListAndReportsBadOnes) {
  testing::ScopedWorkDir dir;
  dir.Write("config/applications.json",
            R"([{"name": "mendo-core", "port": 8090}, {"Name": "web"}])");
  ASSERT_FALSE(LoadApplications());
  ASSERT_EQ(Applications()->size(), 2u);
  EXPECT_EQ((*Applications())[0].Name, "mendo-core");
  EXPECT_EQ((*Applications())[0].Port, 8090);
  EXPECT_EQ((*Applications())[1].Name, "web");
  EXPECT_EQ((*Applications())[1].Port, 0);

  dir.Write("config/applications.json", "[]");
  ASSERT_FALSE(LoadApplications());
  EXPECT_TRUE(Applications()->empty());

  for (const char* bad : {"{}", R"([1, 2])", R"([{"port": "80"}])", "not json", ""}) {
    dir.Write("config/applications.json", bad);
    EXPECT_TRUE(LoadApplications().has_value()) << bad;
  }
  std::filesystem::remove("config/applications.json");
  auto err = LoadApplications();
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->text, "open config/applications.json: no such file or directory");
}

TEST(GetVersion, GivesTheBytesExactlyOr801) {
  testing::ScopedWorkDir dir;
  dir.Write("version", "4.2.1\n");
  auto v = GetVersion("version");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, "4.2.1\n");

  auto missing = GetVersion("nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Code, base::StatusFileReadingError);
  EXPECT_EQ(base::DescribeError(missing.error()), "open nope: no such file or directory");
}

TEST(ProductInfo, KeepsComponentMemberOrderAndToleratesAnyContent) {
  detail::ResetProductInfo();  // the record is the process's: start from the empty one
  testing::ScopedWorkDir dir;
  dir.Write("p.json", R"({"model": "M1", "part_number": "PN-7", "qc_tests": {"fan": true},
    "components": [{"type": "ssd", "device": "nvme0n1", "name": "data-drive"}, {"name": "fan"}]})");
  ASSERT_FALSE(getProductInfo("p.json"));
  ProductInfo info = productInfo();
  EXPECT_EQ(info.PartNumber, "PN-7");
  ASSERT_EQ(info.Components.size(), 2u);
  std::vector<std::string> keys;
  for (auto it = info.Components[0].begin(); it != info.Components[0].end(); ++it) {
    keys.push_back(it.key());
  }
  EXPECT_THAT(keys, ElementsAre("type", "device", "name"));

  // Bad content is still a success; what could be decoded is kept.
  dir.Write("p.json", R"({"model": 5, "serial_number": "SN-1", "components": "none"})");
  EXPECT_FALSE(getProductInfo("p.json"));
  info = productInfo();
  EXPECT_EQ(info.Model, "M1");
  EXPECT_EQ(info.SerialNumber, "SN-1");
  for (const char* content : {"not json", "", "[]", "null", R"({"components": [1, "x", null]})"}) {
    dir.Write("p.json", content);
    EXPECT_FALSE(getProductInfo("p.json")) << content;
  }

  auto missing = getProductInfo("absent.json");
  ASSERT_TRUE(missing.has_value());
  EXPECT_THAT(missing->text, HasSubstr("no such file or directory"));

  // Loads merge into the record; a reset empties it.
  dir.Write("p.json", R"({"qc_tests": {"disk": false}})");
  ASSERT_FALSE(getProductInfo("p.json"));
  EXPECT_EQ(productInfo().QcTests.size(), 2u);  // "fan" from the first load, "disk" now
  detail::ResetProductInfo();
  info = productInfo();
  EXPECT_EQ(info.Model, "");
  EXPECT_TRUE(info.QcTests.empty());
  EXPECT_TRUE(info.Components.empty());
}

}  // namespace
}  // namespace trellick::config
