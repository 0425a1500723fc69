/*
 * Starts programs for the tests with posix_spawnp, wiring their standard streams to pipes that one
 * poll loop feeds and drains until both outputs close, then reaps the child and turns its wait
 * status into a shell-style exit status. Alongside, it builds ids of the form e2e-PID-N for what a
 * test process creates, and finds ids whose process has gone so their leftovers can be removed.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/unique_fd.h"

extern char** environ;

namespace trellick::e2e {

using base::UniqueFd;

namespace {

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// Both ends carry O_CLOEXEC, so a spawned child keeps only the ends dup2 places on its standard
// descriptors, since dup2 clears the flag on the copy.
bool MakePipe(Pipe& p) {
  std::array<int, 2> fds{};
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) return false;
  p.read.reset(fds[0]);
  p.write.reset(fds[1]);
  return true;
}

}  // namespace

std::string Describe(const std::vector<std::string>& argv) {
  std::string line;
  for (const auto& a : argv) {
    if (!line.empty()) line += ' ';
    line += a;
  }
  return line;
}

std::string FailureText(const ProgramResult& r) {
  std::string text = r.err.empty() ? r.out : r.err;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  // Nothing was printed on either stream: a child that exited 3 silently gives "exit status 3".
  if (text.empty()) text = "exit status " + std::to_string(r.exitStatus);
  return text;
}

std::string NewTestId() {
  // The counter is shared by all threads, so sandboxes made at once still get different N; the pid
  // separates processes.
  static std::atomic<int> counter{0};
  return "e2e-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

std::vector<std::string> AbandonedTestIds(const std::string& dir) {
  std::vector<std::string> ids;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::string id = entry.path().filename().string();
    // e2e-PID-N, as NewTestId makes them.
    if (id.rfind("e2e-", 0) != 0) continue;
    // For "e2e-4711-2" the search from index 4 finds the dash at 8, so pid is "4711".
    const std::size_t dash = id.find('-', 4);
    if (dash == std::string::npos) continue;
    const std::string pid = id.substr(4, dash - 4);
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    // An id counts as abandoned only when /proc has no entry for its pid, so a reused pid hides a
    // leftover until that process ends.
    if (std::filesystem::exists("/proc/" + pid)) continue;
    ids.push_back(std::move(id));
  }
  return ids;
}

ProgramResult RunProgram(const std::vector<std::string>& argv, std::string_view input) {
  ProgramResult result;
  Pipe in;
  Pipe out;
  Pipe err;
  if (argv.empty() || !MakePipe(in) || !MakePipe(out) || !MakePipe(err)) {
    result.err = "cannot start " + Describe(argv);
    return result;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.read.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out.write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.write.get(), STDERR_FILENO);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  // The test ignores SIGPIPE (below); a program it starts, and the agent that a sandbox starts,
  // gets the default back, as a process started from a shell has it.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

  pid_t pid = 0;
  // posix_spawnp looks argv[0] up on the PATH and returns the error number itself rather than
  // setting errno.
  const int rc = ::posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) {
    result.err = "cannot start " + Describe(argv) + ": " + std::strerror(rc);
    return result;
  }
  // The parent closes its copies of the child's ends; otherwise the output pipes would never
  // report end-of-file and the loop below would not end.
  in.read.reset();
  out.write.reset();
  err.write.reset();

  // Feed the input and drain both outputs together, so that no pipe fills up and blocks the child.
  std::size_t written = 0;
  // With no input the child sees end-of-file on its standard input at once.
  if (input.empty()) in.write.reset();
  std::array<char, 65536> buffer{};
  ::signal(SIGPIPE, SIG_IGN);
  // A closed descriptor is -1 in its pollfd, which poll skips, so the loop runs until both outputs
  // close; a write end still open then is closed after the loop.
  while (out.read.get() >= 0 || err.read.get() >= 0) {
    std::array<pollfd, 3> fds{};
    fds[0] = {out.read.get(), POLLIN, 0};
    fds[1] = {err.read.get(), POLLIN, 0};
    fds[2] = {in.write.get(), POLLOUT, 0};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[2].revents != 0) {
      const ssize_t n = ::write(in.write.get(), input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      // A failed write, such as EPIPE once the child closed its input, or the last byte written
      // closes the pipe so the child sees end-of-file.
      if (n < 0 || written == input.size()) in.write.reset();
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      UniqueFd& fd = i == 0 ? out.read : err.read;
      const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buffer.data(), static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fd.reset();
      }
    }
  }
  in.write.reset();

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    // When waiting fails, the result keeps exitStatus -1 along with the output already read.
    if (errno != EINTR) return result;
  }
  if (WIFEXITED(status)) {
    result.exitStatus = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    // A child ended by SIGKILL (9) reports 137.
    result.exitStatus = 128 + WTERMSIG(status);
  }
  return result;
}

}  // namespace trellick::e2e
