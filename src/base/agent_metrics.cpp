#include "base/agent_metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <vector>

#include "base/file.h"
#include "base/text.h"

#ifndef TRELLICK_VERSION
#define TRELLICK_VERSION "unknown"
#endif

namespace trellick::base::metrics {

namespace {

// The figures of /proc/self/stat that a scrape reports.
struct ProcessStat {
  double cpuSeconds = 0;
  double startedSinceBoot = 0;  // seconds
  double virtualBytes = 0;
  double residentBytes = 0;
};

double secondsOf(const timespec& t) { return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9; }

std::optional<ProcessStat> readProcessStat() {
  const auto text = ReadFile("/proc/self/stat");
  if (!text) return std::nullopt;
  // The command name, in parentheses, may hold blanks and parentheses itself: the fields that
  // follow are counted from the last closing one (the process state is field 3).
  const std::size_t close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string> fields;
  for (auto& f : SplitAt(TrimSpace(std::string_view(*text).substr(close + 1)), ' ')) {
    if (!f.empty()) fields.push_back(std::move(f));
  }
  auto field = [&fields](std::size_t number) -> double {
    const std::size_t at = number - 3;
    return at < fields.size() ? std::strtod(fields[at].c_str(), nullptr) : 0.0;
  };
  if (fields.size() < 22) return std::nullopt;
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  ProcessStat stat;
  stat.cpuSeconds = (field(14) + field(15)) / ticks;  // utime, stime
  stat.startedSinceBoot = field(22) / ticks;
  stat.virtualBytes = field(23);
  stat.residentBytes = field(24) * page;
  return stat;
}

// The entries of a directory of /proc, "." and ".." aside.
std::optional<double> entriesOf(const char* path) {
  DIR* dir = ::opendir(path);
  if (dir == nullptr) return std::nullopt;
  double n = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n;
}

// Descriptors open now, not counting the one that lists them.
std::optional<double> openDescriptors() {
  const auto n = entriesOf("/proc/self/fd");
  return n ? std::optional<double>(*n - 1) : std::nullopt;
}

// The process's start in Unix time: the kernel counts it from the boot. Worked out at the first
// scrape and kept, so that a change of the clock later does not move it.
double processStart(const ProcessStat& stat) {
  static const double start = [&stat] {
    timespec now{};
    timespec sinceBoot{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    ::clock_gettime(CLOCK_BOOTTIME, &sinceBoot);
    return secondsOf(now) - secondsOf(sinceBoot) + stat.startedSinceBoot;
  }();
  return start;
}

void readProcessFigures(AgentMetrics& m) {
  if (const auto stat = readProcessStat()) {
    m.startTime.Set({}, processStart(*stat));
    m.cpuSeconds.Set({}, stat->cpuSeconds);
    m.virtualMemory.Set({}, stat->virtualBytes);
    m.residentMemory.Set({}, stat->residentBytes);
  }
  // Threads as the task directory lists them (an emulator's /proc/self/stat may show none).
  if (const auto threads = entriesOf("/proc/self/task")) m.threads.Set({}, *threads);
  if (const auto fds = openDescriptors()) m.openFds.Set({}, *fds);
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    m.maxFds.Set({}, static_cast<double>(limit.rlim_cur));
  }
}

}  // namespace

AgentMetrics::AgentMetrics() {
  buildInfo.Set({TRELLICK_VERSION}, 1);
  hostChangesWaiting.Set({}, 0);
  // Counters whose label values are a fixed set are there from the start, at 0.
  for (const char* outcome : {"success", "exit_status", "signal", "timeout", "not_started"}) {
    hostCommands.Ensure({outcome});
  }
  dataDriveChecks.Ensure({});
  for (const char* result : {"ok", "failed"}) {
    dataDriveMounts.Ensure({result});
    dataDriveFormats.Ensure({result});
  }
  dataDriveFormatRefusals.Ensure({});
  for (const char* command : {"discovery", "force_ip", "log_server", "other"}) {
    discoveryRequests.Ensure({command});
  }
  discoveryAnswers.Ensure({});
  discoveryAnswersDropped.Ensure({});
  for (const char* result : {"applied", "refused", "ignored"}) forceIP.Ensure({result});
}

AgentMetrics& Agent() {
  static AgentMetrics metrics;
  return metrics;
}

std::string Exposition() {
  AgentMetrics& m = Agent();
  readProcessFigures(m);
  return m.registry.Text();
}

void CountHostCommand(const MaybeFailure& err) {
  std::string_view outcome = "success";
  if (err) {
    switch (err->kind) {
      case FailureKind::ExitStatus:
        outcome = "exit_status";
        break;
      case FailureKind::Signal:
        outcome = "signal";
        break;
      case FailureKind::Timeout:
        outcome = "timeout";
        break;
      default:
        // Nothing ran: the program was not found, or its pipe or input could not be made.
        outcome = "not_started";
        break;
    }
  }
  Agent().hostCommands.Add({outcome});
}

double UnixNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace trellick::base::metrics
