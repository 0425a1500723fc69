#include "systemd_box.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

#ifndef TRELLICK_SYSTEMD_BOX_TOOL
#error "TRELLICK_SYSTEMD_BOX_TOOL must name tools/systemd-box"
#endif

namespace trellick::e2e {

namespace {

constexpr const char* kApiUrl = "http://192.0.2.10:8082";
constexpr const char* kRunDir = "/run/trellick-systemd-box";

bool OnPath(const std::string& program) {
  return RunProgram({"sh", "-c", "command -v \"$1\" >/dev/null", "_", program}).ok();
}

// e2e-PID-N: a container of this test process.
std::string NewBoxId() {
  static std::atomic<int> counter{0};
  return "e2e-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

}  // namespace

std::string SystemdBox::ToolPath() {
  const char* tool = std::getenv("TRELLICK_SYSTEMD_BOX_TOOL");
  return tool != nullptr && *tool != '\0' ? tool : TRELLICK_SYSTEMD_BOX_TOOL;
}

std::optional<std::string> SystemdBox::Unavailable() {
  if (::geteuid() != 0) return "a container needs root";
  if (!std::filesystem::exists(ToolPath())) return "no container tool at " + ToolPath();
  for (const char* program : {"systemd-nspawn", "mmdebstrap", "nsenter", "ip"}) {
    if (!OnPath(program)) {
      return std::string(program) + " is missing (tools/install-deps installs it)";
    }
  }
  return std::nullopt;
}

void SystemdBox::RemoveAbandoned() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(kRunDir, ec)) {
    const std::string id = entry.path().filename().string();
    if (id.rfind("e2e-", 0) != 0) continue;
    const std::size_t dash = id.find('-', 4);
    if (dash == std::string::npos) continue;
    const std::string pid = id.substr(4, dash - 4);
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (std::filesystem::exists("/proc/" + pid)) continue;
    RunProgram({ToolPath(), "--id", id, "stop"});
  }
}

SystemdBox::SystemdBox() : id_(NewBoxId()) {}

SystemdBox::~SystemdBox() {
  if (created_) Tool({"stop"});
}

ProgramResult SystemdBox::Tool(const std::vector<std::string>& args,
                               std::string_view input) const {
  std::vector<std::string> argv{ToolPath(), "--id", id_};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv, input);
}

std::string SystemdBox::Boot(const std::string& package) {
  std::vector<std::string> args{"boot"};
  if (!package.empty()) args.insert(args.end(), {"--package", package});
  created_ = true;  // a failed boot may leave parts behind; the destructor removes them
  const ProgramResult r = Tool(args);
  return r.ok() ? std::string() : FailureText(r);
}

std::string SystemdBox::PowerOff() {
  const ProgramResult r = Tool({"poweroff"});
  return r.ok() ? std::string() : FailureText(r);
}

ProgramResult SystemdBox::Exec(const std::vector<std::string>& argv,
                               std::string_view input) const {
  std::vector<std::string> args{"exec"};
  args.insert(args.end(), argv.begin(), argv.end());
  return Tool(args, input);
}

std::optional<std::string> SystemdBox::ReadFile(const std::string& path) const {
  ProgramResult r = Exec({"cat", "--", path});
  if (!r.ok()) return std::nullopt;
  return std::move(r.out);
}

bool SystemdBox::WriteFile(const std::string& path, std::string_view content,
                           const std::string& mode) {
  return Exec({"install", "-D", "-m", mode, "/dev/stdin", path}, content).ok();
}

bool SystemdBox::Exists(const std::string& path) const {
  return Exec({"test", "-e", path}).ok();
}

std::string SystemdBox::Property(const std::string& unit, const std::string& name) const {
  std::string value = Exec({"systemctl", "show", "--property", name, "--value", unit}).out;
  if (!value.empty() && value.back() == '\n') value.pop_back();
  return value;
}

std::string SystemdBox::Journal(const std::string& unit) const {
  // -m: the agent gives the machine an identity of its own, and the journal files keep the first.
  return Exec({"journalctl", "-m", "--no-pager", "-o", "short-monotonic", "-u", unit}).out;
}

HttpResponse SystemdBox::Http(const std::string& method, const std::string& path,
                              std::chrono::seconds timeout) const {
  return HttpRequest(LanNamespace(), method, kApiUrl + path, {}, timeout);
}

std::string SystemdBox::Console() const {
  return RunProgram({"tail", "-n", "40", std::string(kRunDir) + "/" + id_ + "/console.log"}).out;
}

}  // namespace trellick::e2e
