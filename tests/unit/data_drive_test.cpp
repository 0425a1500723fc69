/*
 * Tests the data-drive logic against a FakeRunner and a LogCapture. The FakeRunner answers shell
 * commands with set outputs and exit statuses, and the LogCapture collects log lines, so each test
 * checks the result, the exact commands run and the exact lines logged. getDataStorageData reads
 * the component's JSON and asks lsblk which listed device is present. checkIfMounted reads df
 * through grep, and formatIfNeeded reads the device's lsblk -f line and a DeviceProbe before
 * deciding whether to run umount and mkfs. mountDrive runs the mount steps and rewrites an fstab
 * file, and fixture files under the source tree supply lsblk -f output and fstab contents.
 */
#include "storage/data_drive.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "captured_lines.h"
#include "fake_runner.h"
#include "named_cases.h"
#include "scoped_work_dir.h"

namespace trellick::storage {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Registered and counted by its exact text, so the command getDataStorageData builds must match it
// character for character.
const char* const kLsblk = "lsblk -P -b -o NAME,KNAME,SIZE,TYPE,MOUNTPOINT,PKNAME";
// Three devices as lsblk -P pairs: the disk nvme0n1, the disk mmcblk0 and its partition mmcblk0p1,
// whose PKNAME names that disk. sda and sdb never appear, which is what makes them absent in the
// cases below.
const char* const kListing =
    "NAME=\"nvme0n1\" KNAME=\"nvme0n1\" SIZE=\"256060514304\" TYPE=\"disk\" MOUNTPOINT=\"\" "
    "PKNAME=\"\"\n"
    "NAME=\"mmcblk0\" KNAME=\"mmcblk0\" SIZE=\"15634268160\" TYPE=\"disk\" MOUNTPOINT=\"\" "
    "PKNAME=\"\"\n"
    "NAME=\"mmcblk0p1\" KNAME=\"mmcblk0p1\" SIZE=\"15634268160\" TYPE=\"part\" MOUNTPOINT=\"/\" "
    "PKNAME=\"mmcblk0\"\n";

// ---- Where the drive is and where it goes ----

struct StorageCase {
  const char* name;
  const char* component;  // JSON, or nullptr for no component
  DataStorage want;
  // Log lines expected in order; empty when the case must log nothing at all.
  std::vector<std::string> log;
  // How many times lsblk must run: once per device name asked about, stopping at the first present
  // one. It is zero when the component is rejected, or yields no candidates, before any device is
  // asked.
  std::size_t lsblkRuns;
  friend void PrintTo(const StorageCase& c, std::ostream* os) { *os << c.name; }
};

class GetDataStorageDataTest : public ::testing::TestWithParam<StorageCase> {};

TEST_P(GetDataStorageDataTest, GivesTheFirstPresentDeviceAndItsPlace) {
  const StorageCase& c = GetParam();
  testing::FakeRunner host;
  testing::LogCapture log;
  host.On(kLsblk, testing::Output(kListing));
  std::optional<Component> component;
  // Left empty when the case has no JSON, which must give an empty DataStorage without running
  // lsblk.
  if (c.component) component = base::json::Value::parse(c.component);

  EXPECT_EQ(getDataStorageData(component), c.want);
  EXPECT_EQ(log.Lines(), c.log);
  EXPECT_EQ(host.Count(kLsblk), c.lsblkRuns);
}

// The defaults: a present device whose mount point and file system are missing or unusable gets
// /mnt/data and ext4.
const DataStorage kNvme{"nvme0n1", "/mnt/data", "ext4"};
// Returned whenever no drive is chosen: no component, no present device, no device list, or a
// rejected mount point or file-system type.
const DataStorage kNone{};

// Traces: in TheFirstPresentDeviceWins, sda is asked first and is absent from kListing (run 1),
// then nvme0n1 is present (run 2), so mmcblk0 is never asked. An absent point or file system logs
// a "not found" line and falls back to the default, while an empty point or a non-text file system
// falls back silently. A point that trims to nothing, such as "///", also takes the default. A
// non-list devices value still logs the missing point and file system but runs no lsblk.
INSTANTIATE_TEST_SUITE_P(
    Cases, GetDataStorageDataTest,
    ::testing::Values(
        StorageCase{"NoComponent", nullptr, kNone, {}, 0},
        StorageCase{"AllKeysGiven",
                    R"({"data_storage_point": "/media/rec", "data_storage_file_system": "xfs",
                        "data_storage_devices": ["nvme0n1"]})",
                    {"nvme0n1", "/media/rec", "xfs"},
                    {},
                    1},
        StorageCase{"AbsentPointAndFileSystemAreLoggedAndDefaulted",
                    R"({"data_storage_devices": ["nvme0n1"]})",
                    kNvme,
                    {"data_storage_point not found", "file_system not found"},
                    1},
        StorageCase{"EmptyOrOtherKindsDefaultSilently",
                    R"({"data_storage_point": "", "data_storage_file_system": 4,
                        "data_storage_devices": ["nvme0n1"]})",
                    kNvme,
                    {},
                    1},
        StorageCase{"TrailingSlashesAndBackslashesTrimmed",
                    R"({"data_storage_point": "/mnt/ssd\\/", "data_storage_file_system": "ext4",
                        "data_storage_devices": ["nvme0n1"]})",
                    {"nvme0n1", "/mnt/ssd", "ext4"},
                    {},
                    1},
        StorageCase{"APointOfSlashesOnlyIsTheDefault",
                    R"({"data_storage_point": "///", "data_storage_file_system": "ext4",
                        "data_storage_devices": ["nvme0n1"]})",
                    kNvme,
                    {},
                    1},
        StorageCase{"TheFirstPresentDeviceWins",
                    R"({"data_storage_point": "/mnt/data", "data_storage_file_system": "ext4",
                        "data_storage_devices": ["sda", "nvme0n1", "mmcblk0"]})",
                    kNvme,
                    {},
                    2},
        StorageCase{"APartitionMakesItsDiskPresent",
                    R"({"data_storage_point": "/mnt/data", "data_storage_file_system": "ext4",
                        "data_storage_devices": ["mmcblk0p1"]})",
                    {"mmcblk0p1", "/mnt/data", "ext4"},
                    {},
                    1},
        StorageCase{"NoneIsPresent",
                    R"({"data_storage_point": "/mnt/data", "data_storage_file_system": "ext4",
                        "data_storage_devices": ["sda", "sdb"]})",
                    kNone,
                    {},
                    2},
        StorageCase{"AbsentDevicesMeanNoDrive",
                    R"({"data_storage_point": "/mnt/data", "data_storage_file_system": "ext4"})",
                    kNone,
                    {"data_storage_devices not found"},
                    0},
        StorageCase{"DevicesThatAreNoListMeanNoDrive",
                    R"({"data_storage_devices": "nvme0n1"})",
                    kNone,
                    {"data_storage_point not found", "file_system not found"},
                    0},
        StorageCase{"ElementsThatAreNoTextAreSkipped",
                    R"({"data_storage_point": "/mnt/data", "data_storage_file_system": "ext4",
                        "data_storage_devices": [7, null, ["sda"], "nvme0n1"]})",
                    kNvme,
                    {},
                    1},
        StorageCase{"DeviceNamesThatAreNoPlainNamesAreSkippedUnasked",
                    R"({"data_storage_point": "/mnt/data", "data_storage_file_system": "ext4",
                        "data_storage_devices": ["nvme0n1; reboot", "", "/dev/nvme0n1",
                                                 "nvme0n1'", "nvme0n1"]})",
                    kNvme,
                    {R"(data_storage_devices: skipping "nvme0n1; reboot", not a plain device name)",
                     R"(data_storage_devices: skipping "", not a plain device name)",
                     R"(data_storage_devices: skipping "/dev/nvme0n1", not a plain device name)",
                     R"(data_storage_devices: skipping "nvme0n1'", not a plain device name)"},
                    1},
        StorageCase{
            "AMountPointThatIsNoPlainPathLeavesTheDriveAlone",
            R"j({"data_storage_point": "/mnt/$(reboot)", "data_storage_file_system": "ext4",
                        "data_storage_devices": ["nvme0n1"]})j",
            kNone,
            {R"j(data_storage_point "/mnt/$(reboot)" is not a plain absolute path: the drive is left alone)j"},
            0},
        StorageCase{
            "AFileSystemThatIsNoPlainTypeLeavesTheDriveAlone",
            R"({"data_storage_point": "/mnt/data", "data_storage_file_system": "ext4 /dev/sda",
                        "data_storage_devices": ["nvme0n1"]})",
            kNone,
            {R"(data_storage_file_system "ext4 /dev/sda" is not a plain file-system type: the drive is left alone)"},
            0}),
    testing::CaseName());

