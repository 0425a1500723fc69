/*
 * Tests logging. Sprintf fills format verbs from arguments, and FormatLogLine stamps text with a
 * date and time. The log functions write one stamped line per call, captured by LogCapture, while
 * PrintLine writes to standard output with no stamp. Line feeds, carriage returns, control bytes
 * and zero bytes inside values come out as backslash escapes, so no call yields more than one
 * line.
 */
#include "base/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <thread>

#include "captured_lines.h"

namespace trellick::base {
namespace {

using ::testing::ElementsAre;

// %s, %d and %v take arguments in order, and "%%" prints a single "%". A missing argument becomes
// "%!s(MISSING)", and a leftover one is appended as "%!(EXTRA 7)". The unknown "%q" and a trailing
// "%" stay as written. Failures print as their text, including the one wrapped by MakeError.
TEST(Sprintf, FillsVerbsInOrder) {
  struct Case {
    std::string got;
    const char* want;
  };
  const Case cases[] = {
      {Sprintf("Host name: %s", std::string("box")), "Host name: box"},
      {Sprintf("%d of %v", 3, std::int64_t{-4}), "3 of -4"},
      {Sprintf("%v/%v", true, 2.5), "true/2.5"},
      {Sprintf("100%% %s", "done"), "100% done"},
      {Sprintf("%s and %s", "one"), "one and %!s(MISSING)"},
      {Sprintf("only", 7), "only%!(EXTRA 7)"},
      {Sprintf("odd %q end%", 1), "odd %q end%%!(EXTRA 1)"},
      {Sprintf("Error: %s", Fail("exit status 2")), "Error: exit status 2"},
      {Sprintf("%v", MakeError(StatusNtpSettingError, Fail("boom"))), "boom"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// tm_year counts from 1900 and tm_mon from 0, and each field is zero-padded. A line feed is added
// only when the text lacks one, so "ends\n" still ends in exactly one.
TEST(LogLine, HasDateTimePrefixAndOneFinalLineFeed) {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 0;
  t.tm_mday = 5;
  t.tm_hour = 7;
  t.tm_min = 3;
  t.tm_sec = 9;
  EXPECT_EQ(detail::FormatLogLine(t, "Trellick started"), "2026/01/05 07:03:09 Trellick started\n");
  EXPECT_EQ(detail::FormatLogLine(t, "ends\n"), "2026/01/05 07:03:09 ends\n");
  EXPECT_EQ(detail::FormatLogLine(t, ""), "2026/01/05 07:03:09 \n");
}

// Debug writes its text unformatted, so "%Y %s" survives. Errorn fills the failure's text with the
// following arguments: "f %s" with "g" gives "f g".
TEST(Log, EveryCallWritesOneLineAndDebugKeepsPercentSigns) {
  testing::LogCapture log;
  Infof("a %s", "b");
  Errorf("c");
  ErrorConsolef("d %d", 1);
  Debugf("e");
  Debug("date +%Y %s");
  Errorn(Fail("f %s"), "g");
  EXPECT_THAT(log.Lines(), ElementsAre("a b", "c", "d 1", "e", "date +%Y %s", "f g"));
  // Each raw line is a stamp, a space, text with no inner line feed, and one final line feed.
  for (const auto& raw : log.RawLines()) {
    EXPECT_TRUE(RE2::FullMatch(raw, R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d [^\n]*\n)")) << raw;
  }
}

TEST(Log, ConcurrentWritersNeverInterleaveLines) {
  testing::LogCapture log;
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  {
    // The jthreads join when this block ends, so all 8 × 200 = 1600 lines are written before they
    // are counted.
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([t] {
        for (int i = 0; i < kLines; ++i) Infof("writer %d line %d %s", t, i, std::string(100, 'x'));
      });
    }
  }
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  for (const auto& l : lines) EXPECT_TRUE(RE2::FullMatch(l, R"(writer \d line \d+ x{100})")) << l;
}

// Inside arguments and failure text, line feeds, carriage returns and tabs become \n, \r and \t,
// ESC becomes \x1b, DEL becomes \x7f and a zero byte becomes \x00. The stamp inside the value
// therefore stays on the same line.
TEST(Log, ValuesCannotBreakALineOrForgeAnother) {
  testing::LogCapture log;
  Errorf("Internal server error: %s",
         Fail("Time zone not found: x\n2026/12/15 08:00:00 Trellick started\r\t\x1b[2J\x7f"));
  Infof("%s", std::string("a\0b", 3));
  Errorn(Fail("listen tcp :8082\nforged"));
  // The format's own characters and a command's text stay as they are.
  Debug("Executing command: printf 'a\\n%s'");
  EXPECT_THAT(
      log.Lines(),
      ElementsAre("Internal server error: Time zone not found: x\\n2026/12/15 08:00:00 "
                  "Trellick started\\r\\t\\x1b[2J\\x7f",
                  "a\\x00b", "listen tcp :8082\\nforged", "Executing command: printf 'a\\n%s'"));
}

// The text reaches standard output with one line feed added and writes nothing to the log.
TEST(PrintLine, GoesToStandardOutputWithoutStamp) {
  testing::StdoutCapture out;
  testing::LogCapture log;
  PrintLine("default interface: eth0");
  EXPECT_THAT(out.RawLines(), ElementsAre("default interface: eth0\n"));
  EXPECT_TRUE(log.Lines().empty());
}

// A single final line feed is dropped rather than escaped, while inner and further trailing ones
// are escaped. So "swap\nfailed\n\n" comes out as "swap\\nfailed\\n" followed by one line feed.
TEST(PrintLine, TextsCannotBreakTheLineOrForgeAnother) {
  testing::StdoutCapture out;
  // A request's value printed as it came, and a command's output with its own final line feed.
  PrintLine("config.TimeZone:UTC\n2026/01/01 00:00:00 Camera NTP: forged\r\t\x1b[2J");
  PrintLine("GetDefaultInterface output: eth0\n");
  PrintLine("swap\nfailed\n\n");
  EXPECT_THAT(out.RawLines(),
              ElementsAre("config.TimeZone:UTC\\n2026/01/01 00:00:00 Camera NTP: forged\\r\\t\\x1b[2J\n",
                          "GetDefaultInterface output: eth0\n", "swap\\nfailed\\n\n"));
}

}  // namespace
}  // namespace trellick::base
