/*
 * Exercises the data-drive mounter through injected hooks and a fake host runner. Each
 * checkAndMount reads productinfo.json for the compute module's drive list and mount point, lists
 * block devices with lsblk, and asks df whether the chosen drive is mounted. Only on the third
 * unmounted finding in a row for the same drive does it act: it formats when lsblk -f and the
 * probe show a blank device, mounts, and writes an fstab line. The hooks give the
 * product-information and fstab paths, the probe, the pause used by Run and, in one test, the
 * probe time limit. Run, the interval fallback, metrics and stopping Mount are covered too.
 */
#include "storage/mounter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "base/agent_metrics.h"
#include "captured_lines.h"
#include "fake_runner.h"
#include "scoped_work_dir.h"
#include "storage/data_drive.h"

namespace trellick::storage {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

const char* const kLsblk = "lsblk -P -b -o NAME,KNAME,SIZE,TYPE,MOUNTPOINT,PKNAME";
// Two whole disks, neither mounted nor a partition; only those named in the product information
// are candidates.
const char* const kListing =
    "NAME=\"nvme0n1\" KNAME=\"nvme0n1\" SIZE=\"256060514304\" TYPE=\"disk\" MOUNTPOINT=\"\" "
    "PKNAME=\"\"\n"
    "NAME=\"sda\" KNAME=\"sda\" SIZE=\"1000204886016\" TYPE=\"disk\" MOUNTPOINT=\"\" PKNAME=\"\"\n";
// What df prints when the drive is mounted at /mnt/data.
const char* const kMounted = "/dev/nvme0n1   245G   61M  233G   1% /mnt/data\n";

class MounterTest : public ::testing::Test {
 protected:
  // By default lsblk -f shows ext4 on both disks, and the product information names nvme0n1 for a
  // jetson_orinnx module.
  MounterTest() {
    host.On(kLsblk, testing::Output(kListing));
    host.On(" lsblk -f | grep 'nvme0n1 '", testing::Output("nvme0n1 ext4 1.0\n"));
    host.On(" lsblk -f | grep 'sda '", testing::Output("sda ext4 1.0\n"));
    WriteProductInfo("jetson_orinnx", R"(["nvme0n1"])");
  }

  void WriteProductInfo(const std::string& type, const std::string& devices) {
    // Only the compute component's type and device list vary between tests; the mount point and
    // file system stay /mnt/data and ext4.
    dir.Write("productinfo.json",
              R"({"part_number": "KV8", "components": [{"name": "carrier", "type": "board"},
                  {"name": "compute", "type": ")" +
                  type + R"(", "data_storage_point": "/mnt/data",
                   "data_storage_file_system": "ext4", "data_storage_devices": )" +
                  devices + "}]}");
  }

  // Whether the next check finds the drive mounted.
  void SetMounted(const std::string& dev, bool mounted) {
    // df exits 1 when grep finds no line, which the mounter reads as unmounted.
    host.On("df | grep \"/dev/" + dev + "\"",
            mounted ? testing::Output(kMounted) : testing::Exit(1));
  }

  bool Acted() const { return log.Contains("must mount drive"); }
  std::size_t Mounts() const {
    return host.Count("sudo mount /dev/nvme0n1 /mnt/data") +
           host.Count("sudo mount /dev/sda /mnt/data");
  }

