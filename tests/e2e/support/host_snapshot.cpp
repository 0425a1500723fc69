/*
 * Records the host's state so a test can compare it before and after a sandbox runs. A tree
 * becomes a map from relative path to a one-line description built from lstat, and Differences
 * turns two such maps into added, removed and changed lines. Namespace, interface and mount
 * listings read /run/netns, the interface index and /proc/self/mountinfo. Processes are identified
 * by pid together with their start time from /proc/PID/stat, so StillRunning can tell a survivor
 * from a newcomer that reuses its pid.
 */
#include "host_snapshot.h"

#include <dirent.h>
#include <net/if.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string_view>

#include "base/file.h"

namespace trellick::e2e {

namespace fs = std::filesystem;

namespace {

// Xors each byte into the hash before multiplying, wrapping at 64 bits; bytes are taken as
// unsigned so values above 127 do not sign-extend.
std::uint64_t Fnv1a(const std::string& bytes) {
  std::uint64_t h = 14695981039346656037ULL;
  for (const char c : bytes) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ULL;
  }
  return h;
}

// Binary mode keeps the hash over the exact bytes; a file that cannot be opened reads as empty.
std::string ReadWhole(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string Describe(const fs::path& p) {
  struct stat st {};
  // lstat, not stat, so a symbolic link is described itself and its target is never entered.
  if (::lstat(p.c_str(), &st) != 0) return "unreadable";
  std::ostringstream out;
  // E.g. a root-owned 0644 file of 12 bytes gives "644 0:0 file 12 bytes, hash " and the hash in
  // hex; setuid, setgid and sticky bits count in the mode.
  out << std::oct << (st.st_mode & 07777) << std::dec << ' ' << st.st_uid << ':' << st.st_gid
      << ' ';
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    out << "link -> " << fs::read_symlink(p, ec).string();
  } else if (S_ISDIR(st.st_mode)) {
    out << "dir";
  } else if (S_ISREG(st.st_mode)) {
    out << "file " << st.st_size << " bytes, hash " << std::hex << Fnv1a(ReadWhole(p));
  } else {
    // Devices, fifos and sockets are told apart by their file-type bits and device number.
    out << "special " << (st.st_mode & S_IFMT) << ' ' << st.st_rdev;
  }
  return out.str();
}

}  // namespace

TreeFingerprint FingerprintTree(const std::string& root) {
  TreeFingerprint result;
  std::error_code ec;
  const fs::path base(root);
  // The root is keyed "." so a change to its own mode or owner shows too.
  result["."] = Describe(base);
  for (fs::recursive_directory_iterator it(base, fs::directory_options::skip_permission_denied, ec),
       end;
       it != end; it.increment(ec)) {
    // An iteration error ends the walk, keeping the entries gathered so far.
    if (ec) break;
    result[fs::relative(it->path(), base, ec).string()] = Describe(it->path());
  }
  return result;
}

std::vector<std::string> Differences(const TreeFingerprint& before, const TreeFingerprint& after) {
  std::vector<std::string> lines;
  auto line = [&lines](std::string_view kind, const std::string& path, const std::string& what) {
    std::string text(kind);
    text += ' ';
    text += path;
    text += ": ";
    text += what;
    lines.push_back(std::move(text));
  };
  // Walks before in path order for removals and changes, then after for additions, so lines come
  // grouped that way; e.g. "changed etc: 755 0:0 dir => 700 0:0 dir".
  for (const auto& [path, what] : before) {
    const auto it = after.find(path);
    if (it == after.end()) {
      line("removed", path, what);
    } else if (it->second != what) {
      line("changed", path, what + " => " + it->second);
    }
  }
  for (const auto& [path, what] : after) {
    if (before.find(path) == before.end()) line("added", path, what);
  }
  return lines;
}

std::set<std::string> NetworkNamespaceNames() {
  std::set<std::string> names;
  std::error_code ec;
  // A missing /run/netns sets ec and yields an empty set instead of throwing.
  for (const auto& e : fs::directory_iterator("/run/netns", ec)) {
    names.insert(e.path().filename().string());
  }
  return names;
}

std::set<std::string> HostInterfaces() {
  std::set<std::string> names;
  if (struct if_nameindex* list = ::if_nameindex()) {
    // The list ends at an entry with index 0, and is freed once the names are copied.
    for (const struct if_nameindex* i = list; i->if_index != 0; ++i) names.insert(i->if_name);
    ::if_freenameindex(list);
  }
  return names;
}

std::vector<std::string> HostMounts() {
  std::vector<std::string> mounts;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    // ID PARENT MAJ:MIN ROOT MOUNTPOINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER-OPTIONS
    std::istringstream words(line);
    std::string id, parent, dev, root, point, word;
    words >> id >> parent >> dev >> root >> point;
    // Skips the optional fields, whose number varies, up to the "-" separator.
    while (words >> word && word != "-") {
    }
    std::string type, source;
    words >> type >> source;
    std::ostringstream mount;
    // E.g. "/ <- ext4 /dev/sda1 /".
    mount << point << " <- " << type << ' ' << source << ' ' << root;
    mounts.push_back(mount.str());
  }
  return mounts;
}

ino_t NamespaceInode(const std::string& path) {
  struct stat st {};
  // stat follows the /proc/PID/ns/net link to the namespace itself; 0 marks failure.
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

namespace {

struct ProcessStat {
  char state = '?';
  unsigned long long startTime = 0;
};

// Fields 3 (state) and 22 (start time) of /proc/PID/stat, which follow the command name in
// parentheses (a name that may hold blanks); nothing once the process is gone. A process can end
// between the file's opening and its reading, and the read then fails (ESRCH): read through
// std::filebuf, that would be an exception.
std::optional<ProcessStat> Stat(pid_t pid) {
  const auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  // Searches from the end, since the name inside the parentheses may itself hold ')'.
  const std::size_t close = stat->rfind(')');
  // close + 2 steps over ") " to land on the state field.
  if (close == std::string::npos || close + 2 > stat->size()) return std::nullopt;
  ProcessStat result;
  std::istringstream fields(stat->substr(close + 2));
  std::string field;
  fields >> result.state;
  // State was field 3; this discards fields 4 to 21, so the next read is field 22.
  for (int i = 4; i < 22 && fields >> field; ++i) {
  }
  if (!(fields >> result.startTime)) return std::nullopt;
  return result;
}

}  // namespace

std::vector<ProcessId> ProcessesInNetworkNamespace(ino_t inode) {
  std::vector<ProcessId> processes;
  // 0 is the missing-namespace marker, which NamespaceInode also returns for every process it
  // cannot stat, so it would match them all.
  if (inode == 0) return processes;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    // Only all-digit entries of /proc are processes.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (NamespaceInode("/proc/" + name + "/ns/net") != inode) continue;
    const pid_t pid = std::stoi(name);
    // One that ended since the directory was listed is not looked for afterwards.
    if (const auto stat = Stat(pid)) processes.push_back({pid, stat->startTime});
  }
  return processes;
}

std::vector<pid_t> StillRunning(const std::vector<ProcessId>& processes) {
  std::vector<pid_t> running;
  for (const ProcessId& p : processes) {
    // A zombie has ended; it only waits for its parent to collect it.
    const auto now = Stat(p.pid);
    // The same pid with the same start time is the same process.
    if (now && now->startTime == p.startTime && now->state != 'Z') running.push_back(p.pid);
  }
  return running;
}

}  // namespace trellick::e2e