// Every accepted path is absolute with non-empty ordinary segments. Each rejected one breaks a
// rule: empty, the root alone, relative, a doubled slash, a . or .. segment, or a character such
// as a blank, quote, semicolon, backslash or line feed.
TEST(IsPlainMountPoint, AcceptsOrdinaryAbsolutePathsOnly) {
  for (const char* good : {"/mnt/data", "/mnt/data2", "/media/rec-1/a_b.c", "/d"}) {
    EXPECT_TRUE(detail::isPlainMountPoint(good)) << good;
  }
  for (const char* bad :
       {"", "/", "mnt/data", "/mnt//data", "/mnt/../etc", "/mnt/.", "/..", "/mnt/my data",
        "/mnt/'x'", "/mnt/a;b", "/mnt/a\\b", "/mnt/\xc3\xa9", "/mnt/a\nb"}) {
    EXPECT_FALSE(detail::isPlainMountPoint(bad)) << bad;
  }
}

// ---- The mounted test ----

TEST(CheckIfMounted, CountsALineOfMoreThanFourFieldsAsMounted) {
  testing::FakeRunner host;
  testing::LogCapture log;
  // The exact pipeline checkIfMounted must run through the shell. The pipeline's exit status is
  // grep's, so no matching line shows up as an exit of 1 rather than as empty output.
  const std::string df = R"(df | grep "/dev/nvme0n1")";

  // Six whitespace-separated fields, more than four, so the device counts as mounted and nothing
  // is logged.
  host.On(df, testing::Output("/dev/nvme0n1p1  250G  1.2G  249G   1% /mnt/data\n"));
  MountedState state = checkIfMounted("nvme0n1");
  EXPECT_TRUE(state.mounted);
  EXPECT_FALSE(state.err);
  EXPECT_THAT(log.Lines(), IsEmpty());

  // Three fields and then an empty line: neither line has more than four fields, so the result is
  // not mounted, with no error and one logged line.
  host.On(df, testing::Output("/dev/nvme0n1 250G 1G\n\n"));
  state = checkIfMounted("nvme0n1");
  EXPECT_FALSE(state.mounted);
  EXPECT_FALSE(state.err);
  EXPECT_THAT(log.Lines(), ElementsAre("checkIfMounted: not mounted"));

  // grep finding no line fails the test itself.
  host.On(df, testing::Exit(1));
  state = checkIfMounted("nvme0n1");
  EXPECT_FALSE(state.mounted);
  ASSERT_TRUE(state.err);
  EXPECT_EQ(state.err->text, "exit status 1");
  // The capture keeps every earlier line, so the failure's line follows the one logged by the
  // previous call.
  EXPECT_THAT(log.Lines(), ElementsAre("checkIfMounted: not mounted", "check if mounted failed"));
  // An exit status, even a failing one, still counts as an answer; this is what sets the case
  // apart from the timeout below.
  EXPECT_TRUE(state.answered);

  // A df that never finishes answers nothing (the caller tells it).
  host.On(df, testing::TimedOut());
  state = checkIfMounted("nvme0n1");
  EXPECT_FALSE(state.answered);
  ASSERT_TRUE(state.err);
  EXPECT_EQ(state.err->kind, base::FailureKind::Timeout);
  // A timeout adds no log line, so the count stays at the two from before.
  EXPECT_EQ(log.Lines().size(), 2u);

  // Run through bash, without the runners' log lines.
  for (const auto& call : host.Calls()) {
    EXPECT_TRUE(call.shell);
    EXPECT_EQ(call.command, df);
  }
}