  testing::ScopedWorkDir dir;
  testing::FakeRunner host;
  testing::LogCapture log;
  // lsblk -f shows the file system in these tests: the device is never probed.
  static ProbeResult NotProbed(const std::string& path) {
    ADD_FAILURE() << "probed " << path;
    return {};
  }
  // The null pause hook means Run is not used with this mounter.
  detail::Mounter mounter{detail::MounterHooks{"productinfo.json", "fstab", NotProbed, nullptr}};
};

TEST_F(MounterTest, ActsAtTheThirdCheckInARowThatFindsTheDriveUnmounted) {
  SetMounted("nvme0n1", false);
  // Two unmounted findings only remember the drive and count; the third acts, mounts once and
  // clears both.
  mounter.checkAndMount();
  mounter.checkAndMount();
  EXPECT_EQ(mounter.lastMountDrive(), "nvme0n1");
  EXPECT_EQ(mounter.lastMountCounter(), 2);
  EXPECT_FALSE(Acted());

  mounter.checkAndMount();
  EXPECT_TRUE(Acted());
  EXPECT_EQ(mounter.lastMountDrive(), "");
  EXPECT_EQ(mounter.lastMountCounter(), 0);
  EXPECT_EQ(Mounts(), 1u);
  EXPECT_EQ(log.Lines().back(), "nvme0n1 mounted to /mnt/data");
  // lsblk -f shows ext4: nothing is formatted.
  EXPECT_EQ(host.Count("sudo mkfs -t ext4 /dev/nvme0n1"), 0u);

  // Still unmounted: the count starts again.
  mounter.checkAndMount();
  EXPECT_EQ(mounter.lastMountCounter(), 1);
  EXPECT_EQ(Mounts(), 1u);
}

// A mounted finding clears the drive and count, so two more unmounted checks are not enough; lsblk
// -f is asked only once the mounter acts.
TEST_F(MounterTest, ADriveFoundMountedIsNeverTouchedAndRestartsTheCount) {
  SetMounted("nvme0n1", false);
  mounter.checkAndMount();
  mounter.checkAndMount();
  SetMounted("nvme0n1", true);
  mounter.checkAndMount();
  EXPECT_EQ(mounter.lastMountDrive(), "");
  EXPECT_EQ(mounter.lastMountCounter(), 0);

  SetMounted("nvme0n1", false);
  mounter.checkAndMount();
  EXPECT_EQ(mounter.lastMountCounter(), 1);
  mounter.checkAndMount();
  EXPECT_FALSE(Acted());
  EXPECT_EQ(Mounts(), 0u);
  EXPECT_THAT(host.Commands(), Not(Contains(" lsblk -f | grep 'nvme0n1 '")));
}

// A different preferred drive starts a count of its own at 1 instead of carrying nvme0n1's 2, so
// sda is mounted at its own third check and nvme0n1 never is.
TEST_F(MounterTest, AnotherDriveRestartsTheCount) {
  SetMounted("nvme0n1", false);
  SetMounted("sda", false);
  mounter.checkAndMount();
  mounter.checkAndMount();
  // The product information now prefers a drive that was not there before.
  WriteProductInfo("jetson_orinnx", R"(["sda", "nvme0n1"])");
  mounter.checkAndMount();
  EXPECT_EQ(mounter.lastMountDrive(), "sda");
  EXPECT_EQ(mounter.lastMountCounter(), 1);
  mounter.checkAndMount();
  EXPECT_FALSE(Acted());
  mounter.checkAndMount();
  EXPECT_TRUE(Acted());
  EXPECT_EQ(host.Count("sudo mount /dev/sda /mnt/data"), 1u);
  EXPECT_EQ(host.Count("sudo mount /dev/nvme0n1 /mnt/data"), 0u);
}

TEST_F(MounterTest, NoDriveOrNoProductInformationLeavesTheCountAsItIs) {
  SetMounted("nvme0n1", false);
  mounter.checkAndMount();
  mounter.checkAndMount();

  std::filesystem::remove(dir.path() / "productinfo.json");
  mounter.checkAndMount();
  WriteProductInfo("jetson_orinnx", R"(["sdc"])");
  mounter.checkAndMount();
  WriteProductInfo("carrier_board", R"(["nvme0n1"])");
  mounter.checkAndMount();
  // Each unmounted finding logs check if mounted failed. A missing file, a device the host does
  // not list and a carrier_board module type each log their line and leave the count, so nvme0n1
  // stays at 2 and the next usable check is the third.
  EXPECT_THAT(log.Lines(),
              ElementsAre("check if mounted failed", "check if mounted failed",
                          "failed to read productinfo.json", "disks not found", "disks not found"));
  EXPECT_EQ(mounter.lastMountDrive(), "nvme0n1");
  EXPECT_EQ(mounter.lastMountCounter(), 2);

  // The compute module of a Nano is looked up first.
  WriteProductInfo("jetson_nano", R"(["nvme0n1"])");
  mounter.checkAndMount();
  EXPECT_TRUE(Acted());
}

// df hangs on a stale network mount until the runner's time-out kills it: such a check says
// nothing about the drive. Counting it as "not mounted" would unmount and remount the live drive
// and restart the web services every three checks.
TEST_F(MounterTest, ACheckThatCouldNotBeMadeCountsNeitherWayAndIsLoggedOnce) {
  const std::string df = "df | grep \"/dev/nvme0n1\"";
  SetMounted("nvme0n1", false);
  mounter.checkAndMount();
  host.On(df, testing::TimedOut());
  // Five timed-out checks leave the count at 1 and add only one log line between them.
  for (int i = 0; i < 5; ++i) mounter.checkAndMount();
  EXPECT_FALSE(Acted());
  EXPECT_EQ(Mounts(), 0u);
  EXPECT_EQ(mounter.lastMountDrive(), "nvme0n1");
  EXPECT_EQ(mounter.lastMountCounter(), 1);
  const std::string unknown =
      "check if mounted: df did not answer (timed out after 60 s): /dev/nvme0n1 counts neither as "
      "mounted nor as unmounted";
  EXPECT_THAT(log.Lines(), ElementsAre("check if mounted failed", unknown));

  // Once df answers, the count goes on; a later hang is told again.
  SetMounted("nvme0n1", false);
  // The answer after a hang takes the count from 1 to 2; the hang that follows is logged again,
  // and the next unmounted finding is the third.
  mounter.checkAndMount();
  EXPECT_EQ(mounter.lastMountCounter(), 2);
  host.On(df, testing::TimedOut());
  mounter.checkAndMount();
  SetMounted("nvme0n1", false);
  mounter.checkAndMount();
  EXPECT_TRUE(Acted());
  const auto lines = log.Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), unknown), 2);
}

