#include "base/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "scoped_work_dir.h"

namespace trellick::base {
namespace {

TEST(WriteFileAtomic, NeverWritesThroughWhatIsPlantedUnderItsTemporaryName) {
  testing::ScopedWorkDir dir;
  dir.Write("elsewhere", "keep me");
  dir.Write("cache.json", "old");
  ASSERT_EQ(::symlink("elsewhere", "cache.json.tmp"), 0);

  ASSERT_EQ(WriteFileAtomic("cache.json", "new", 0644), std::nullopt);
  EXPECT_EQ(dir.Read("cache.json"), "new");
  EXPECT_EQ(dir.Read("elsewhere"), "keep me");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status("cache.json.tmp")));
  struct stat st {};
  ASSERT_EQ(::lstat("cache.json", &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(WriteFileAtomic, ALeftoverOfAnInterruptedSaveIsReplaced) {
  testing::ScopedWorkDir dir;
  dir.Write("config.json.tmp", "half a sa");
  ASSERT_EQ(WriteFileAtomic("config.json", "{}", 0600), std::nullopt);
  EXPECT_EQ(dir.Read("config.json"), "{}");
  EXPECT_FALSE(std::filesystem::exists("config.json.tmp"));
}

TEST(FileFailures, TellAMissingFileFromOtherOpenFailures) {
  testing::ScopedWorkDir dir;
  auto missing = ReadFile("no-such-file");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsMissingFile(missing.error()));
  EXPECT_TRUE(IsOpenFailure(missing.error()));
  EXPECT_EQ(missing.error().text, "open no-such-file: no such file or directory");

  ASSERT_EQ(::symlink("loop", "loop"), 0);  // opened, it fails with ELOOP
  auto looping = ReadFile("loop");
  ASSERT_FALSE(looping);
  EXPECT_TRUE(IsOpenFailure(looping.error()));
  EXPECT_FALSE(IsMissingFile(looping.error()));

  ::mkdir("a-directory", 0755);
  auto directory = ReadFile("a-directory");
  ASSERT_FALSE(directory);
  EXPECT_FALSE(IsOpenFailure(directory.error()));
  EXPECT_EQ(directory.error().kind, FailureKind::FileIO);
}

}  // namespace
}  // namespace trellick::base