// ---- Formatting ----

std::string Fixture(const std::string& name) {
  std::ifstream in(std::string(TRELLICK_SOURCE_DIR) + "/tests/unit/fixtures/storage/" + name,
                   std::ios::binary);
  EXPECT_TRUE(in) << name;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The leading space and the blank after the name are part of the matched text. The blank keeps
// grep from matching names that only begin with nvme0n1, though it can still match other fields of
// other lines.
const char* const kLsblkF = " lsblk -f | grep 'nvme0n1 '";
const char* const kUmount = "sudo umount /dev/nvme0n1";
const char* const kMkfs = "sudo mkfs -t ext4 /dev/nvme0n1";

// A probe that answers `result` and records which devices it was asked about.
struct FakeProbe {
  ProbeResult result;
  std::vector<std::string> asked;
  // The returned probe captures this, so the FakeProbe must outlive every call of it; each test
  // keeps it on the stack until it ends.
  DeviceProbe probe() {
    return [this](const std::string& path) {
      asked.push_back(path);
      return result;
    };
  }
};

// A Signature result naming a file-system type, a partition-table type, or both; Holds("", "gpt")
// is a bare partition table.
ProbeResult Holds(std::string type, std::string ptType = {}) {
  return {ProbeResult::Kind::Signature, std::move(type), std::move(ptType), {}};
}
const ProbeResult kBlank{ProbeResult::Kind::Blank, {}, {}, {}};

struct FormatCase {
  const char* name;
  testing::Outcome lsblkF;
  ProbeResult probe;
  // Whether formatIfNeeded must have asked the probe about /dev/nvme0n1. It does not when lsblk
  // already shows the configured type or when grep finds no line.
  bool probed;
  std::optional<bool> formatted;  // nothing: a failure
  // Every command run, in order, compared as a whole list.
  std::vector<std::string> commands;
  std::vector<std::string> log;
  // Exit status given to mkfs; 1 turns the format into a failure after "format disk" was logged.
  int mkfsExit = 0;
  friend void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }
};

class FormatIfNeededTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FormatIfNeededTest, FormatsOnlyWhatHoldsNoData) {
  const FormatCase& c = GetParam();
  testing::FakeRunner host;
  testing::LogCapture log;
  FakeProbe probe{c.probe, {}};
  host.On(kLsblkF, c.lsblkF);
  // Registered in every case; the commands check shows whether mkfs actually ran.
  host.On(kMkfs, testing::Exit(c.mkfsExit));

  auto formatted = formatIfNeeded("nvme0n1", "ext4", probe.probe());

  if (c.formatted) {
    ASSERT_TRUE(formatted.ok()) << formatted.error().text;
    EXPECT_EQ(*formatted, *c.formatted);
  } else {
    EXPECT_FALSE(formatted.ok());
  }
  EXPECT_EQ(host.Commands(), c.commands);
  EXPECT_EQ(log.Lines(), c.log);
  // The probe is asked about the /dev path once, and only when lsblk's line does not show the
  // configured type.
  EXPECT_EQ(probe.asked,
            c.probed ? std::vector<std::string>{"/dev/nvme0n1"} : std::vector<std::string>{});
  for (const auto& call : host.Calls()) EXPECT_TRUE(call.shell) << call.command;
}

// lsblk -f lines for the device with no type column, with ext4 (the configured type) and with xfs.
const std::string kBlankLine = "nvme0n1                                             \n";
const std::string kExt4Line =
    "nvme0n1 ext4   1.0         4f2e61a8-8d1c-4b7e-9b1e-2c0f5e7d9a11                \n";
const std::string kXfsLine =
    "nvme0n1 xfs          5f2e61a8-8d1c-4b7e-9b1e-2c0f5e7d9a11                \n";

