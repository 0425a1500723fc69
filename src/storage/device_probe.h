// What a block device itself holds, read from its first blocks (libblkid), and what that means for
// formatting it.
//
// lsblk -f reads file-system types from udev's records; where a record is missing (early boot, a
// udev hiccup) a drive full of recordings reads as blank there. The probe reads the device instead,
// so that a drive is never formatted over a signature the inventory could not see.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace trellick::storage {

struct ProbeResult {
  enum class Kind {
    Blank,       // no signature at all
    Signature,   // one file system, RAID or crypto member, and/or a partition table
    Ambivalent,  // several signatures that exclude each other
    Failed,      // the device could not be opened or read
    Unfinished,  // the probe did not finish in time (a failing drive's reads can block for good)
  };
  Kind kind = Kind::Failed;
  std::string type;     // the signature's TYPE ("ext4", "swap", "crypto_LUKS"), when one was found
  std::string ptType;   // the partition table's type ("gpt", "dos"), when one was found
  std::string error;    // why probing failed or did not finish
  std::string usage{};  // what the signature is for: "filesystem", "raid", "crypto" or "other"
};

// Probes the device at `path` (for example "/dev/nvme0n1") for superblocks and partition tables.
ProbeResult ProbeDevice(const std::string& path);

using DeviceProbe = std::function<ProbeResult(const std::string& path)>;

// A probe bounded in time. A failing drive can block a read for as long as the kernel retries it,
// and a thread blocked in the kernel cannot be interrupted: each probe runs on a thread of its own
// and is waited for at most `limit`. One that has not finished by then gives Kind::Unfinished and
// goes on alone; until it ends, further probes give Unfinished at once instead of starting a
// second thread that would block the same way. The destructor waits for a probe still running.
class BoundedProbe {
 public:
  BoundedProbe(DeviceProbe probe, std::chrono::milliseconds limit);
  ~BoundedProbe();
  BoundedProbe(const BoundedProbe&) = delete;
  BoundedProbe& operator=(const BoundedProbe&) = delete;

  ProbeResult operator()(const std::string& path);

 private:
  const DeviceProbe probe_;
  const std::chrono::milliseconds limit_;
  std::mutex m_;
  std::condition_variable done_;
  bool running_ = false;     // a probe's thread has not finished
  std::string runningPath_;  // what it probes
  ProbeResult result_;       // what the last probe gave
  std::jthread worker_;
};

enum class FormatAction {
  Format,     // make the configured file system
  MountAsIs,  // the drive already holds it: mount without formatting
  Refuse,     // the drive holds something else that lsblk does not show: leave it alone
};

struct FormatDecision {
  FormatAction action = FormatAction::Refuse;
  std::string logLine;  // the one line that explains a departure from formatting; empty for Format
};

// What to do with a drive whose lsblk -f line (`lsblkLine`) does not name `fileSystem`, given what
// the device itself holds. A blank drive is formatted; one that holds `fileSystem` is mounted as it
// is; one that holds another file system is formatted only when lsblk shows that type too; a
// container of data (an encrypted volume, an LVM physical volume, a RAID, ZFS or bcache member), a
// partition table, several signatures, a failed or unfinished probe leave the drive alone.
FormatDecision decideFormat(std::string_view dev, std::string_view lsblkLine,
                            std::string_view fileSystem, const ProbeResult& probe);

}  // namespace trellick::storage
