#include "base/command.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "base/agent_metrics.h"
#include "base/log.h"
#include "base/unique_fd.h"

extern char** environ;

namespace trellick::base {

namespace {

// Owns the spawn attribute and file-action objects.
struct SpawnSetup {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attr{};
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

std::string signalText(int sig) {
  const char* name = ::strsignal(sig);
  std::string text = name ? name : "signal " + std::to_string(sig);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return "signal: " + text;
}

// How long a command past its time has to end after being asked to, before it is killed.
constexpr auto kGraceAfterTerm = std::chrono::seconds(2);

int millisecondsUntil(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<long long>(left.count(), 0, 24 * 3600 * 1000));
}

// Reads the child's output until every writer has closed it, or the deadline passes (false).
bool readUntil(int fd, std::chrono::steady_clock::time_point deadline, std::string& output) {
  char buf[16384];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, millisecondsUntil(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return false;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      output.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return true;  // end of output, or a read error: what was captured is kept
  }
}

// Waits, until the deadline, for a child that has closed its output to end (false: still running).
// The kernel tells through a descriptor of the process where it can (Linux 5.3 and later); older
// kernels are asked again at widening intervals.
bool awaitExit(pid_t pid, std::chrono::steady_clock::time_point deadline) {
#ifdef SYS_pidfd_open
  const UniqueFd process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (process.valid()) {
    for (;;) {
      pollfd p{process.get(), POLLIN, 0};
      const int ready = ::poll(&p, 1, millisecondsUntil(deadline));
      if (ready < 0 && errno == EINTR) continue;
      return ready > 0;
    }
  }
#endif
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(100));
  }
}

class PosixSpawnRunner final : public ProcessRunner {
 public:
  ProcessOutcome Run(const ProcessSpec& request) override {
    ProcessOutcome outcome = spawnAndWait(request);
    metrics::CountHostCommand(outcome.err);
    return outcome;
  }

 private:
  static ProcessOutcome spawnAndWait(const ProcessSpec& request) {
    const std::vector<std::string>& argv = request.argv;
    const Capture capture = request.capture;
    ProcessOutcome outcome;
    if (argv.empty()) {
      outcome.err = Fail("exec: no command", FailureKind::NotStarted);
      return outcome;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      outcome.err = Fail(std::string("pipe: ") + std::strerror(errno));
      return outcome;
    }
    UniqueFd readEnd(fds[0]);
    UniqueFd writeEnd(fds[1]);

    // The input waits in an anonymous file, so that the child reads it at its own pace and a child
    // that stops reading early can neither block the agent nor make it receive SIGPIPE.
    UniqueFd input;
    if (request.input) {
      input.reset(::memfd_create("trellick-input", MFD_CLOEXEC));
      if (!input.valid()) {
        outcome.err = Fail(std::string("memfd: ") + std::strerror(errno), FailureKind::NotStarted);
        return outcome;
      }
      if (const int err = WriteAll(input.get(), *request.input)) {
        outcome.err =
            Fail(std::string("write input: ") + std::strerror(err), FailureKind::NotStarted);
        return outcome;
      }
      ::lseek(input.get(), 0, SEEK_SET);
    }

    SpawnSetup setup;
    if (input.valid()) {
      posix_spawn_file_actions_adddup2(&setup.actions, input.get(), STDIN_FILENO);
    } else {
      posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&setup.actions, writeEnd.get(), STDOUT_FILENO);
    if (capture == Capture::Combined) {
      posix_spawn_file_actions_adddup2(&setup.actions, writeEnd.get(), STDERR_FILENO);
    } else {
      posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // Descriptors of other tasks (sockets, files) never leak into a child, even those opened
    // without close-on-exec.
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
#endif
    // The child starts with default signal handling and nothing blocked, whatever the agent's
    // threads have set up for themselves.
    sigset_t none;
    sigset_t defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGHUP);
    posix_spawnattr_setsigmask(&setup.attr, &none);
    posix_spawnattr_setsigdefault(&setup.attr, &defaults);
    // A group of its own, so that a command past its time is killed with everything it started.
    posix_spawnattr_setpgroup(&setup.attr, 0);
    posix_spawnattr_setflags(
        &setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, args[0], &setup.actions, &setup.attr, args.data(), environ);
    writeEnd.reset();
    if (rc != 0) {
      if (rc == ENOENT) {
        outcome.err = Fail("exec: \"" + argv[0] + "\": executable file not found in $PATH",
                           FailureKind::NotStarted);
      } else {
        outcome.err =
            Fail("fork/exec " + argv[0] + ": " + std::strerror(rc), FailureKind::NotStarted);
      }
      return outcome;
    }

    const auto deadline = std::chrono::steady_clock::now() + request.timeout;
    const bool inTime =
        readUntil(readEnd.get(), deadline, outcome.output) && awaitExit(pid, deadline);
    readEnd.reset();
    if (!inTime) {
      // Asked first, so that sudo passes the request on to a command it runs in a session of its
      // own; then killed, with everything in its group.
      ::kill(-pid, SIGTERM);
      (void)awaitExit(pid, std::chrono::steady_clock::now() + kGraceAfterTerm);
      ::kill(-pid, SIGKILL);
      outcome.err = Fail("timed out after " + std::to_string(request.timeout.count()) + " s",
                         FailureKind::Timeout, static_cast<int>(request.timeout.count()));
    }

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) {
        if (!outcome.err) outcome.err = Fail(std::string("wait: ") + std::strerror(errno));
        return outcome;
      }
    }
    if (!inTime) return outcome;
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
      outcome.err = Fail("exit status " + std::to_string(WEXITSTATUS(status)),
                         FailureKind::ExitStatus, WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
      outcome.err = Fail(signalText(WTERMSIG(status)), FailureKind::Signal, WTERMSIG(status));
    }
    return outcome;
  }
};

