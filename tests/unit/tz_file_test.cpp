// Compiled zone files and POSIX TZ rules read in-process. The host's whole database is compared
// with date in timezone_test; here, the rules' forms and the file's structure, including files that
// are broken.
#include "time/tz_file.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace trellick::time {
namespace {

// Moments of 2024 (UTC).
constexpr std::int64_t kJan15 = 1705276800;
constexpr std::int64_t kJul1 = 1719792000;
constexpr std::int64_t kFeb29Noon = 1709208000;
constexpr std::int64_t kMar1Noon = 1709294400;
constexpr std::int64_t kMar31At01 = 1711846800;  // the last Sunday of March, 01:00 UTC
constexpr std::int64_t kOct27At01 = 1729990800;  // the last Sunday of October, 01:00 UTC
constexpr std::int64_t kJan1At05 = 1704085200;   // midnight in New York

LocalTimeType type(std::int32_t offset, bool dst, std::string designation) {
  return {offset, dst, std::move(designation)};
}

TEST(PosixRule, GivesTheTypeInForce) {
  struct Case {
    const char* rule;
    std::int64_t at;
    LocalTimeType want;
  };
  const Case cases[] = {
      {"CET-1CEST,M3.5.0,M10.5.0/3", kJan15, type(3600, false, "CET")},
      {"CET-1CEST,M3.5.0,M10.5.0/3", kJul1, type(7200, true, "CEST")},
      // The changes themselves: at 02:00 standard time and 03:00 daylight-saving time.
      {"CET-1CEST,M3.5.0,M10.5.0/3", kMar31At01 - 1, type(3600, false, "CET")},
      {"CET-1CEST,M3.5.0,M10.5.0/3", kMar31At01, type(7200, true, "CEST")},
      {"CET-1CEST,M3.5.0,M10.5.0/3", kOct27At01 - 1, type(7200, true, "CEST")},
      {"CET-1CEST,M3.5.0,M10.5.0/3", kOct27At01, type(3600, false, "CET")},
      // The southern hemisphere: daylight-saving time spans the turn of the year.
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", kJan15, type(39600, true, "AEDT")},
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", kJul1, type(36000, false, "AEST")},
      // Quoted designations, minutes, no daylight-saving time.
      {"<+0530>-5:30", kJul1, type(19800, false, "+0530")},
      {"<-03>3", kJan15, type(-10800, false, "-03")},
      // A change at a negative hour: 23:00 on the Saturday before.
      {"<-02>2<-01>,M3.5.0/-1,M10.5.0/0", kMar31At01 - 1, type(-7200, false, "-02")},
      {"<-02>2<-01>,M3.5.0/-1,M10.5.0/0", kMar31At01, type(-3600, true, "-01")},
      // All year daylight-saving time: from January 1 to hour 25 of December 31.
      {"EST5EDT,0/0,J365/25", kJan1At05 - 1, type(-14400, true, "EDT")},
      {"EST5EDT,0/0,J365/25", kJul1, type(-14400, true, "EDT")},
      // Day 60 of "Jn" is March 1 even in a leap year; the zero-based day 59 is February 29.
      {"AAA0BBB,J60/0,J61/0", kFeb29Noon, type(0, false, "AAA")},
      {"AAA0BBB,J60/0,J61/0", kMar1Noon, type(3600, true, "BBB")},
      {"AAA0BBB,59/0,60/0", kFeb29Noon, type(3600, true, "BBB")},
      // An explicit daylight offset, and a rule left out (the United States' one applies).
      {"AAA0BBB-2,M3.5.0,M10.5.0/3", kJul1, type(7200, true, "BBB")},
      {"EST5EDT", kJul1, type(-14400, true, "EDT")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LookUpPosixRule(c.rule, c.at), c.want) << c.rule << " at " << c.at;
  }
}

TEST(PosixRule, RefusesWhatIsNoRule) {
  for (const char* rule :
       {"", "CE-1", "CET", "CET-25", "<+05", "<+05>", "CET-1CEST,M3.5.0",
        "CET-1CEST,M13.1.0,M10.5.0", "CET-1CEST,M3.6.0,M10.5.0", "CET-1CEST,M3.5.7,M10.5.0",
        "CET-1CEST,J0,J100", "CET-1CEST,366,J100", "CET-1CEST,M3.5.0,M10.5.0/168",
        "CET-1CEST,M3.5.0,M10.5.0 ", "CET-1:60"}) {
    EXPECT_EQ(LookUpPosixRule(rule, kJul1), std::nullopt) << rule;
  }
}

// A TZif file put together from its parts.
std::string bigEndian(std::uint64_t v, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  return out;
}

struct ZoneFile {
  char version = '2';
  std::vector<std::int64_t> transitions;
  std::vector<std::uint8_t> indices;
  std::vector<LocalTimeType> types;
  std::string footer;

