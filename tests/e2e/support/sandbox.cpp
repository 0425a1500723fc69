#include "sandbox.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "base/unique_fd.h"

#ifndef TRELLICK_SANDBOX_TOOL
#error "TRELLICK_SANDBOX_TOOL must name tools/sandbox"
#endif
#ifndef TRELLICK_E2E_INSTALL_DIR
#error "TRELLICK_E2E_INSTALL_DIR must name the agent's install directory for the tests"
#endif

namespace trellick::e2e {

using base::UniqueFd;

namespace fs = std::filesystem;

namespace {

// An unset or empty variable gives the fallback, so an empty override cannot blank a path.
std::string FromEnvironment(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

std::optional<std::string> ReadHostFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

}  // namespace

std::string Sandbox::ToolPath() {
  return FromEnvironment("TRELLICK_SANDBOX_TOOL", TRELLICK_SANDBOX_TOOL);
}

std::string Sandbox::InstallDir() {
  return FromEnvironment("TRELLICK_E2E_INSTALL_DIR", TRELLICK_E2E_INSTALL_DIR);
}

bool Sandbox::MustRun() { return FromEnvironment("CI", "") == "true"; }

std::optional<std::string> Sandbox::Unavailable() {
  // The cheap checks come first; only the last two start programs: a throwaway unshare that must
  // make mount, PID, UTS and IPC namespaces, then ip netns list.
  if (::geteuid() != 0) return "the appliance sandbox needs root";
  if (!fs::exists(ToolPath())) return "no sandbox tool at " + ToolPath();
  if (!fs::exists(InstallDir() + "/trellick")) {
    return "the agent is not installed in " + InstallDir() +
           " (ctest installs it before the e2e tests: cmake --install BUILD --prefix DIR)";
  }
  const ProgramResult ns =
      RunProgram({"unshare", "--mount", "--pid", "--uts", "--ipc", "--fork", "true"});
  if (!ns.ok()) return "cannot create namespaces here: " + FailureText(ns);
  const ProgramResult ip = RunProgram({"ip", "netns", "list"});
  if (!ip.ok()) return "no network namespaces here: " + FailureText(ip);
  return std::nullopt;
}

std::string Sandbox::NewId() { return NewTestId(); }

void Sandbox::RemoveAbandoned() {
  for (const auto& id : AbandonedTestIds("/run/trellick-sandbox")) {
    RunProgram({ToolPath(), "--id", id, "stop"});
  }
}

Sandbox::Sandbox(std::string id) : id_(std::move(id)) {}

Sandbox::~Sandbox() {
  if (started_) Stop();
}

ProgramResult Sandbox::Tool(const std::vector<std::string>& args, std::string_view input) const {
  std::vector<std::string> argv{ToolPath(), "--id", id_};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv, input);
}

std::string Sandbox::Start(const SandboxOptions& options) {
  std::vector<std::string> args{"start", "--no-agent", "--install", InstallDir()};
  if (!options.board.empty()) args.insert(args.end(), {"--board", options.board});
  if (!options.hostname.empty()) args.insert(args.end(), {"--hostname", options.hostname});
  for (const auto& d : options.fileTrees) args.insert(args.end(), {"--files", d});
  for (const auto& d : options.stateTrees) args.insert(args.end(), {"--state", d});
  started_ = true;  // a failed start may leave parts behind; Stop removes them
  const ProgramResult r = Tool(args);
  if (!r.ok()) return FailureText(r);
  // Info and the prefixes are loaded only after a successful start; after a failure Exec answers
  // that the sandbox is not running.
  LoadInfo();
  return {};
}

void Sandbox::LoadInfo() {
  // Everything is cleared first, so a restart never keeps the previous run's values.
  info_.clear();
  appliancePrefix_.clear();
  lanPrefix_.clear();
  for (auto* prefix : {&appliancePrefix_, &lanPrefix_}) {
    const ProgramResult r =
        Tool({"exec-prefix", prefix == &appliancePrefix_ ? "appliance" : "lan"});
    std::size_t start = 0;
    // exec-prefix ends each argument with a NUL byte, so arguments may hold blanks: "a\0b\0"
    // yields {"a", "b"}, and a trailing piece without a NUL is dropped.
    for (std::size_t end; (end = r.out.find('\0', start)) != std::string::npos; start = end + 1) {
      prefix->push_back(r.out.substr(start, end - start));
    }
  }
  const ProgramResult r = Tool({"info"});
  for (const auto& line : Lines(r.out)) {
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    // Values come shell-quoted (printf %q); the ones used here hold no special characters apart
    // from escaped blanks.
    std::string value;
    for (std::size_t i = eq + 1; i < line.size(); ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) ++i;
      value += line[i];
    }
    // Repeated keys are all kept in order, and Info returns the first of them.
    info_.emplace_back(line.substr(0, eq), value);
  }
}