std::atomic<ProcessRunner*>& currentRunner() {
  static std::atomic<ProcessRunner*> runner{&SystemProcessRunner()};
  return runner;
}

// The argv as the log shows it: its words joined with blanks.
std::string joinedArgv(const std::vector<std::string>& argv) {
  std::string text;
  for (const auto& a : argv) text += (text.empty() ? "" : " ") + a;
  return text;
}

std::vector<std::string> bashArgv(std::string_view command) {
  return {"bash", "-c", std::string(command)};
}

// Runs `bash -c command` the way every runner does: the command logged first when asked, and
// "Error: %s" logged on failure.
ProcessOutcome runLogged(std::string_view command, Capture capture, bool logCommand,
                         std::chrono::seconds timeout = kCommandTimeout) {
  if (logCommand) Debug(std::string("Executing command: ").append(command));
  ProcessOutcome run =
      currentRunner().load()->Run({bashArgv(command), capture, std::nullopt, timeout});
  if (run.err) Errorf("Error: %s", run.err->text);
  return run;
}

Result<CommandResult> resultOf(ProcessOutcome run) {
  if (run.err) return std::move(*run.err);
  return CommandResult{0, std::move(run.output)};
}

}  // namespace

ProcessRunner& SystemProcessRunner() {
  static PosixSpawnRunner runner;
  return runner;
}

ProcessRunner* ReplaceProcessRunner(ProcessRunner* runner) {
  return currentRunner().exchange(runner ? runner : &SystemProcessRunner());
}

Result<CommandResult> RunCommand(std::string_view command, std::chrono::seconds timeout) {
  return resultOf(runLogged(command, Capture::Stdout, true, timeout));
}

Result<CommandResult> RunCommandWoLog(std::string_view command) {
  return resultOf(runLogged(command, Capture::Stdout, false));
}

CombinedOutput RunCommandCombinedOutput(std::string_view command, std::chrono::seconds timeout) {
  ProcessOutcome run = runLogged(command, Capture::Combined, true, timeout);
  return {CommandResult{run.err ? 1 : 0, std::move(run.output)}, std::move(run.err)};
}

ProcessOutcome RunShell(std::string_view command, Capture capture, std::chrono::seconds timeout) {
  return currentRunner().load()->Run({bashArgv(command), capture, std::nullopt, timeout});
}

ProcessOutcome RunProgram(const std::vector<std::string>& argv, Capture capture) {
  return currentRunner().load()->Run({argv, capture, std::nullopt, kCommandTimeout});
}

ProcessOutcome RunProgramWithInput(const std::vector<std::string>& argv, std::string input,
                                   Capture capture) {
  return currentRunner().load()->Run({argv, capture, std::move(input), kCommandTimeout});
}

MaybeFailure WriteHostFile(const std::string& link, std::string content) {
  // A file reached through a link is replaced where it is, and the link kept.
  std::string path = link;
  if (char* real = ::realpath(link.c_str(), nullptr)) {
    path = real;
    std::free(real);
  }
  // The owner and mode the file keeps: its own, root's 0644 for a new one.
  uid_t owner = 0;
  gid_t group = 0;
  mode_t mode = 0644;
  if (struct stat st {}; ::stat(path.c_str(), &st) == 0) {
    owner = st.st_uid;
    group = st.st_gid;
    mode = st.st_mode & 07777;
  }
  char octal[8];
  std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode));
  const std::string tmp = path + ".tmp";

  // Two writes of one file at once would share its temporary file.
  static std::mutex writeMutex;
  std::lock_guard lock(writeMutex);
  // An empty temporary file with the target's owner and mode (install replaces whatever is left
  // under the name, never writing through a link), so the content is never readable by more users
  // than the target's; then the content, flushed to storage; then one rename over the target. A
  // kill at any moment leaves the old file or the new one, never part of one.
  if (auto err = RunProgramLogged({"sudo", "install", "-m", octal, "-o", std::to_string(owner),
                                   "-g", std::to_string(group), "/dev/null", tmp})) {
    return err;
  }
  MaybeFailure err = RunProgramWithInputLogged(
      {"sudo", "dd", "of=" + tmp, "conv=fsync", "status=none"}, std::move(content));
  if (!err) err = RunProgramLogged({"sudo", "mv", "-fT", tmp, path});
  if (err) (void)RunProgramLogged({"sudo", "rm", "-f", tmp});
  return err;
}

MaybeFailure RunProgramWithInputLogged(const std::vector<std::string>& argv, std::string input) {
  Debug("Executing command: " + joinedArgv(argv));
  ProcessOutcome outcome = RunProgramWithInput(argv, std::move(input));
  if (outcome.err) Errorf("Error: %s", outcome.err->text);
  return outcome.err;
}

MaybeFailure RunProgramLogged(const std::vector<std::string>& argv) {
  Debug("Executing command: " + joinedArgv(argv));
  ProcessOutcome outcome = RunProgram(argv);
  if (outcome.err) Errorf("Error: %s", outcome.err->text);
  return outcome.err;
}

}  // namespace trellick::base
