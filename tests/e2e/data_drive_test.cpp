// The data drive on the appliance: the mounter finds the drive the product information names among
// the host's real block devices, mounts it after three checks that find it unmounted, formats a
// blank one first, never formats one whose file system udev has not recorded, and leaves /etc/fstab
// with one line for it.
//
// The drive is a real block device of the host, lent to the sandbox for the test (tools/sandbox
// drive add: a zram disk, or a loop device's partition where the kernel gives no zram disk) and
// given back when the sandbox stops; the appliance sees it through its device node. mkfs and mount
// of the drive are the sandbox's stand-ins, so nothing is written to the device by the agent.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "appliance_test.h"

namespace trellick::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

std::size_t Count(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

const char* const kFstabHead =
    "# /etc/fstab: static file system information.\n"
    "#\n"
    "# <file system> <mount point>   <type>  <options>       <dump>  <pass>\n"
    "/dev/root            /                     ext4           defaults         0 1\n";

class DataDriveTest : public ApplianceTest {
 protected:
  void SetUp() override {
    ApplianceTest::SetUp();
    if (IsSkipped() || HasFailure()) return;
    const std::string why = sandbox().AddDrive("64M", &drive_);
    if (!why.empty()) {
      if (Sandbox::MustRun()) FAIL() << why;
      GTEST_SKIP() << why;
    }
    std::cout << "data drive: " << drive_.path << " (" << drive_.kind << ")\n";
    ASSERT_NO_FATAL_FAILURE(CheckEverySecond());
  }

  void CheckEverySecond() {
    const auto shipped = sandbox().ReadFile("/opt/trellick/resources/config.json");
    ASSERT_TRUE(shipped.has_value());
    const std::string config = std::regex_replace(
        *shipped, std::regex(R"("mountCheckTimeout":\s*[0-9]+)"), "\"mountCheckTimeout\": 1");
    ASSERT_NE(config, *shipped);
    ASSERT_TRUE(sandbox().WriteFile("/opt/trellick/config/config.json", config, "0600"));
  }

  void NameDrive(const std::string& devices, const std::string& fileSystem = "ext4") {
    ASSERT_TRUE(sandbox().WriteFile("/etc/kesto/productinfo.json", R"({
  "model": "KV-8", "part_number": "KV8-ONX-16",
  "components": [
    {"name": "carrier", "type": "carrier_board"},
    {"name": "compute", "type": "jetson_orinnx", "data_storage_point": "/mnt/data/",
     "data_storage_file_system": ")" + fileSystem + R"(", "data_storage_devices": )" +
                                                                       devices + R"(}
  ]
})"));
  }

  // Puts a real ext4 on the drive, from the host.
  void FormatExt4() {
    const ProgramResult made = RunProgram({"mkfs.ext4", "-q", "-F", drive_.path});
    ASSERT_TRUE(made.ok()) << made.err;
  }

  // The record udev keeps for the drive, which lsblk -f reads its file-system type from.
  void WriteUdevRecord() {
    const ProgramResult probed = RunProgram({"blkid", "-p", "-o", "udev", drive_.path});
    ASSERT_TRUE(probed.ok()) << probed.err;
    const std::string record =
        std::regex_replace(probed.out, std::regex("^", std::regex::multiline), "E:");
    ASSERT_TRUE(sandbox().WriteFile("/run/udev/data/b" + drive_.number, record));
  }

  bool WaitForMount() { return sandbox().WaitForLog(drive_.name + " mounted to /mnt/data", 90s); }

  // The mounter's own lines.
  std::vector<std::string> MounterLog() {
    std::vector<std::string> lines;
    for (const auto& m : sandbox().LogMessages()) {
      if (m == "must mount drive" || m == "check if mounted failed" ||
          m == "checkIfMounted: not mounted" || m == "format disk" || m == "disks not found" ||
          m.find(drive_.name) != std::string::npos) {
        lines.push_back(m);
      }
    }
    return lines;
  }

  std::string FstabLine() const {
    return drive_.path + "    /mnt/data        auto       defaults,nofail         0 0";
  }

  Drive drive_;
};

TEST_F(DataDriveTest, MountsTheDriveAfterThreeChecksAndRecordsItOnce) {
  FormatExt4();
  WriteUdevRecord();
  NameDrive(R"(["nvme9n9", ")" + drive_.name + R"("])");
  // Earlier entries for the mount point and for the drive go; entries of other drives and mount
  // points whose names merely begin the same stay as they were.
  const std::string others = "/dev/sdb1 /mnt/data2 ext4 defaults,nofail 0 2\n" + drive_.path +
                             "1\t/mnt/database\txfs\tdefaults\t0 2\n";
  ASSERT_TRUE(sandbox().WriteFile(
      "/etc/fstab", std::string(kFstabHead) +
                        "UUID=0b6f3a1e-0d1e-4c7e-8f7a-6e2d1c0b9a88 /mnt/data ext4 defaults 0 2\n" +
                        drive_.path + " /mnt/recordings auto defaults,nofail 0 0\n" + others));

  ASSERT_EQ(sandbox().StartAgent(), "");
  ASSERT_TRUE(WaitForMount()) << sandbox().Log();

  const auto log = MounterLog();
  const auto acted = IndexOf(log, "must mount drive");
  ASSERT_EQ(acted, 3) << ::testing::PrintToString(log);
  EXPECT_EQ(Count(log, "check if mounted failed"), 3u) << ::testing::PrintToString(log);
  // With udev's record lsblk -f shows the type itself: the device is not probed.
  EXPECT_THAT(log, Not(Contains(HasSubstr("already holds")))) << ::testing::PrintToString(log);

  const auto journal = sandbox().Journal();
  const std::string dev = drive_.path;
  std::ptrdiff_t at = 0;
  for (const std::string& step :
       {"sudo umount " + dev, std::string("sudo mkdir /mnt/data"),
        "sudo mount " + dev + " /mnt/data", std::string("sudo systemctl restart mendo_web"),
        std::string("sudo systemctl restart kesto_web"),
        std::string("sudo systemctl restart kesto-web")}) {
    const auto next = IndexOf(journal, step, at);
    ASSERT_GE(next, at) << step << " (in order)\n" << ::testing::PrintToString(journal);
    at = next + 1;
  }
  EXPECT_THAT(journal, Not(Contains(HasSubstr("mkfs"))));

  // The drive now shows as mounted: the next checks leave it alone.
  ASSERT_TRUE(sandbox().Exec(Side::Appliance, {"bash", "-c", "df | grep " + dev}).ok());
  const std::size_t mounts = Count(sandbox().Journal(), "sudo mount " + dev + " /mnt/data");
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(Count(sandbox().Journal(), "sudo mount " + dev + " /mnt/data"), mounts);

  EXPECT_EQ(sandbox().ReadFile("/etc/fstab"),
            std::string(kFstabHead) + others + FstabLine() + "\n");
}

TEST_F(DataDriveTest, FormatsABlankDriveFirst) {
  NameDrive(R"([")" + drive_.name + R"("])");
  ASSERT_EQ(sandbox().StartAgent(), "");
  ASSERT_TRUE(WaitForMount()) << sandbox().Log();

  const auto journal = sandbox().Journal();
  const auto mkfs = IndexOf(journal, "sudo mkfs -t ext4 " + drive_.path);
  ASSERT_GE(mkfs, 0) << ::testing::PrintToString(journal);
  EXPECT_GT(IndexOf(journal, "sudo mount " + drive_.path + " /mnt/data", mkfs), mkfs);
  EXPECT_EQ(sandbox().State("formatted/" + drive_.name), "ext4\n");
  EXPECT_THAT(MounterLog(), Contains("format disk"));
}

TEST_F(DataDriveTest, NeverFormatsAFileSystemUdevHasNotRecorded) {
  FormatExt4();  // and no udev record: lsblk -f shows no type
  NameDrive(R"([")" + drive_.name + R"("])");
  ASSERT_EQ(sandbox().StartAgent(), "");
  ASSERT_TRUE(WaitForMount()) << sandbox().Log();

  EXPECT_THAT(sandbox().Journal(), Not(Contains(HasSubstr("mkfs"))));
  EXPECT_EQ(sandbox().State("formatted/" + drive_.name), std::nullopt);
  EXPECT_THAT(MounterLog(),
              Contains(drive_.path + " already holds ext4, which lsblk does not show: mounting it "
                                     "as it is"));
  EXPECT_THAT(MounterLog(), Not(Contains("format disk")));
}

TEST_F(DataDriveTest, AbsentDevicesOnlyLogThatNoDiskIsFound) {
  NameDrive(R"(["nvme9n9", "sdzz"])");
  const auto fstab = sandbox().ReadFile("/etc/fstab");
  ASSERT_EQ(sandbox().StartAgent(), "");
  ASSERT_TRUE(sandbox().WaitForLog("disks not found", 30s)) << sandbox().Log();
  std::this_thread::sleep_for(4s);

  const auto log = MounterLog();
  EXPECT_GE(log.size(), 3u);
  EXPECT_THAT(log, ::testing::Each("disks not found"));
  for (const auto& call : sandbox().Journal()) {
    EXPECT_THAT(call, Not(::testing::AnyOf(HasSubstr("mount"), HasSubstr("mkfs"),
                                           HasSubstr("fstab"), HasSubstr("mendo_web"))));
  }
  EXPECT_EQ(sandbox().ReadFile("/etc/fstab"), fstab);
}

}  // namespace
}  // namespace trellick::e2e
