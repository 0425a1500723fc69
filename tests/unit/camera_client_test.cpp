// The camera client's pure parts: the settings form, its encoding and the configured period. The
// exchanges themselves run against fake cameras in the component tests.
#include "cameras/camera_client.h"

#include <gtest/gtest.h>

#include "named_cases.h"
#include "scoped_config.h"

namespace trellick::cameras {
namespace {

std::tm localTime(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

TEST(CameraNTPForm, KeysInByteOrderValuesEscapedNumbersPlain) {
  EXPECT_EQ(detail::cameraNTPForm(localTime(2025, 3, 5, 7, 8, 9), "10.0.0.2", "Etc/GMT-3", 60),
            "CgiVer=0x0001&EnableSvc=1&FwCgiVer=0x0001&FwMkChg=YES&FwRmChg=YES&NssDay=5&NssHour=7&"
            "NssMinute=8&NssMonth=3&NssSecond=9&NssTimeZone=Etc%2FGMT-3&NssTimeZoneChange=1&"
            "NssYear=2025&RetPage=%2Fadmin%2Freset_back.asp&SvrAddr=10.0.0.2&SvrPeriod=60");
  EXPECT_EQ(
      detail::cameraNTPForm(localTime(1999, 12, 31, 23, 59, 59), "ntp server+1", "UTC", 1440),
      "CgiVer=0x0001&EnableSvc=1&FwCgiVer=0x0001&FwMkChg=YES&FwRmChg=YES&NssDay=31&NssHour=23&"
      "NssMinute=59&NssMonth=12&NssSecond=59&NssTimeZone=UTC&NssTimeZoneChange=1&NssYear=1999&"
      "RetPage=%2Fadmin%2Freset_back.asp&SvrAddr=ntp+server%2B1&SvrPeriod=1440");
}

struct EscapeCase {
  const char* name;
  std::string in;
  std::string want;
  friend void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.name; }
};

class FormEscapeTest : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(FormEscapeTest, EscapesAllButTheUnreservedCharacters) {
  EXPECT_EQ(detail::formEscape(GetParam().in), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, FormEscapeTest,
    ::testing::Values(EscapeCase{"Unreserved", "Az09-_.~", "Az09-_.~"},
                      EscapeCase{"SpaceAndPlus", "a b+c", "a+b%2Bc"},
                      EscapeCase{"Delimiters", "/?&=#%:@", "%2F%3F%26%3D%23%25%3A%40"},
                      EscapeCase{"UpperCaseHex", "\x7f\x1f*", "%7F%1F%2A"},
                      EscapeCase{"BytesOfUTF8", "\xc3\xa9", "%C3%A9"}, EscapeCase{"Empty", "", ""}),
    testing::CaseName());

TEST(GetCameraNtpPeriod, ConfiguredValueOrSixty) {
  config::AppConfig settings;
  testing::ScopedConfig config(settings);
  for (const auto& [configured, want] :
       std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 60}, {-5, 60}, {1, 1}, {300, 300}}) {
    settings.CameraNtpSyncPeriod = configured;
    config.Set(settings);
    EXPECT_EQ(getCameraNtpPeriod(), want) << configured;
  }
}

TEST(Base64, EncodesWithPadding) {
  // RFC 4648's test vectors.
  EXPECT_EQ(detail::base64(""), "");
  EXPECT_EQ(detail::base64("f"), "Zg==");
  EXPECT_EQ(detail::base64("fo"), "Zm8=");
  EXPECT_EQ(detail::base64("foo"), "Zm9v");
  EXPECT_EQ(detail::base64("foob"), "Zm9vYg==");
  EXPECT_EQ(detail::base64("fooba"), "Zm9vYmE=");
  EXPECT_EQ(detail::base64("foobar"), "Zm9vYmFy");
  EXPECT_EQ(detail::base64("\xff\xfe"), "//4=");
}

TEST(ScrubCredentials, HidesThePasswordAndTheAuthorizationToken) {
  // "root:Pa55word" in Base64.
  EXPECT_EQ(detail::scrubCredentials(
                "Authorization: Basic cm9vdDpQYTU1d29yZA==\r\nbad password Pa55word, Pa55word!",
                "root", "Pa55word"),
            "Authorization: Basic xxxxx\r\nbad password xxxxx, xxxxx!");
  EXPECT_EQ(detail::scrubCredentials("failed", "root", ""), "failed");
}

}  // namespace
}  // namespace trellick::cameras
