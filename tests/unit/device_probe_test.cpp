/*
 * Tests the rule that decides whether a drive may be formatted and the probe that reads a device's
 * signatures. decideFormat takes the device's lsblk -f line, the configured file-system type and a
 * ProbeResult, and returns an action with the line to log. BoundedProbe wraps a DeviceProbe so
 * that a read that blocks cannot hold the caller past its limit. ProbeDevice reads an actual file
 * or device and sorts what it finds into blank, a signature or a failure. Image files written to a
 * scoped work directory give it real bytes to read.
 */
#include "storage/device_probe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "named_cases.h"
#include "scoped_work_dir.h"

namespace trellick::storage {
namespace {

using Kind = ProbeResult::Kind;

struct DecisionCase {
  const char* name;
  const char* lsblkLine;  // the device's lsblk -f line, which never names the configured type
  ProbeResult probe;
  FormatAction want;
  // Expected log text; it is empty for every Format case here.
  const char* logLine;
  friend void PrintTo(const DecisionCase& c, std::ostream* os) { *os << c.name; }
};

class DecideFormatTest : public ::testing::TestWithParam<DecisionCase> {};

TEST_P(DecideFormatTest, FormatsNothingThatLsblkCannotSee) {
  const DecisionCase& c = GetParam();
  // The device sda and the configured type ext4 are the same in every case; only the lsblk line
  // and the probe vary.
  const FormatDecision d = decideFormat("sda", c.lsblkLine, "ext4", c.probe);
  EXPECT_EQ(d.action, c.want);
  EXPECT_EQ(d.logLine, c.logLine);
}

// Traces: a blank probe formats even when lsblk still shows xfs, and ext4, the configured type, is
// mounted as is whatever lsblk shows. Another type is formatted over only when it is a whole word
// of lsblk's line; xfs_old and btrfs do not count. LVM, RAID, ZFS, bcache and drbd members are
// refused even when lsblk shows them, while swap that lsblk shows is formatted over. A bare
// partition table is refused, but one under a file system that both show is formatted. Several
// signatures, an unfinished probe and a failed probe are all refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecideFormatTest,
    ::testing::Values(
        DecisionCase{"BlankDrive", "sda", {Kind::Blank, {}, {}, {}}, FormatAction::Format, ""},
        DecisionCase{"StaleUdevRecordOfABlankDrive",
                     "sda xfs",
                     {Kind::Blank, {}, {}, {}},
                     FormatAction::Format,
                     ""},
        DecisionCase{
            "ConfiguredTypeUdevDidNotRecord",
            "sda",
            {Kind::Signature, "ext4", {}, {}},
            FormatAction::MountAsIs,
            "/dev/sda already holds ext4, which lsblk does not show: mounting it as it is"},
        DecisionCase{
            "ConfiguredTypeWhileUdevRecordedAnother",
            "sda xfs",
            {Kind::Signature, "ext4", {}, {}},
            FormatAction::MountAsIs,
            "/dev/sda already holds ext4, which lsblk does not show: mounting it as it is"},
        DecisionCase{"AnotherTypeBothShow",
                     "sda   xfs          1f0e-22  \n",
                     {Kind::Signature, "xfs", {}, {}},
                     FormatAction::Format,
                     ""},
        DecisionCase{"AnotherTypeLsblkDoesNotShow",
                     "sda",
                     {Kind::Signature, "xfs", {}, {}},
                     FormatAction::Refuse,
                     "not formatting /dev/sda: it holds xfs, which lsblk does not show"},
        DecisionCase{"AnotherTypeLsblkShowsOnlyAsPartOfAWord",
                     "sda xfs_old",
                     {Kind::Signature, "xfs", {}, {}},
                     FormatAction::Refuse,
                     "not formatting /dev/sda: it holds xfs, which lsblk does not show"},
        DecisionCase{"LsblkShowsADifferentOtherType",
                     "sda btrfs",
                     {Kind::Signature, "xfs", {}, {}},
                     FormatAction::Refuse,
                     "not formatting /dev/sda: it holds xfs, which lsblk does not show"},
        DecisionCase{"SwapLsblkDoesNotShow",
                     "sda",
                     {Kind::Signature, "swap", {}, {}, "other"},
                     FormatAction::Refuse,
                     "not formatting /dev/sda: it holds swap, which lsblk does not show"},
        // Containers of data are never "another file system", whatever lsblk shows.
        DecisionCase{"LvmPhysicalVolume",
                     "sda LVM2_member LVM2 001 Xc3v-1",
                     {Kind::Signature, "LVM2_member", {}, {}},
                     FormatAction::Refuse,
                     "not formatting /dev/sda: it holds LVM2_member, an LVM physical volume whose "
                     "data the appliance cannot see"},
        DecisionCase{"RaidMember",
                     "sda linux_raid_member 1.2 box:0",
                     {Kind::Signature, "linux_raid_member", {}, {}},
                     FormatAction::Refuse,
                     "not formatting /dev/sda: it holds linux_raid_member, a RAID member whose "
                     "data the appliance cannot see"},
        DecisionCase{"FirmwareRaidMember",
                     "sda isw_raid_member",
                     {Kind::Signature, "isw_raid_member", {}, {}},
                     FormatAction::Refuse,
                     "not formatting /dev/sda: it holds isw_raid_member, a RAID member whose data "
                     "the appliance cannot see"},
        DecisionCase{"ZfsPoolMember",
                     "sda zfs_member 5000 tank",
                     {Kind::Signature, "zfs_member", {}, {}},
                     FormatAction::Refuse,
                     "not formatting /dev/sda: it holds zfs_member, a ZFS pool member whose data "
                     "the appliance cannot see"},
        DecisionCase{"BcacheBackingDevice",
                     "sda bcache",
                     {Kind::Signature, "bcache", {}, {}},
                     FormatAction::Refuse,
                     "not formatting /dev/sda: it holds bcache, a bcache device whose data the "
                     "appliance cannot see"},
        DecisionCase{"AnotherMemberOfAStorageSet",
                     "sda drbd",
                     {Kind::Signature, "drbd", {}, {}, "raid"},
                     FormatAction::Refuse,
                     "not formatting /dev/sda: it holds drbd, a member of a storage set whose data "
                     "the appliance cannot see"},
        DecisionCase{"SwapIsAnotherFileSystem",
                     "sda swap 1",
                     {Kind::Signature, "swap", {}, {}, "other"},
                     FormatAction::Format,
                     ""},
        DecisionCase{"PartitionTable",
                     "sda",
                     {Kind::Signature, {}, "gpt", {}},
                     FormatAction::Refuse,
                     "not formatting /dev/sda: it holds a gpt partition table, which lsblk does "
                     "not show"},
        DecisionCase{"PartitionTableUnderAFileSystemBothShow",
                     "sda vfat",
                     {Kind::Signature, "vfat", "dos", {}},
                     FormatAction::Format,
                     ""},
        DecisionCase{"UnnamedSignature",
                     "sda",
                     {Kind::Signature, {}, {}, {}},
                     FormatAction::Refuse,
                     "not formatting /dev/sda: it holds an unnamed signature, which lsblk does "
                     "not show"},
        DecisionCase{"SeveralSignatures",
                     "sda ext4",
                     {Kind::Ambivalent, {}, {}, {}},
                     FormatAction::Refuse,
                     "not formatting /dev/sda: it holds several signatures"},
        DecisionCase{"ProbeUnfinished",
                     "sda",
                     {Kind::Unfinished, {}, {}, "probing it did not finish within 60 s"},
                     FormatAction::Refuse,
                     "not formatting /dev/sda: probing it did not finish within 60 s"},
        DecisionCase{"ProbeFailed",
                     "sda",
                     {Kind::Failed, {}, {}, "open /dev/sda: No such file or directory"},
                     FormatAction::Refuse,
                     "not formatting /dev/sda: probing it failed: open /dev/sda: No such file or "
                     "directory"}),
    testing::CaseName());

// A probe that blocks until the test opens its gate, as a read of a failing drive blocks in the
// kernel. (The wait is capped so that a regression fails instead of hanging.)
class GatedProbe {
 public:
  // Each returned probe shares one State through the captured pointer. A call still blocked after
  // BoundedProbe gave up keeps that State alive even once the GatedProbe is gone, and Open
  // releases every probe made from it.
  DeviceProbe probe(ProbeResult result) {
    return [state = state_, result](const std::string&) {
      std::unique_lock lock(state->m);
      ++state->calls;
      // The call is counted before waiting, so calls() shows a probe has started even while it
      // blocks. The predicate form checks open again after every wakeup.
      state->cv.wait_for(lock, std::chrono::seconds(30), [&] { return state->open; });
      return result;
    };
  }
  // open is set under the lock before notifying, so a probe about to wait either sees it already
  // set or is woken.
  void Open() {
    const std::lock_guard lock(state_->m);
    state_->open = true;
    state_->cv.notify_all();
  }
  int calls() const {
    const std::lock_guard lock(state_->m);
    return state_->calls;
  }

