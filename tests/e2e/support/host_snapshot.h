// What the real machine looks like, so that a test can show that a sandbox left it as it was.
#pragma once

#include <sys/types.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace trellick::e2e {

// Every entry under `root` (not following symbolic links): relative path -> type, mode, owner,
// size and a hash of the content (regular files) or the link's target.
using TreeFingerprint = std::map<std::string, std::string>;
TreeFingerprint FingerprintTree(const std::string& root);
// One line per entry that was added, removed or changed.
std::vector<std::string> Differences(const TreeFingerprint& before, const TreeFingerprint& after);

// The names of the network namespaces in /run/netns.
std::set<std::string> NetworkNamespaceNames();
// The network interfaces of the test's own (the host's) network namespace.
std::set<std::string> HostInterfaces();
// "mount point <- source" for every mount of the test's own mount namespace.
std::vector<std::string> HostMounts();
// The inode of a namespace file (/run/netns/NAME or /proc/PID/ns/net), 0 when it is missing.
ino_t NamespaceInode(const std::string& path);
// A process, told apart from a later one that reuses its id by its start time.
struct ProcessId {
  pid_t pid = 0;
  unsigned long long startTime = 0;  // clock ticks after boot (/proc/PID/stat, field 22)
};
// The processes whose network namespace is the one with `inode`. (Namespace inodes are reused
// once a namespace is gone, so this answers only while the namespace exists.)
std::vector<ProcessId> ProcessesInNetworkNamespace(ino_t inode);
// Those of `processes` that still run.
std::vector<pid_t> StillRunning(const std::vector<ProcessId>& processes);

}  // namespace trellick::e2e
