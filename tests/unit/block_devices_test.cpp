#include "storage/block_devices.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "captured_lines.h"
#include "fake_runner.h"
#include "named_cases.h"

namespace trellick::storage {
namespace {

using ::testing::ElementsAre;
using Columns = std::map<std::string, std::string>;

const char* const kLsblk = "lsblk -P -b -o NAME,KNAME,SIZE,TYPE,MOUNTPOINT,PKNAME";

const char* const kNvmeDisk =
    R"(NAME="nvme0n1" KNAME="nvme0n1" SIZE="256060514304" TYPE="disk" MOUNTPOINT="" PKNAME="")";
const char* const kNvmePart =
    R"(NAME="nvme0n1p1" KNAME="nvme0n1p1" SIZE="256059465728" TYPE="part" MOUNTPOINT="/mnt/Data" PKNAME="nvme0n1")";

const Columns kNvmeDiskColumns = {{"name", "nvme0n1"},      {"kname", "nvme0n1"},
                                  {"size", "256060514304"}, {"type", "disk"},
                                  {"mountpoint", ""},       {"pkname", ""}};
const Columns kNvmePartColumns = {{"name", "nvme0n1p1"},       {"kname", "nvme0n1p1"},
                                  {"size", "256059465728"},    {"type", "part"},
                                  {"mountpoint", "/mnt/data"}, {"pkname", "nvme0n1"}};

struct ParseCase {
  const char* name;
  std::string output;
  Disks want;
  friend void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }
};

class ParserLsblkTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParserLsblkTest, KeepsDisksAndPartitionsLowerCased) {
  EXPECT_EQ(parserLsblk(GetParam().output), GetParam().want);
}

std::string LongLine(std::size_t size) {
  std::string line = R"(NAME="sdz" TYPE="disk" MOUNTPOINT=")";
  line += std::string(size - line.size() - 1, 'x');
  return line + "\"";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParserLsblkTest,
    ::testing::Values(
        ParseCase{"NvmeDiskAndPartition",
                  std::string(kNvmeDisk) + "\n" + kNvmePart + "\n",
                  {{"nvme0n1", kNvmeDiskColumns}, {"nvme0n1p1", kNvmePartColumns}}},
        ParseCase{"LoopRomAndOtherTypesLeftOut",
                  "NAME=\"loop0\" TYPE=\"loop\"\nNAME=\"sr0\" TYPE=\"rom\"\n"
                  "NAME=\"dm-0\" TYPE=\"lvm\"\nNAME=\"md0\" TYPE=\"raid1\"\n"
                  "NAME=\"sda\" TYPE=\"DISK\"\n",
                  {{"sda", {{"name", "sda"}, {"type", "disk"}}}}},
        ParseCase{"LinesWithoutPairsOrTypeLeftOut",
                  "garbage\n\nNAME=\"sdb\" SIZE=\"1\"\nname=\"sdc\" type=\"disk\"\n",
                  {}},
        ParseCase{"CarriageReturnAndLastLineWithoutLineFeed",
                  "NAME=\"sda\" TYPE=\"disk\" PKNAME=\"\"\r\nNAME=\"sda1\" TYPE=\"part\"",
                  {{"sda", {{"name", "sda"}, {"type", "disk"}, {"pkname", ""}}},
                   {"sda1", {{"name", "sda1"}, {"type", "part"}}}}},
        ParseCase{"TheFirstPairNamesTheEntryAndLaterValuesWin",
                  "KNAME=\"Vda\" NAME=\"x\" TYPE=\"part\" TYPE=\"disk\"\n"
                  "KNAME=\"vda\" NAME=\"y\" TYPE=\"disk\"\n",
                  {{"vda", {{"kname", "vda"}, {"name", "y"}, {"type", "disk"}}}}},
        ParseCase{
            "AValueEndsAtTheFirstQuote",
            R"(NAME="sda" MOUNTPOINT="/mnt/a b" TYPE="disk" LABEL="x"y" Z)",
            {{"sda",
              {{"name", "sda"}, {"mountpoint", "/mnt/a b"}, {"type", "disk"}, {"label", "x"}}}}},
        ParseCase{"ALineOf64KiBIsRead",
                  LongLine(detail::kMaxLsblkLine) + "\n" + kNvmeDisk + "\n",
                  {{"sdz",
                    {{"name", "sdz"},
                     {"type", "disk"},
                     {"mountpoint", std::string(detail::kMaxLsblkLine - 36, 'x')}}},
                   {"nvme0n1", kNvmeDiskColumns}}},
        ParseCase{"ALongerLineEndsTheReading",
                  std::string(kNvmeDisk) + "\n" + LongLine(detail::kMaxLsblkLine + 1) + "\n" +
                      kNvmePart + "\n",
                  {{"nvme0n1", kNvmeDiskColumns}}}),
    testing::CaseName());

TEST(CheckDiskExists, MatchesNamesByTheirBeginning) {
  testing::FakeRunner host;
  host.On(kLsblk, testing::Output(std::string(kNvmePart) + "\n"));
  for (const char* present : {"nvme0n1", "nvme0", "nvme0n1p1", ""}) {
    EXPECT_TRUE(checkDiskExists(present)) << present;
  }
  for (const char* absent : {"sda", "NVME0n1", "nvme0n1p12"}) {
    EXPECT_FALSE(checkDiskExists(absent)) << absent;
  }
  // lsblk is started directly, once per test, never through a shell or sudo.
  const auto calls = host.Calls();
  ASSERT_EQ(calls.size(), 7u);
  for (const auto& call : calls) {
    EXPECT_FALSE(call.shell);
    EXPECT_EQ(call.command, kLsblk);
  }
}

TEST(CheckDiskExists, AFailingLsblkFindsNothingAndIsLoggedEachTime) {
  testing::FakeRunner host;
  testing::LogCapture log;
  host.On(kLsblk, testing::Exit(1, std::string(kNvmeDisk) + "\n"));
  EXPECT_FALSE(checkDiskExists("nvme0n1"));
  EXPECT_FALSE(checkDiskExists(""));
  EXPECT_THAT(log.Lines(), ElementsAre("lsblk - error", "lsblk - error"));

  host.On(kLsblk, testing::StartFailure("exec: \"lsblk\": executable file not found in $PATH"));
  auto listed = lsblk();
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error().kind, base::FailureKind::NotStarted);
}

}  // namespace
}  // namespace trellick::storage