 private:
  struct State {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    int calls = 0;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

TEST(BoundedProbe, GivesUpOnAProbeThatDoesNotFinishAndStartsNoSecond) {
  GatedProbe gate;
  BoundedProbe bounded(gate.probe({Kind::Signature, "ext4", {}, {}}),
                       std::chrono::milliseconds(50));

  // The gate is shut, so the probe blocks until the 50 ms limit passes, and the result is
  // Unfinished with the limit in its message.
  ProbeResult r = bounded("/dev/sda");
  EXPECT_EQ(r.kind, Kind::Unfinished);
  EXPECT_EQ(r.error, "probing it did not finish within 50 ms");
  // The first probe is still blocked, so no second one starts for /dev/sdb; the answer names the
  // path still pending, and calls stays at 1.
  r = bounded("/dev/sdb");
  EXPECT_EQ(r.kind, Kind::Unfinished);
  EXPECT_EQ(r.error, "probing /dev/sda has not finished yet");
  EXPECT_EQ(gate.calls(), 1);

  // A probe that finishes in time gives its result.
  gate.Open();
  // The gate is already open, so this probe returns at once, well inside 60 s.
  BoundedProbe patient(gate.probe({Kind::Signature, "xfs", {}, {}}), std::chrono::seconds(60));
  r = patient("/dev/sdb");
  EXPECT_EQ(r.kind, Kind::Signature);
  EXPECT_EQ(r.type, "xfs");
}

// The first bytes of a LUKS1 header: magic and version, as cryptsetup writes them.
std::string LuksImage() {
  // 1 MiB of zero bytes, so only the header written below can give ProbeDevice a signature.
  std::string image(1 << 20, '\0');
  // The literal contains a zero byte, so its length of 11 is passed, since building from the bare
  // pointer would stop there. Splitting the literal before "aes" keeps those letters from being
  // read as more hex digits of the last escape.
  const std::string header(
      "LUKS\xba\xbe\x00\x01"
      "aes",
      11);
  image.replace(0, header.size(), header);
  return image;
}

TEST(ProbeDevice, AnEncryptedVolumeIsNeverFormatted) {
  testing::ScopedWorkDir dir;
  dir.Write("luks.img", LuksImage());
  // The image file is read through the same path a device would be.
  const ProbeResult luks = ProbeDevice((dir.path() / "luks.img").string());
  ASSERT_EQ(luks.kind, Kind::Signature) << luks.error;
  EXPECT_EQ(luks.type, "crypto_LUKS");

  // Even where lsblk shows the type too, the volume is not "another file system".
  const FormatDecision d =
      decideFormat("sda", "sda crypto_LUKS 1 5c0d9a8b-7e6f-4a3b-8c2d-1e0f9a8b7c6d", "ext4", luks);
  EXPECT_EQ(d.action, FormatAction::Refuse);
  EXPECT_EQ(d.logLine,
            "not formatting /dev/sda: it holds crypto_LUKS, an encrypted volume whose data the "
            "appliance cannot see");
}

TEST(ProbeDevice, TellsBlankFromUnreadable) {
  testing::ScopedWorkDir dir;
  // All zeros means no signature, so the result must be Blank rather than Failed.
  dir.Write("blank.img", std::string(1 << 20, '\0'));
  const ProbeResult blank = ProbeDevice((dir.path() / "blank.img").string());
  EXPECT_EQ(blank.kind, Kind::Blank) << blank.error;

  // A path that cannot be opened gives Failed, with "open", the path and the system's error text.
  const ProbeResult missing = ProbeDevice((dir.path() / "missing.img").string());
  EXPECT_EQ(missing.kind, Kind::Failed);
  EXPECT_EQ(missing.error,
            "open " + (dir.path() / "missing.img").string() + ": No such file or directory");
}

}  // namespace
}  // namespace trellick::storage
