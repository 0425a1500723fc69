/*
 * Tests UpdateLocale. It runs two grep-then-sed commands through the host runner to uncomment
 * en_US and comment out zh_CN in /etc/locale.gen. It then compares the given locale file with the
 * wanted content and rewrites it on any difference. It regenerates locales only when at least one
 * of these steps changed something. FakeRunner scripts each command's result and records commands
 * in order; StdoutCapture collects the progress lines; ScopedWorkDir provides the file.
 * fileContentChanged, the byte comparison behind the rewrite decision, is tested at the end.
 */
#include "host/locale.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>

#include "captured_lines.h"
#include "fake_runner.h"
#include "named_cases.h"
#include "scoped_work_dir.h"

namespace trellick::host {
namespace {

using ::testing::ElementsAre;

// grep -Eq succeeds only when a commented en_US line exists, and && runs sed only then. The
// command's exit status thus says whether locale.gen was changed, and exit 1 stands for nothing to
// change.
const std::string kEnable =
    R"(grep -Eq '^\s*#\s*en_US\.UTF-8\s+UTF-8' /etc/locale.gen && )"
    R"(sed -i 's|^\s*#\s*en_US\.UTF-8\s\+UTF-8|en_US.UTF-8 UTF-8|' /etc/locale.gen)";
// Same shape as kEnable, but it matches an uncommented zh_CN line and prefixes it with "# ".
const std::string kDisable =
    R"(grep -Eq '^\s*zh_CN\.UTF-8\s+UTF-8' /etc/locale.gen && )"
    R"(sed -i 's|^\s*zh_CN\.UTF-8\s\+UTF-8|# zh_CN.UTF-8 UTF-8|' /etc/locale.gen)";
const std::string kRegenerate = "locale-gen && update-locale LANG=en_US.UTF-8 LC_ALL=en_US.UTF-8";
// The exact bytes the file must hold, each line ending in a line feed. Any other bytes, even a
// missing final line feed, count as a change.
const std::string kWanted = "LANG=en_US.UTF-8\nLC_ALL=en_US.UTF-8\n";

// Progress lines in the order UpdateLocale prints them; the cases list the subset expected for
// each.
const char* const kEnabling = "Enabling en_US.UTF-8 in /etc/locale.gen if needed";
const char* const kDisabling = "Disabling zh_CN.UTF-8 in /etc/locale.gen if needed";
const char* const kChecking = "Checking /etc/default/locale content";
const char* const kWriting = "Writing new /etc/default/locale";
const char* const kRegenerating = "Changes detected, regenerating locales...";
const char* const kNoChanges = "No changes needed.";

// One scenario: the grep results, the file's prior content, whether it must end up as kWanted, and
// the lines printed.
struct LocaleCase {
  const char* name;
  bool enUsCommented;                 // the first grep finds a line to change
  bool zhCnActive;                    // the second grep finds a line to change
  std::optional<std::string> before;  // /etc/default/locale, absent when missing
  bool rewritten;
  std::vector<std::string> printed;
  friend void PrintTo(const LocaleCase& c, std::ostream* os) { *os << c.name; }
};

class UpdateLocaleTest : public ::testing::TestWithParam<LocaleCase> {};

TEST_P(UpdateLocaleTest, RegeneratesOnlyWhenSomethingChanged) {
  const LocaleCase& c = GetParam();
  testing::ScopedWorkDir dir;
  testing::FakeRunner host;
  testing::StdoutCapture out;
  // A successful empty output means the grep found a line and sed changed it; Exit(1) means no
  // line was found.
  host.On(kEnable, c.enUsCommented ? testing::Output("") : testing::Exit(1));
  host.On(kDisable, c.zhCnActive ? testing::Output("") : testing::Exit(1));
  if (c.before) dir.Write("locale", *c.before);
  const std::string path = (dir.path() / "locale").string();

  EXPECT_EQ(UpdateLocale(path), std::nullopt);

  EXPECT_EQ(out.Lines(), c.printed);
  EXPECT_EQ(dir.Read("locale"), c.rewritten ? kWanted : c.before.value_or(""));
  // Regeneration follows a change from any of the three sources; when none changed, only the two
  // grep commands run.
  const bool regenerated = c.rewritten || c.enUsCommented || c.zhCnActive;
  if (regenerated) {
    // Regeneration runs last, after both locale.gen edits.
    EXPECT_THAT(host.Commands(), ElementsAre(kEnable, kDisable, kRegenerate));
    // Generating the locales has a budget of its own, not the 60 s of other commands: on a slow
    // board with several locales enabled it takes minutes, and killed half-way it ends the start.
    EXPECT_EQ(host.Calls().back().timeout, std::chrono::minutes(15));
  } else {
    EXPECT_THAT(host.Commands(), ElementsAre(kEnable, kDisable));
  }
}

// MissingFinalLineFeedIsRewritten differs from kWanted by one trailing byte, yet it is rewritten
// and regenerates. The two grep-only cases print no kWriting line but still print kRegenerating.
INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateLocaleTest,
    ::testing::Values(LocaleCase{"NothingToChange",
                                 false,
                                 false,
                                 kWanted,
                                 false,
                                 {kEnabling, kDisabling, kChecking, kNoChanges}},
                      LocaleCase{"MissingFinalLineFeedIsRewritten",
                                 false,
                                 false,
                                 "LANG=en_US.UTF-8\nLC_ALL=en_US.UTF-8",
                                 true,
                                 {kEnabling, kDisabling, kChecking, kWriting, kRegenerating}},
                      LocaleCase{"OtherLocaleIsRewritten",
                                 false,
                                 false,
                                 "LANG=zh_CN.UTF-8\n",
                                 true,
                                 {kEnabling, kDisabling, kChecking, kWriting, kRegenerating}},
                      LocaleCase{"MissingFileIsWritten",
                                 false,
                                 false,
                                 std::nullopt,
                                 true,
                                 {kEnabling, kDisabling, kChecking, kWriting, kRegenerating}},
                      LocaleCase{"CommentedEnUsAloneRegenerates",
                                 true,
                                 false,
                                 kWanted,
                                 false,
                                 {kEnabling, kDisabling, kChecking, kRegenerating}},
                      LocaleCase{"ActiveZhCnAloneRegenerates",
                                 false,
                                 true,
                                 kWanted,
                                 false,
                                 {kEnabling, kDisabling, kChecking, kRegenerating}}),
    testing::CaseName());

// A created file gets mode 0644; masking with 07777 drops the file-type bits. An existing 0640
// file keeps 0640 when rewritten, and "LANG=C" differs from kWanted, so it is rewritten.
TEST(UpdateLocale, NewFileIsReadableByAllAndAnExistingOneKeepsItsMode) {
  testing::ScopedWorkDir dir;
  testing::FakeRunner host;
  testing::StdoutCapture out;
  const std::string fresh = (dir.path() / "fresh").string();
  ASSERT_EQ(UpdateLocale(fresh), std::nullopt);
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  dir.Write("kept", "LANG=C\n");
  const std::string kept = (dir.path() / "kept").string();
  ASSERT_EQ(::chmod(kept.c_str(), 0640), 0);
  ASSERT_EQ(UpdateLocale(kept), std::nullopt);
  ASSERT_EQ(::stat(kept.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(dir.Read("kept"), kWanted);
}

// A failing regeneration returns StatusExecutingCommandError carrying the runner's failure, and
// its message is the last line printed.
TEST(UpdateLocale, FailedRegenerationIsAnError) {
  testing::ScopedWorkDir dir;
  testing::FakeRunner host;
  testing::StdoutCapture out;
  host.On(kRegenerate, testing::Exit(1));
  dir.Write("locale", kWanted);

  const auto err = UpdateLocale((dir.path() / "locale").string());

  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Code, base::StatusExecutingCommandError);
  EXPECT_EQ(err->Err, testing::ExitFailure(1));
  EXPECT_EQ(out.Lines().back(), "Failed to update locales: exit status 1");
}

// The parent directory does not exist, so writing fails with a FileOpen failure. The printed line
// carries that failure's text, and regeneration never runs.
TEST(UpdateLocale, FailedWriteIsAnErrorAndNothingIsRegenerated) {
  testing::ScopedWorkDir dir;
  testing::FakeRunner host;
  testing::StdoutCapture out;
  const std::string path = (dir.path() / "missing-dir" / "locale").string();

  const auto err = UpdateLocale(path);

  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Code, base::StatusExecutingCommandError);
  ASSERT_TRUE(err->Err.has_value());
  EXPECT_EQ(err->Err->kind, base::FailureKind::FileOpen);
  EXPECT_EQ(out.Lines().back(), "Error writing locale file: " + err->Err->text);
  EXPECT_EQ(host.Count(kRegenerate), 0u);
}

// The comparison is byte for byte with no line-ending normalization, so CRLF versus LF and a
// trailing line feed both count. A missing file is changed even against empty content.
TEST(FileContentChanged, ComparesBytesAndCountsAnUnreadableFileAsChanged) {
  testing::ScopedWorkDir dir;
  dir.Write("same", "a\r\nb");
  const std::string same = (dir.path() / "same").string();
  EXPECT_FALSE(fileContentChanged(same, "a\r\nb"));
  EXPECT_TRUE(fileContentChanged(same, "a\nb"));
  EXPECT_TRUE(fileContentChanged(same, "a\r\nb\n"));
  EXPECT_TRUE(fileContentChanged((dir.path() / "missing").string(), ""));
}

}  // namespace
}  // namespace trellick::host