// Traces: an ext4 line ends the check with false and no probe. A blank line leads to the probe,
// and a blank probe gives umount, then mkfs, then true. A probe of ext4 that lsblk does not show
// means mounting as is (false). An xfs or gpt table hidden from lsblk is refused as a failure with
// nothing run. xfs that both lsblk and the probe show is formatted over.
INSTANTIATE_TEST_SUITE_P(
    Cases, FormatIfNeededTest,
    ::testing::Values(
        FormatCase{
            "LsblkShowsTheType", testing::Output(kExt4Line), kBlank, false, false, {kLsblkF}, {}},
        FormatCase{"NoLineForTheDevice",
                   testing::Exit(1),
                   kBlank,
                   false,
                   std::nullopt,
                   {kLsblkF},
                   {"check disk format failed"}},
        FormatCase{"ABlankDriveIsFormatted",
                   testing::Output(kBlankLine),
                   kBlank,
                   true,
                   true,
                   {kLsblkF, kUmount, kMkfs},
                   {"format disk"}},
        FormatCase{"MkfsFails",
                   testing::Output(kBlankLine),
                   kBlank,
                   true,
                   std::nullopt,
                   {kLsblkF, kUmount, kMkfs},
                   {"format disk", "format disk failed"},
                   1},
        FormatCase{"TheTypeUdevDidNotRecordIsMountedAsItIs",
                   testing::Output(kBlankLine),
                   Holds("ext4"),
                   true,
                   false,
                   {kLsblkF},
                   {"/dev/nvme0n1 already holds ext4, which lsblk does not show: mounting it as "
                    "it is"}},
        FormatCase{"AnotherTypeUdevDidNotRecordIsKept",
                   testing::Output(kBlankLine),
                   Holds("xfs"),
                   true,
                   std::nullopt,
                   {kLsblkF},
                   {"not formatting /dev/nvme0n1: it holds xfs, which lsblk does not show"}},
        FormatCase{"AnotherTypeBothShowIsFormatted",
                   testing::Output(kXfsLine),
                   Holds("xfs"),
                   true,
                   true,
                   {kLsblkF, kUmount, kMkfs},
                   {"format disk"}},
        FormatCase{"APartitionTableIsKept",
                   testing::Output(kBlankLine),
                   Holds("", "gpt"),
                   true,
                   std::nullopt,
                   {kLsblkF},
                   {"not formatting /dev/nvme0n1: it holds a gpt partition table, which lsblk "
                    "does not show"}}),
    testing::CaseName());

// What grep gives from the fixture's lsblk -f output: the lines that hold `dev` and a blank.
testing::Outcome GrepLsblkF(const std::string& dev) {
  std::istringstream in(Fixture("lsblk-f"));
  std::string lines;
  for (std::string line; std::getline(in, line);) {
    // Matches as grep's pattern 'dev ' does, anywhere in the line, so lines whose labels or mount
    // points hold the name and a blank are kept too.
    if (line.find(dev + " ") != std::string::npos) lines += line + "\n";
  }
  // grep exits 1 when nothing matches, and formatIfNeeded must treat that as a failed check.
  return lines.empty() ? testing::Exit(1) : testing::Output(lines);
}

struct OwnLineCase {
  const char* name;
  const char* dev;
  const char* fileSystem;
  ProbeResult probe;
  std::optional<bool> formatted;  // nothing: a failure
  std::vector<std::string> log;
  friend void PrintTo(const OwnLineCase& c, std::ostream* os) { *os << c.name; }
};

class FormatIfNeededOwnLineTest : public ::testing::TestWithParam<OwnLineCase> {};

// grep finds the device's name followed by a blank in other devices' lines too (a label, a mount
// point): only the line whose name field is the device speaks for it.
TEST_P(FormatIfNeededOwnLineTest, ReadsOnlyTheDevicesOwnLine) {
  const OwnLineCase& c = GetParam();
  testing::FakeRunner host;
  testing::LogCapture log;
  FakeProbe probe{c.probe, {}};
  // Built the same way as kLsblkF, with the case's device in place of nvme0n1, so the runner
  // answers only the command for that device.
  host.On(std::string(" lsblk -f | grep '") + c.dev + " '", GrepLsblkF(c.dev));

  auto formatted = formatIfNeeded(c.dev, c.fileSystem, probe.probe());

  if (c.formatted) {
    ASSERT_TRUE(formatted.ok()) << formatted.error().text;
    EXPECT_EQ(*formatted, *c.formatted);
  } else {
    EXPECT_FALSE(formatted.ok());
  }
  EXPECT_EQ(log.Lines(), c.log);
}

