// Reading a request's query the way handlers need it (the swap endpoint takes its input there).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/http.h"
#include "named_cases.h"

namespace trellick::api {
namespace {

// One query case. An empty `first` is ambiguous between a missing key and an empty value, so
// `values` tells them apart: 0 for missing, 1 for present.
struct QueryCase {
  const char* name;
  const char* rawQuery;
  const char* key;
  const char* first;   // QueryValue(key)
  std::size_t values;  // how many values the key has
  // Makes gtest print just the case name instead of the struct's bytes.
  friend void PrintTo(const QueryCase& c, std::ostream* os) { *os << c.name; }
};

class QueryTest : public ::testing::TestWithParam<QueryCase> {};

// Both lookups must agree: QueryValue gives the first decoded value, and the map from Query holds
// every kept value for the key.
TEST_P(QueryTest, GivesTheFirstDecodedValue) {
  const auto& c = GetParam();
  Request r;
  r.RawQuery = c.rawQuery;
  EXPECT_EQ(r.QueryValue(c.key), c.first);
  const auto all = r.Query();
  const auto it = all.find(c.key);
  // A key absent from the map counts as zero values, which is the only check separating "Missing"
  // from "EmptyValue".
  EXPECT_EQ(it == all.end() ? 0 : it->second.size(), c.values);
}

// Keys and values are both decoded: "+" becomes a blank and "%2F" a slash. A pair with a bad
// escape or a semicolon is dropped while the other pairs stay. For "size=1;swap=1&swap=0", the
// first pair is dropped whole, leaving swap with the single value "0".
INSTANTIATE_TEST_SUITE_P(
    Cases, QueryTest,
    ::testing::Values(QueryCase{"Plain", "swap=1&size=2048", "size", "2048", 1},
                      QueryCase{"FirstOfSeveral", "swap=0&swap=1", "swap", "0", 2},
                      QueryCase{"Missing", "swap=1", "size", "", 0},
                      QueryCase{"EmptyValue", "size=&swap=1", "size", "", 1},
                      QueryCase{"NoEqualsSign", "size&swap=1", "size", "", 1},
                      QueryCase{"PlusAndEscapes", "name=a+b%2Fc", "name", "a b/c", 1},
                      QueryCase{"EscapedKey", "si%7Ae=5", "size", "5", 1},
                      QueryCase{"BadEscapeDropsOnlyItsPair", "size=%zz&size=7", "size", "7", 1},
                      QueryCase{"SemicolonDropsItsPair", "size=1;swap=1&swap=0", "swap", "0", 1},
                      QueryCase{"BadEscapeInKeyDropsItsPair", "si%zze=1&size=2", "size", "2", 1},
                      QueryCase{"PlusInKeyIsABlank", "a+b=1&a%2Bb=2", "a b", "1", 1},
                      QueryCase{"EmptyPairs", "&&size=3&", "size", "3", 1},
                      QueryCase{"CaseMatters", "Swap=1", "swap", "", 0}),
    testing::CaseName());

// Names match regardless of case, and the first header in list order wins: "X-A" precedes "x-a",
// so "X-a" gives "1". A missing header gives the empty string.
TEST(RequestHeaderTest, FindsTheFirstValueWithoutRegardToCase) {
  Request r;
  r.Headers = {{"Content-Type", "application/json"}, {"X-A", "1"}, {"x-a", "2"}};
  EXPECT_EQ(r.Header("content-type"), "application/json");
  EXPECT_EQ(r.Header("X-a"), "1");
  EXPECT_EQ(r.Header("Missing"), "");
}

}  // namespace
}  // namespace trellick::api
