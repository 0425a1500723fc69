#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace trellick::base {

namespace {

std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::string dirOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

Failure FileError(std::string_view op, const std::string& path, int err) {
  return Fail(std::string(op) + " " + path + ": " + lowerFirst(std::strerror(err)),
              op == "open" ? FailureKind::FileOpen : FailureKind::FileIO, err);
}

Result<std::string> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return FileError("open", path, errno);
  std::string data;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      data.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      const int err = errno;
      ::close(fd);
      return FileError("read", path, err);
    }
  }
  ::close(fd);
  return data;
}

MaybeFailure WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  const std::string dir = dirOf(path);
  // One fixed temporary name per file, so that a save interrupted by a crash leaves no litter
  // behind: the next save removes it. The temporary file is always created anew and never through
  // a link, so that nothing planted under its name is written through. Saves within the process
  // take turns.
  static std::mutex writeMutex;
  std::lock_guard lock(writeMutex);
  const std::string tmp = path + ".tmp";
  int fd = -1;
  for (int attempt = 0; attempt < 3 && fd < 0; ++attempt) {
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    // A leftover of an interrupted save, or anything else under the name: removing it removes
    // the name itself (a link, not what it points to).
    if (fd < 0 && errno == EEXIST) ::unlink(tmp.c_str());
  }
  if (fd < 0) return FileError("open", tmp, errno);
  auto failWith = [&](std::string_view op, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return FileError(op, path, err);
  };
  if (::fchmod(fd, mode) != 0) return failWith("chmod", errno);
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failWith("write", errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return failWith("sync", errno);
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return FileError("close", path, err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return FileError("rename", path, err);
  }
  // Make the rename itself durable.
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return std::nullopt;
}

bool IsMissingFile(const Failure& failure) {
  return failure.kind == FailureKind::FileOpen && failure.code == ENOENT;
}

bool IsOpenFailure(const Failure& failure) { return failure.kind == FailureKind::FileOpen; }

mode_t ModeToKeep(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return st.st_mode & 07777;
  return 0644;
}

}  // namespace trellick::base