// An unknown key, or any key before Start succeeded, gives an empty string.
std::string Sandbox::Info(const std::string& key) const {
  for (const auto& [k, v] : info_) {
    if (k == key) return v;
  }
  return {};
}

std::string Sandbox::StartAgent(Wait wait, std::chrono::seconds timeout) {
  const ProgramResult r = Tool({"agent", "start", "--wait", wait == Wait::Api ? "api" : "started",
                                "--timeout", std::to_string(timeout.count())});
  return r.ok() ? std::string() : FailureText(r);
}

void Sandbox::StopAgent() { Tool({"agent", "stop"}); }

std::string Sandbox::Stop() {
  started_ = false;
  const ProgramResult r = Tool({"stop"});
  return r.ok() ? std::string() : FailureText(r);
}

std::string Sandbox::AddDrive(const std::string& size, Drive* drive) {
  const ProgramResult r = Tool({"drive", "add", "--size", size});
  if (!r.ok()) return FailureText(r);
  *drive = {};
  for (const auto& line : Lines(r.out)) {
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    std::string value = line.substr(eq + 1);
    if (key == "DRIVE") drive->name = std::move(value);
    if (key == "DRIVE_DEV") drive->path = std::move(value);
    if (key == "DRIVE_NUMBER") drive->number = std::move(value);
    if (key == "DRIVE_KIND") drive->kind = std::move(value);
  }
  // Fields start empty and keys missing from the output leave them so; the path and kind may stay
  // empty, the name and number may not.
  if (drive->name.empty() || drive->number.empty()) return "drive add gave no drive: " + r.out;
  return {};
}

std::string Sandbox::BoxFile(const std::string& name) const { return Info("BOX_DIR") + "/" + name; }

