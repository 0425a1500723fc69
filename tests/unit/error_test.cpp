#include "base/error.h"

#include <gtest/gtest.h>

#include "named_cases.h"

namespace trellick::base {
namespace {

class ErrorTest : public ::testing::Test {
 protected:
  void SetUp() override { InitErrorDescriptions(); }
};

struct JsonCase {
  const char* name;
  Error error;
  const char* json;
  const char* description;
  friend void PrintTo(const JsonCase& c, std::ostream* os) { *os << c.name; }
};

class ErrorJsonTest : public ErrorTest, public ::testing::WithParamInterface<JsonCase> {};

TEST_P(ErrorJsonTest, WritesAndDescribes) {
  const auto& c = GetParam();
  EXPECT_EQ(ToJSON(c.error), c.json);
  EXPECT_EQ(DescribeError(c.error), c.description);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ErrorJsonTest,
    ::testing::Values(
        JsonCase{"success", Error{}, "{\n\t\"error_code\": 0\n}", "Code: 0"},
        // A code without an underlying error counts as OK: no message is filled in.
        JsonCase{"code_only", MakeError(505), "{\n\t\"error_code\": 505\n}", "NTP setting error"},
        JsonCase{"underlying_error_text",
                 MakeError(801, Fail("open /etc/kesto/version: no such file")),
                 "{\n\t\"error_code\": 801,\n\t\"error_message\": \"open /etc/kesto/version: no "
                 "such file\"\n}",
                 "open /etc/kesto/version: no such file"},
        JsonCase{"message_with_code_zero", Error{0, std::nullopt, "done"},
                 "{\n\t\"error_code\": 0,\n\t\"error_message\": \"done\"\n}", "Code: 0"},
        // An empty underlying error falls back to the table.
        JsonCase{"empty_underlying_error", MakeError(701, Fail("")),
                 "{\n\t\"error_code\": 701,\n\t\"error_message\": \"Executing command error\"\n}",
                 "Executing command error"},
        // Codes without a row describe themselves by number.
        JsonCase{"unknown_code", MakeError(42, Fail("")),
                 "{\n\t\"error_code\": 42,\n\t\"error_message\": \"Code: 42\"\n}", "Code: 42"},
        JsonCase{"rowless_code_with_error", MakeError(503, Fail("exit status 1")),
                 "{\n\t\"error_code\": 503,\n\t\"error_message\": \"exit status 1\"\n}",
                 "exit status 1"},
        // An explicit message wins over the description.
        JsonCase{"explicit_message", MakeError(403, Fail("bad"), "Item not found in catalog: x"),
                 "{\n\t\"error_code\": 403,\n\t\"error_message\": \"Item not found in catalog: "
                 "x\"\n}",
                 "bad"},
        JsonCase{"escaped_message", Error{0, std::nullopt, "<a & \"b\">\n\xff"},
                 "{\n\t\"error_code\": 0,\n\t\"error_message\": \"\\u003ca \\u0026 \\\"b\\\"\\u003e"
                 "\\n\xef\xbf\xbd\"\n}",
                 "Code: 0"}),
    testing::CaseName());

TEST_F(ErrorTest, IsOkLooksOnlyAtTheUnderlyingErrorAndCode) {
  EXPECT_TRUE(IsOK(Error{}));
  EXPECT_TRUE(IsOK(MakeError(505)));
  EXPECT_TRUE(IsOK(MakeError(0, Fail(""))));
  EXPECT_FALSE(IsOK(MakeError(0, Fail("x"))));
  EXPECT_FALSE(IsOK(MakeError(505, Fail(""))));
}

TEST_F(ErrorTest, TableHasExactlyTheDescribedCodes) {
  const auto& t = errorDescription();
  EXPECT_EQ(t.size(), 22u);
  for (StatusCode rowless :
       {StatusOK, StatusErrorListingServices, StatusErrorStartingService,
        StatusErrorStoppingService, StatusNotSameNetwork, StatusTimeZoneSettingError}) {
    EXPECT_EQ(t.count(rowless), 0u) << rowless;
  }
  EXPECT_EQ(t.at(StatusIPSettingError), "Ip setting error");
  EXPECT_EQ(t.at(StatusServiceNotFound), "Container not found");
  EXPECT_EQ(t.at(StatusFileReadingError), "File reading error");
}

}  // namespace
}  // namespace trellick::base
