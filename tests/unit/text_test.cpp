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

}  // namespace
}  // namespace trellick::base