// A failing drive's reads can block in the kernel for good: a probe that does not finish in time
// means "do not format", and the checks go on.
TEST_F(MounterTest, AProbeThatDoesNotFinishNeverLeadsToAFormat) {
  SetMounted("nvme0n1", false);
  host.On(" lsblk -f | grep 'nvme0n1 '", testing::Output("nvme0n1\n"));
  // The probe blocks until the gate opens, and the mounter gives it 50 ms, so the acting check
  // refuses to format; a later acting check finds the first probe still running.
  auto gate = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
  bool open = false;
  detail::Mounter stuck(
      detail::MounterHooks{"productinfo.json", "fstab",
                           [gate, &open](const std::string&) {
                             std::unique_lock lock(gate->first);
                             // Capped, so that a regression fails, not hangs.
                             gate->second.wait_for(lock, 30s, [&] { return open; });
                             return ProbeResult{ProbeResult::Kind::Blank, {}, {}, {}};
                           },
                           nullptr, 50ms});
  for (int i = 0; i < 6; ++i) stuck.checkAndMount();

  EXPECT_EQ(host.Count("sudo mkfs -t ext4 /dev/nvme0n1"), 0u);
  EXPECT_EQ(Mounts(), 0u);
  EXPECT_THAT(log.Lines(),
              Contains("not formatting /dev/nvme0n1: probing it did not finish within 50 ms"));
  EXPECT_THAT(log.Lines(), Contains("not formatting /dev/nvme0n1: probing /dev/nvme0n1 has not "
                                    "finished yet"));
  {
    // Opening the gate lets the blocked probe return instead of waiting out its 30 s cap.
    const std::lock_guard lock(gate->first);
    open = true;
  }
  gate->second.notify_all();
}

TEST_F(MounterTest, AFailedFormatMountsNothingAndNeedsThreeChecksMore) {
  SetMounted("nvme0n1", false);
  host.On(" lsblk -f | grep 'nvme0n1 '", testing::Output("nvme0n1\n"));
  host.On("sudo mkfs -t ext4 /dev/nvme0n1", testing::Exit(1));
  detail::Mounter blank(
      detail::MounterHooks{"productinfo.json", "fstab",
                           [](const std::string&) {
                             return ProbeResult{ProbeResult::Kind::Blank, {}, {}, {}};
                           },
                           nullptr});
  // The third check formats and fails, mounting nothing; the count starts over, so checks four and
  // five do nothing and the sixth formats again.
  for (int i = 0; i < 5; ++i) blank.checkAndMount();
  EXPECT_EQ(host.Count("sudo mkfs -t ext4 /dev/nvme0n1"), 1u);
  EXPECT_EQ(Mounts(), 0u);
  EXPECT_TRUE(log.Contains("format disk failed"));
  blank.checkAndMount();
  EXPECT_EQ(host.Count("sudo mkfs -t ext4 /dev/nvme0n1"), 2u);
}