  std::string block(int timeSize) const {
    std::string chars, typeBytes;
    for (const auto& t : types) {
      typeBytes += bigEndian(static_cast<std::uint32_t>(t.utcOffset), 4);
      typeBytes += static_cast<char>(t.dst ? 1 : 0);
      typeBytes += static_cast<char>(chars.size());
      chars += t.designation + '\0';
    }
    std::string out = "TZif";
    out += version;
    out += std::string(15, '\0');
    out += bigEndian(0, 4) + bigEndian(0, 4) + bigEndian(0, 4);
    out +=
        bigEndian(transitions.size(), 4) + bigEndian(types.size(), 4) + bigEndian(chars.size(), 4);
    for (const auto t : transitions) out += bigEndian(static_cast<std::uint64_t>(t), timeSize);
    for (const auto i : indices) out += static_cast<char>(i);
    return out + typeBytes + chars;
  }
  std::string bytes() const {
    if (version == '\0') return block(4);
    return block(4) + block(8) + "\n" + footer + "\n";
  }
};

// Two transitions of 2024, then the rule.
ZoneFile berlinLike() {
  return {'2',
          {kMar31At01, kOct27At01},
          {1, 0},
          {type(3600, false, "CET"), type(7200, true, "CEST")},
          "CET-1CEST,M3.5.0,M10.5.0/3"};
}

TEST(TzifFile, GivesTheTypeOfTheLastTransitionThenTheFootersRule) {
  const std::string file = berlinLike().bytes();
  EXPECT_EQ(LookUpTzif(file, kJan15), type(3600, false, "CET"));  // before the first: type 0
  EXPECT_EQ(LookUpTzif(file, kMar31At01), type(7200, true, "CEST"));
  EXPECT_EQ(LookUpTzif(file, kJul1), type(7200, true, "CEST"));
  EXPECT_EQ(LookUpTzif(file, kOct27At01), type(3600, false, "CET"));
  EXPECT_EQ(LookUpTzif(file, kJul1 + 365 * 86400), type(7200, true, "CEST"));  // by the rule

  ZoneFile noFooter = berlinLike();
  noFooter.footer.clear();
  EXPECT_EQ(LookUpTzif(noFooter.bytes(), kJul1 + 365 * 86400), type(3600, false, "CET"));

  ZoneFile onlyRule = berlinLike();
  onlyRule.transitions.clear();
  onlyRule.indices.clear();
  EXPECT_EQ(LookUpTzif(onlyRule.bytes(), kJul1), type(7200, true, "CEST"));

  ZoneFile versionOne = berlinLike();
  versionOne.version = '\0';
  EXPECT_EQ(LookUpTzif(versionOne.bytes(), kJul1), type(7200, true, "CEST"));
  EXPECT_EQ(LookUpTzif(versionOne.bytes(), kOct27At01), type(3600, false, "CET"));
}

TEST(TzifFile, RefusesBrokenFiles) {
  const ZoneFile good = berlinLike();
  const std::string file = good.bytes();
  // Cut anywhere before the footer: never read past the end.
  const std::size_t footerAt = file.size() - good.footer.size() - 2;
  for (std::size_t length = 0; length < footerAt; ++length) {
    EXPECT_EQ(LookUpTzif(file.substr(0, length), kJul1), std::nullopt) << length;
  }
  std::string notTzif = file;
  notTzif[0] = 'X';
  EXPECT_EQ(LookUpTzif(notTzif, kJul1), std::nullopt);

  ZoneFile badIndex = good;
  badIndex.indices = {7, 0};
  EXPECT_EQ(LookUpTzif(badIndex.bytes(), kJul1), std::nullopt);
  ZoneFile noTypes = good;
  noTypes.types.clear();
  EXPECT_EQ(LookUpTzif(noTypes.bytes(), kJan15), std::nullopt);
}

}  // namespace
}  // namespace trellick::time