// mmcblk0p2's own line names vfat, the configured type, so false comes back without any log line.
// copy has no line named for it, whatever grep returns, so it fails just as grep finding nothing
// does.
INSTANTIATE_TEST_SUITE_P(
    Cases, FormatIfNeededOwnLineTest,
    ::testing::Values(
        // sde's label and sdf's mount point hold "sdd ": neither's type is sdd's.
        OwnLineCase{"AnotherDevicesTypeIsNotTheDrivesType",
                    "sdd",
                    "btrfs",
                    Holds("xfs"),
                    std::nullopt,
                    {"not formatting /dev/sdd: it holds xfs, which lsblk does not show"}},
        OwnLineCase{"AnotherDevicesTypeDoesNotHideABlankDrive",
                    "sdg",
                    "ext4",
                    kBlank,
                    true,
                    {"format disk"}},
        OwnLineCase{
            "APartitionIsFoundUnderItsDisk", "nvme0n1p1", "ext4", kBlank, true, {"format disk"}},
        OwnLineCase{"APartitionsOwnLineNamesTheType", "mmcblk0p2", "vfat", kBlank, false, {}},
        OwnLineCase{
            "NoLineOfItsOwn", "copy", "ext4", kBlank, std::nullopt, {"check disk format failed"}}),
    testing::CaseName());

// The name field follows any tree-drawing prefix and ends at the first blank or at the line's end.
// It must equal the device in full, so dm does not match dm-0, and a later field such as label
// never counts. The first such line is returned with its prefix and without its line feed.
TEST(DeviceLine, IsTheLineNamedForTheDeviceUnderAnyTree) {
  const std::string out =
      "sda\n\u251c\u2500sda1 ext4\n\u2502 \u2514\u2500md0 xfs\n`-loop0p1 ext4\n  `-dm-0\n"
      "sdb xfs sda label\n";
  EXPECT_EQ(detail::deviceLine(out, "sda"), "sda");
  EXPECT_EQ(detail::deviceLine(out, "sda1"), "\u251c\u2500sda1 ext4");
  EXPECT_EQ(detail::deviceLine(out, "md0"), "\u2502 \u2514\u2500md0 xfs");
  EXPECT_EQ(detail::deviceLine(out, "loop0p1"), "`-loop0p1 ext4");
  EXPECT_EQ(detail::deviceLine(out, "label"), std::nullopt);
  EXPECT_EQ(detail::deviceLine(out, "dm"), std::nullopt);
}

// ---- Mounting ----

const char* const kDriveLine =
    "/dev/nvme0n1    /mnt/data        auto       defaults,nofail         0 0\n";

TEST(MountDrive, RunsTheStepsInOrderAndRecordsTheMount) {
  testing::ScopedWorkDir dir;
  testing::FakeRunner host;
  testing::LogCapture log;
  // One entry is for nvme0n1's partition and one for nvme0n1 itself; only the second names the
  // drive, so only it is removed and logged.
  dir.Write("fstab", "/dev/nvme0n1p1 /mnt/old ext4 defaults 0 2\n/dev/nvme0n1 /mnt/old xfs 0 0\n");
  // Only the fstab step counts: the others may fail.
  host.On("sudo umount /dev/nvme0n1", testing::Exit(32));
  host.On("sudo mkdir /mnt/data", testing::Exit(1));
  host.On("sudo systemctl restart kesto_web", testing::Exit(5));

  // No error despite three failing commands, because the fstab rewrite succeeds.
  EXPECT_FALSE(mountDrive("nvme0n1", "/mnt/data", "fstab"));

  // umount, mkdir and mount come first, then three service restarts; each restart is also logged
  // as its command text, while the fstab edit runs no command.
  EXPECT_THAT(host.Commands(),
              ElementsAre("sudo umount /dev/nvme0n1", "sudo mkdir /mnt/data",
                          "sudo mount /dev/nvme0n1 /mnt/data", "sudo systemctl restart mendo_web",
                          "sudo systemctl restart kesto_web", "sudo systemctl restart kesto-web"));
  EXPECT_THAT(log.Lines(),
              ElementsAre("removing from fstab: /dev/nvme0n1 /mnt/old xfs 0 0",
                          "sudo systemctl restart mendo_web", "sudo systemctl restart kesto_web",
                          "sudo systemctl restart kesto-web"));
  // The kept entry stays as it was, and the drive's line is appended last.
  EXPECT_EQ(dir.Read("fstab"),
            std::string("/dev/nvme0n1p1 /mnt/old ext4 defaults 0 2\n") + kDriveLine);
  for (const auto& call : host.Calls()) EXPECT_TRUE(call.shell) << call.command;
}

