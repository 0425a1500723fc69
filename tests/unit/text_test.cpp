#include "base/text.h"

#include <gtest/gtest.h>

#include "base/command.h"

namespace trellick::base {
namespace {

TEST(ShellQuote, GivesOneWordThatTheShellReadsBackUnchanged) {
  struct Case {
    std::string value;
    std::string quoted;
  };
  const Case cases[] = {
      {"eth0", "eth0"},
      {"Europe/Berlin", "Europe/Berlin"},
      {"10.0.0.1:80,a=b@c%d+e_f-g", "10.0.0.1:80,a=b@c%d+e_f-g"},
      {"", "''"},
      {"eth9;id>x", "'eth9;id>x'"},
      {"a b", "'a b'"},
      {"it's", "'it'\\''s'"},
      {"$(reboot)`id`\"\\", "'$(reboot)`id`\"\\'"},
      {"line\nbreak", "'line\nbreak'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ShellQuote(c.value), c.quoted) << c.value;
    // What bash makes of the quoted word is the value itself, whatever it holds.
    const auto echoed = RunShell("printf '%s' " + ShellQuote(c.value));
    ASSERT_FALSE(echoed.err) << c.value;
    EXPECT_EQ(echoed.output, c.value);
  }
}

TEST(EscapeForSingleQuotes, KeepsTheValueOneWordInsideTheLinesQuotes) {
  for (const std::string value : {"Europe/Berlin", "it's", "x'; reboot; '", "''"}) {
    const auto echoed = RunShell("printf '%s' '" + EscapeForSingleQuotes(value) + "'");
    ASSERT_FALSE(echoed.err) << value;
    EXPECT_EQ(echoed.output, value);
  }
  EXPECT_EQ(EscapeForSingleQuotes("Europe/Berlin"), "Europe/Berlin");
}

// An error text shows a value on one line, every byte of it visible and nothing that a terminal or
// a log reader would act on.
TEST(QuoteText, ShowsEveryByteOnOneLine) {
  struct Case {
    std::string value;
    std::string quoted;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"+03:00", R"("+03:00")"},
      {R"(say "hi" \ bye)", R"("say \"hi\" \\ bye")"},
      {"a\nb\r\tc", R"("a\nb\r\tc")"},
      {std::string("\x01\x1b[2J\x7f", 6), R"("\x01\x1b[2J\x7f")"},
      {"kam\xc3\xa9ra", R"("kam\xc3\xa9ra")"},
      {std::string("nul\0end", 7), R"("nul\x00end")"},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteText(c.value), c.quoted) << c.quoted;
}

}  // namespace
}  // namespace trellick::base