TEST_F(MounterTest, MetricsTellWhetherTheDriveIsMountedAndCountEveryStep) {
  auto& m = base::metrics::Agent();
  const auto count = [](const base::metrics::Family& f, base::metrics::Labels labels = {}) {
    return f.Value(labels).value_or(0);
  };
  // Agent() is shared by the whole process, so each count is read first and compared as a
  // difference.
  const double checks = count(m.dataDriveChecks);
  const double mounts = count(m.dataDriveMounts, {"ok"});
  const double unrecorded = count(m.dataDriveMounts, {"failed"});
  const double formats = count(m.dataDriveFormats, {"ok"});
  const double failedFormats = count(m.dataDriveFormats, {"failed"});
  const double refusals = count(m.dataDriveFormatRefusals);

  SetMounted("nvme0n1", true);
  mounter.checkAndMount();
  EXPECT_EQ(m.dataDriveMounted.Value(), 1);

  // Found unmounted three times: mounted, though its fstab entry could not be written (a directory
  // stands where the file should be); three more times: mounted and recorded.
  SetMounted("nvme0n1", false);
  std::filesystem::create_directory(dir.path() / "fstab");
  // That mount counts under failed; the next one, with the directory gone, counts under ok and
  // writes one fstab line.
  for (int i = 0; i < 3; ++i) mounter.checkAndMount();
  std::filesystem::remove(dir.path() / "fstab");
  for (int i = 0; i < 3; ++i) mounter.checkAndMount();
  EXPECT_EQ(dir.Read("fstab"), detail::fstabLine("nvme0n1", "/mnt/data") + "\n");
  // The gauge follows the last df answer, which still says unmounted after the mount.
  EXPECT_EQ(m.dataDriveMounted.Value(), 0);
  EXPECT_EQ(count(m.dataDriveMounts, {"failed"}), unrecorded + 1);
  EXPECT_EQ(count(m.dataDriveMounts, {"ok"}), mounts + 1);

  // A blank drive is formatted (mkfs failing the first time); one holding a partition table never.
  host.On(" lsblk -f | grep 'nvme0n1 '", testing::Output("nvme0n1\n"));
  // mkfs fails at the third check and succeeds at the sixth, one count each; a gpt signature gets
  // one refusal in three checks.
  host.OnSequence("sudo mkfs -t ext4 /dev/nvme0n1", {testing::Exit(1), testing::Output("")});
  detail::Mounter blank(
      detail::MounterHooks{"productinfo.json", "fstab",
                           [](const std::string&) {
                             return ProbeResult{ProbeResult::Kind::Blank, {}, {}, {}};
                           },
                           nullptr});
  for (int i = 0; i < 6; ++i) blank.checkAndMount();
  EXPECT_EQ(count(m.dataDriveFormats, {"failed"}), failedFormats + 1);
  EXPECT_EQ(count(m.dataDriveFormats, {"ok"}), formats + 1);
  detail::Mounter partitioned(
      detail::MounterHooks{"productinfo.json", "fstab",
                           [](const std::string&) {
                             return ProbeResult{ProbeResult::Kind::Signature, "", "gpt", {}};
                           },
                           nullptr});
  for (int i = 0; i < 3; ++i) partitioned.checkAndMount();
  EXPECT_EQ(count(m.dataDriveFormatRefusals), refusals + 1);

  // No drive of the product information on the host: not mounted either.
  SetMounted("nvme0n1", true);
  mounter.checkAndMount();
  EXPECT_EQ(m.dataDriveMounted.Value(), 1);
  WriteProductInfo("jetson_orinnx", R"(["sdc"])");
  mounter.checkAndMount();
  EXPECT_EQ(m.dataDriveMounted.Value(), 0);
  // Every checkAndMount of every mounter counts, including the one that found no drive: 1 + 6 + 6
  // + 3 + 2.
  EXPECT_EQ(count(m.dataDriveChecks), checks + 1 + 6 + 6 + 3 + 2);
}

TEST_F(MounterTest, RunChecksAfterEachPauseUntilStopped) {
  SetMounted("nvme0n1", true);
  std::vector<std::chrono::seconds> pauses;
  // The pause hook is called before each check, and its false answer after the third pause ends
  // Run.
  detail::Mounter run(detail::MounterHooks{"productinfo.json", "fstab", NotProbed,
                                           [&](std::stop_token, std::chrono::seconds pause) {
                                             pauses.push_back(pause);
                                             return pauses.size() < 3;
                                           }});
  run.Run({}, 7s);
  EXPECT_THAT(pauses, ElementsAre(7s, 7s, 7s));
  // A check after each of the first two pauses, none before the first.
  EXPECT_EQ(host.Count("df | grep \"/dev/nvme0n1\""), 2u);
}

// A positive setting is used as seconds with no line; zero or less falls back to 30 s and logs one
// line each time.
TEST(CheckInterval, APauseOfZeroOrLessIsThirtySecondsWithOneLine) {
  testing::LogCapture log;
  EXPECT_EQ(detail::checkInterval(45), 45s);
  EXPECT_EQ(detail::checkInterval(1), 1s);
  EXPECT_THAT(log.Lines(), IsEmpty());
  EXPECT_EQ(detail::checkInterval(0), 30s);
  EXPECT_EQ(detail::checkInterval(-5), 30s);
  EXPECT_THAT(log.Lines(),
              ElementsAre("mountCheckTimeout 0 is not a positive number of seconds: checking "
                          "every 30 s",
                          "mountCheckTimeout -5 is not a positive number of seconds: checking "
                          "every 30 s"));
}

TEST(Mount, StopsWhenAskedDuringItsPause) {
  testing::LogCapture log;
  config::AppConfig settings;
  settings.MountCheckTimeout = 3600;
  // With an hour-long pause, a stop request must end Mount during the pause; no check has run, so
  // nothing is logged.
  std::jthread task(Mount, settings);
  task.request_stop();
  task.join();
  EXPECT_THAT(log.Lines(), IsEmpty());
}

}  // namespace
}  // namespace trellick::storage