struct FstabCase {
  const char* name;
  const char* dev;
  const char* point;
  const char* expected;  // fixture file
  friend void PrintTo(const FstabCase& c, std::ostream* os) { *os << c.name; }
};

class MountDriveFstabTest : public ::testing::TestWithParam<FstabCase> {};

// The old entries of the drive and of its mount point go, and nothing else: not the drives whose
// names begin with the drive's (sda1, sdaa), not the mount points that begin with the drive's
// (/mnt/data2, /mnt/database, /mnt/data/cache) or match it as a pattern would (/mnt/rec-1 for
// /mnt/rec.1). Every line that stays is kept byte for byte; the drive's line comes last.
TEST_P(MountDriveFstabTest, TouchesOnlyTheEntriesOfTheDriveAndItsMountPoint) {
  const FstabCase& c = GetParam();
  testing::ScopedWorkDir dir;
  testing::FakeRunner host;
  testing::LogCapture log;
  dir.Write("fstab", Fixture("fstab"));
  // The mode is set before the call and compared after, so the rewrite must keep the file's
  // permissions.
  const auto mode = std::filesystem::perms(0640);
  std::filesystem::permissions(dir.path() / "fstab", mode);

  EXPECT_FALSE(mountDrive(c.dev, c.point, (dir.path() / "fstab").string()));

  EXPECT_EQ(dir.Read("fstab"), Fixture(c.expected));
  EXPECT_EQ(std::filesystem::status(dir.path() / "fstab").permissions(), mode);
}

INSTANTIATE_TEST_SUITE_P(Cases, MountDriveFstabTest,
                         ::testing::Values(FstabCase{"SdaAtMntData", "sda", "/mnt/data",
                                                     "fstab.sda-at-mnt-data"},
                                           FstabCase{"Nvme0n1AtMntRecDot1", "nvme0n1", "/mnt/rec.1",
                                                     "fstab.nvme0n1-at-mnt-rec.1"}),
                         testing::CaseName());

TEST(MountDrive, RecordsTheDriveInAFileWithoutALastLineFeedOrWithoutAFile) {
  testing::ScopedWorkDir dir;
  testing::FakeRunner host;
  // There is no line feed after the last entry, so one must be added before the drive's line or
  // the two entries would run together.
  dir.Write("fstab", "/dev/root / ext4 defaults 0 1");
  EXPECT_FALSE(mountDrive("nvme0n1", "/mnt/data", "fstab"));
  EXPECT_EQ(dir.Read("fstab"), std::string("/dev/root / ext4 defaults 0 1\n") + kDriveLine);

  // A path that does not exist yet is created holding only the drive's line.
  EXPECT_FALSE(mountDrive("nvme0n1", "/mnt/data", "new-fstab"));
  EXPECT_EQ(dir.Read("new-fstab"), kDriveLine);
  // Mounted again: still one line.
  EXPECT_FALSE(mountDrive("nvme0n1", "/mnt/data", "new-fstab"));
  EXPECT_EQ(dir.Read("new-fstab"), kDriveLine);
}

TEST(MountDrive, AFailedFstabStepIsReported) {
  testing::ScopedWorkDir dir;
  testing::FakeRunner host;
  testing::LogCapture log;
  // The parent directory does not exist, so the write fails; its error is returned, and its text
  // ends the last log line.
  auto err = mountDrive("sda", "/mnt/rec", "no-such-dir/fstab");
  ASSERT_TRUE(err);
  EXPECT_EQ(log.Lines().back(), "Error writing to /etc/fstab, disk sda to /mnt/rec, " + err->text);
}

// Fields are separated by fixed runs of blanks. kDriveLine is this string plus a line feed, and
// the mount tests compare whole files against it byte for byte.
TEST(FstabLine, HasItsExactSpacing) {
  EXPECT_EQ(detail::fstabLine("nvme0n1", "/mnt/data"),
            "/dev/nvme0n1    /mnt/data        auto       defaults,nofail         0 0");
}

}  // namespace
}  // namespace trellick::storage
