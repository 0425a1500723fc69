/*
 * Checks how components are picked out of a product record's component list. getComponents keys
 * objects with a text name by that name, and a later entry of one name replaces an earlier one.
 * getComponentByType finds a named object of a given text type, and getComponentParam and
 * getComponentType give only text values.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "storage/components.h"

namespace trellick::storage {
namespace {

using ::testing::AnyOf;
using ::testing::ElementsAre;
using ::testing::Key;

// Pushes each element of the parsed array as it is, bare strings and nameless objects included, so
// the functions under test meet entries of any shape.
config::ProductInfo WithComponents(const char* json) {
  config::ProductInfo info;
  for (auto& c : base::json::Value::parse(json)) info.Components.push_back(c);
  return info;
}

TEST(GetComponents, NamesTextNamedObjectsTheLaterOfOneNameWinning) {
  const auto info = WithComponents(R"([
    {"name": "compute", "type": "jetson_nano", "rev": 1},
    {"type": "jetson_orinnx"},
    {"name": 7, "type": "jetson_orinnx"},
    "compute",
    {"name": "carrier", "type": "carrier_board"},
    {"name": "compute", "type": "jetson_orinnx", "rev": 2}])");
  const auto named = getComponents(info);
  // Keys come out sorted, carrier before compute; the nameless, number-named and bare-string
  // entries are left out.
  EXPECT_THAT(named, ElementsAre(Key("carrier"), Key("compute")));
  // The last "compute" entry, with rev 2, replaced the first.
  EXPECT_EQ(named.at("compute")["rev"], 2);
}

TEST(GetComponentByType, FindsANamedComponentOfTheType) {
  const auto info = WithComponents(R"([
    {"name": "carrier", "type": "carrier_board"},
    {"type": "jetson_nano", "id": "unnamed"},
    {"name": "odd", "type": ["jetson_nano"]},
    {"name": "compute", "type": "jetson_nano", "id": "wanted"}])");
  // The nameless entry and the one whose type is an array are passed over, which leaves the entry
  // whose id is "wanted".
  const auto found = getComponentByType(info, "jetson_nano");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(getComponentParam(*found, "id"), "wanted");
  EXPECT_FALSE(getComponentByType(info, "jetson_orinnx").has_value());
  EXPECT_FALSE(getComponentByType(config::ProductInfo{}, "jetson_nano").has_value());

  // Two of the same type under different names: either one.
  const auto two = WithComponents(R"([{"name": "a", "type": "jetson_nano", "id": "a"},
                                      {"name": "b", "type": "jetson_nano", "id": "b"}])");
  const auto either = getComponentByType(two, "jetson_nano");
  ASSERT_TRUE(either.has_value());
  EXPECT_THAT(getComponentParam(*either, "id"), AnyOf("a", "b"));
}

TEST(GetComponentParam, GivesTextsOnly) {
  const auto c = base::json::Value::parse(
      R"({"type": "jetson_nano", "size": 256, "list": ["a"], "none": null, "Type": "x"})");
  // Keys match exactly, so the "Type" key does not stand in for "type".
  EXPECT_EQ(getComponentType(c), "jetson_nano");
  EXPECT_EQ(getComponentParam(c, "size"), "");
  EXPECT_EQ(getComponentParam(c, "list"), "");
  EXPECT_EQ(getComponentParam(c, "none"), "");
  EXPECT_EQ(getComponentParam(c, "missing"), "");
  // A value that is not an object gives the empty text for any key.
  EXPECT_EQ(getComponentParam(base::json::Value("jetson_nano"), "type"), "");
}

}  // namespace
}  // namespace trellick::storage
