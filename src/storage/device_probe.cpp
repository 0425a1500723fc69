/*
 * Reads what a block device holds through libblkid and decides from it whether formatting may go
 * ahead. ProbeDevice opens the device, asks for superblock type and usage and for partition
 * tables, and maps the safe probe's outcome onto ProbeResult's kinds. BoundedProbe runs any such
 * probe on a worker thread, so a blocked read costs the caller at most its limit. decideFormat
 * turns a ProbeResult and the device's lsblk -f line into Format, MountAsIs or Refuse, with the
 * line to log.
 */
#include "storage/device_probe.h"

#include <blkid.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <type_traits>

#include "base/log.h"

namespace trellick::storage {

namespace {

// Deleter that frees the probe on every return path of ProbeDevice.
struct FreeProbe {
  void operator()(blkid_probe probe) const { blkid_free_probe(probe); }
};
using ProbeHandle = std::unique_ptr<std::remove_pointer_t<blkid_probe>, FreeProbe>;

std::string lookup(blkid_probe probe, const char* name) {
  const char* value = nullptr;
  // A missing key gives the empty text, which describe and decideFormat read as no signature of
  // that kind.
  if (blkid_probe_lookup_value(probe, name, &value, nullptr) != 0 || value == nullptr) return {};
  return value;
}

// Whether a white-space separated field of the line is exactly `word`.
bool hasField(std::string_view line, std::string_view word) {
  constexpr std::string_view kSpace = " \t\r\n";
  std::size_t at = 0;
  while (at < line.size()) {
    const std::size_t begin = line.find_first_not_of(kSpace, at);
    if (begin == std::string_view::npos) break;
    std::size_t end = line.find_first_of(kSpace, begin);
    if (end == std::string_view::npos) end = line.size();
    // Whole fields only: for the word xfs, the line "sdb xfs data" matches while "sdb xfs2" does
    // not.
    if (line.substr(begin, end - begin) == word) return true;
    at = end;
  }
  return false;
}

// What a signature that holds other data is, or nothing for a file system (or swap): such a
// volume is never "another file system" to format over.
std::string_view containerOf(const ProbeResult& probe) {
  const std::string_view type = probe.type;
  if (type == "crypto_LUKS" || type == "BitLocker" || probe.usage == "crypto") {
    return "an encrypted volume";
  }
  if (type == "LVM1_member" || type == "LVM2_member") return "an LVM physical volume";
  if (type.ends_with("_raid_member")) return "a RAID member";
  if (type == "zfs_member") return "a ZFS pool member";
  if (type == "bcache") return "a bcache device";
  if (type == "ceph_bluestore" || type == "drbd" || type == "VMFS_volume_member" ||
      probe.usage == "raid") {
    return "a member of a storage set";
  }
  return {};
}

std::string describe(const ProbeResult& probe) {
  if (!probe.type.empty()) return probe.type;
  if (!probe.ptType.empty()) return "a " + probe.ptType + " partition table";
  return "an unnamed signature";
}

}  // namespace

ProbeResult ProbeDevice(const std::string& path) {
  ProbeResult result;
  // errno is cleared first, so a failure that leaves it unset gives "cannot probe" rather than an
  // earlier call's message.
  errno = 0;
  ProbeHandle probe(blkid_new_probe_from_filename(path.c_str()));
  if (!probe) {
    const int err = errno;
    result.error = "open " + path + ": " +
                   (err != 0 ? std::error_code(err, std::generic_category()).message()
                             : std::string("cannot probe"));
    return result;
  }
  blkid_probe_enable_superblocks(probe.get(), 1);
  blkid_probe_set_superblocks_flags(probe.get(), BLKID_SUBLKS_TYPE | BLKID_SUBLKS_USAGE);
  blkid_probe_enable_partitions(probe.get(), 1);
  // The safe probe gives 0 for one signature, 1 for none, -2 for conflicting ones and a negative
  // value on error; the error case keeps the default kind Failed.
  switch (blkid_do_safeprobe(probe.get())) {
    case 0:
      result.kind = ProbeResult::Kind::Signature;
      result.type = lookup(probe.get(), "TYPE");
      result.ptType = lookup(probe.get(), "PTTYPE");
      result.usage = lookup(probe.get(), "USAGE");
      break;
    case 1:
      result.kind = ProbeResult::Kind::Blank;
      break;
    case -2:
      result.kind = ProbeResult::Kind::Ambivalent;
      break;
    default:
      result.error = "probing " + path + " failed";
      break;
  }
  return result;
}

BoundedProbe::BoundedProbe(DeviceProbe probe, std::chrono::milliseconds limit)
    : probe_(std::move(probe)), limit_(limit) {}

BoundedProbe::~BoundedProbe() = default;  // worker_ joins

ProbeResult BoundedProbe::operator()(const std::string& path) {
  ProbeResult unfinished;
  unfinished.kind = ProbeResult::Kind::Unfinished;
  {
    const std::lock_guard lock(m_);
    if (running_) {
      unfinished.error = "probing " + runningPath_ + " has not finished yet";
      return unfinished;
    }
    // running_ and runningPath_ are set under the lock before the thread starts, so a concurrent
    // call already sees this probe as running.
    running_ = true;
    runningPath_ = path;
  }
  // The thread before has ended (running_ was false): joining it does not wait.
  if (worker_.joinable()) worker_.join();
  // The lambda holds its own copy of path; it stores result_ and clears running_ under m_, then
  // done_ wakes the waiting caller.
  worker_ = std::jthread([this, path] {
    ProbeResult result = probe_(path);
    const std::lock_guard lock(m_);
    result_ = std::move(result);
    running_ = false;
    done_.notify_all();
  });
  std::unique_lock lock(m_);
  // The predicate also covers a probe that finished before the wait began.
  if (done_.wait_for(lock, limit_, [this] { return !running_; })) return result_;
  const auto ms = limit_.count();
  // A limit of 2000 ms reads "within 2 s"; one of 1500 ms reads "within 1500 ms".
  unfinished.error = ms % 1000 == 0
                         ? base::Sprintf("probing it did not finish within %d s", ms / 1000)
                         : base::Sprintf("probing it did not finish within %d ms", ms);
  return unfinished;
}

FormatDecision decideFormat(std::string_view dev, std::string_view lsblkLine,
                            std::string_view fileSystem, const ProbeResult& probe) {
  const std::string device = "/dev/" + std::string(dev);
  switch (probe.kind) {
    case ProbeResult::Kind::Blank:
      // A blank device has nothing to lose, so no log line is given.
      return {FormatAction::Format, {}};
    case ProbeResult::Kind::Ambivalent:
      return {FormatAction::Refuse,
              base::Sprintf("not formatting %s: it holds several signatures", device)};
    case ProbeResult::Kind::Failed:
      return {FormatAction::Refuse,
              base::Sprintf("not formatting %s: probing it failed: %s", device, probe.error)};
    case ProbeResult::Kind::Unfinished:
      return {FormatAction::Refuse, base::Sprintf("not formatting %s: %s", device, probe.error)};
    case ProbeResult::Kind::Signature:
      break;
  }
  // Containers are refused even when lsblk shows their type, because this test comes before the
  // lsblk comparison.
  if (const std::string_view container = containerOf(probe); !container.empty()) {
    return {FormatAction::Refuse,
            base::Sprintf("not formatting %s: it holds %s, %s whose data the appliance cannot see",
                          device, probe.type, container)};
  }
  // An empty type, such as a partition table found alone, never matches here.
  if (!probe.type.empty() && probe.type == fileSystem) {
    return {FormatAction::MountAsIs,
            base::Sprintf("%s already holds %s, which lsblk does not show: mounting it as it is",
                          device, probe.type)};
  }
  // Another file system that the inventory shows as well is what the drive is known to carry.
  if (!probe.type.empty() && hasField(lsblkLine, probe.type)) return {FormatAction::Format, {}};
  // Also reached when only a partition table was found: an empty type with ptType gpt logs "it
  // holds a gpt partition table".
  return {FormatAction::Refuse,
          base::Sprintf("not formatting %s: it holds %s, which lsblk does not show", device,
                        describe(probe))};
}

}  // namespace trellick::storage