std::optional<std::string> Sandbox::ReadFile(const std::string& path) const {
  // Straight through the appliance's root, resolving symbolic links inside it as the appliance
  // would (an absolute link target is taken inside the appliance's root, not the host's).
  const UniqueFd root(
      ::open(("/proc/" + Info("INIT_PID") + "/root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  // The root is opened through /proc/INIT_PID/root, and with RESOLVE_IN_ROOT even ".." cannot
  // climb above it.
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC;
  how.resolve = RESOLVE_IN_ROOT;
  const UniqueFd file(root.valid() ? static_cast<int>(::syscall(SYS_openat2, root.get(),
                                                                path.c_str(), &how, sizeof how))
                                   : -1);
  if (!file.valid()) {
    // A missing file or path component means nothing; any other errno falls back to running cat
    // through the tool.
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    ProgramResult r = Tool({"cat", path});  // a kernel without openat2
    if (!r.ok()) return std::nullopt;
    return std::move(r.out);
  }
  std::string content;
  char buffer[65536];
  // Reads until end-of-file; a read error ends the loop and returns what was read so far.
  for (ssize_t n; (n = ::read(file.get(), buffer, sizeof buffer)) > 0;) {
    content.append(buffer, static_cast<std::size_t>(n));
  }
  return content;
}

bool Sandbox::WriteFile(const std::string& path, std::string_view content,
                        const std::string& mode) {
  // The path is passed as $1 and the mode as $2 after the placeholder $0 "_", so the shell never
  // parses them; the parent directory is made, the content arrives on standard input, and chmod
  // runs only for a non-empty mode.
  return Exec(
             Side::Appliance,
             {"bash", "-c",
              R"sh(mkdir -p "$(dirname "$1")" && cat >"$1" && { [[ -z $2 ]] || chmod "$2" "$1"; })sh",
              "_", path, mode},
             content)
      .ok();
}

bool Sandbox::RemoveFile(const std::string& path) {
  // With -rf, directories go too and a missing path still succeeds; "--" keeps a path starting
  // with "-" from being read as an option.
  return Exec(Side::Appliance, {"rm", "-rf", "--", path}).ok();
}

namespace {

// Replaces a host file whole, so that a stand-in never reads half of it.
void ReplaceHostFile(const std::string& path, std::string_view content) {
  fs::create_directories(fs::path(path).parent_path());
  // Written beside the target, so the rename stays on one filesystem and replaces the file in one
  // step.
  const std::string temporary = path + ".new";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  fs::rename(temporary, path);
}

}  // namespace

void Sandbox::SetState(const std::string& key, std::string_view value) {
  ReplaceHostFile(BoxFile("state/" + key), value);
}

std::optional<std::string> Sandbox::State(const std::string& key) const {
  return ReadHostFile(BoxFile("state/" + key));
}

void Sandbox::Answer(const std::string& glob, int exitStatus,
                     const std::optional<std::string>& output) {
  // One line of state/answers: GLOB <tab> EXIT <tab> STDOUT-FILE.
  static std::atomic<int> outputs{0};
  std::string file;
  if (output) {
    // The counter is shared by every Sandbox of the process, so output files never collide: the
    // first answer with output writes answers.d/e2e-0.out.
    file = "answers.d/e2e-" + std::to_string(outputs++) + ".out";
    ReplaceHostFile(BoxFile("state/" + file), *output);
  }
  // Rules are appended, never replaced, so earlier answers stay in force; an answer without output
  // leaves the third field empty.
  std::ofstream rules(BoxFile("state/answers"), std::ios::app);
  rules << glob << '\t' << exitStatus << '\t' << file << '\n';
}

std::vector<std::string> Sandbox::Journal() const {
  return Lines(ReadHostFile(BoxFile("journal")).value_or(""));
}

void Sandbox::ClearJournal() { std::ofstream(BoxFile("journal"), std::ios::trunc); }

std::string Sandbox::Log() const { return ReadHostFile(BoxFile("agent.stderr")).value_or(""); }

std::string Sandbox::Stdout() const { return ReadHostFile(BoxFile("agent.stdout")).value_or(""); }

std::vector<std::string> Sandbox::LogMessages() const {
  std::vector<std::string> messages;
  // A line loses its first 20 characters only when it is longer than 20 and has '/' at index 4 and
  // a blank at index 10; any other line passes whole.
  for (auto& line : Lines(Log())) {
    // "YYYY/MM/DD HH:MM:SS message"
    messages.push_back(line.size() > 20 && line[4] == '/' && line[10] == ' ' ? line.substr(20)
                                                                             : line);
  }
  return messages;
}

std::optional<std::string> Sandbox::AgentExit() const {
  auto status = ReadHostFile(BoxFile("agent.exit"));
  // One trailing newline is dropped, so a file holding "0\n" gives "0".
  if (status && !status->empty() && status->back() == '\n') status->pop_back();
  return status;
}

bool Sandbox::WaitForLog(std::string_view text, std::chrono::seconds timeout) const {
  return WaitForLogWhere(
      [text](const std::string& log) { return log.find(text) != std::string::npos; }, timeout);
}

bool Sandbox::WaitForLogCount(std::string_view message, std::size_t times,
                              std::chrono::seconds timeout) const {
  return WaitForLogWhere(
      [&](const std::string&) {
        const auto messages = LogMessages();
        return static_cast<std::size_t>(std::count(messages.begin(), messages.end(), message)) >=
               times;
      },
      timeout);
}

bool Sandbox::WaitForLogWhere(const std::function<bool(const std::string& log)>& done,
                              std::chrono::seconds timeout) const {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  // The log is a file in the box directory: wake up whenever something there is written.
  const UniqueFd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  // Without inotify the poll below gets a -1 descriptor, which poll ignores, so each pass just
  // sleeps up to a second.
  if (watch.valid()) {
    ::inotify_add_watch(watch.get(), Info("BOX_DIR").c_str(),
                        IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE);
  }
  for (;;) {
    // The exit is checked before the log is read, so a line written just before the agent exited
    // is still seen, and false comes only after that last look.
    const bool exited = AgentExit().has_value();
    if (done(Log())) return true;
    if (exited) return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    // At most a second at a time, in case a write slipped in before the watch was set.
    pollfd p{watch.get(), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 1000)));
    char drain[4096];
    // Events are drained without being looked at; the watch only wakes the loop.
    while (watch.valid() && ::read(watch.get(), drain, sizeof drain) > 0) {
    }
  }
}

ProgramResult Sandbox::Exec(Side side, const std::vector<std::string>& argv,
                            std::string_view input) const {
  // The cached prefix is copied, so appending argv leaves it as LoadInfo built it.
  std::vector<std::string> command = side == Side::Appliance ? appliancePrefix_ : lanPrefix_;
  if (command.empty()) {
    ProgramResult none;
    none.err = "the sandbox is not running";
    return none;
  }
  command.insert(command.end(), argv.begin(), argv.end());
  return RunProgram(command, input);
}

HttpResponse Sandbox::Http(const std::string& method, const std::string& path,
                           const std::string& body) const {
  return HttpRequest(LanNamespace(), method, Info("API_URL") + path, body);
}

UdpSocket Sandbox::LanUdp(std::uint16_t port) const {
  return UdpSocket::Open(LanNamespace(), port);
}

}  // namespace trellick::e2e
