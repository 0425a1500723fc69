/*
 * Drives one container through the external systemd-box tool. Exec, ReadFile, WriteFile, Exists,
 * Property and Journal all pass through Tool, which prefixes "--id ID" to a verb and runs the tool
 * synchronously. Boot must come first: it sets created_ before the tool runs, so the destructor
 * stops the container even after a failed boot. Http bypasses the tool and reaches the container
 * from its LAN namespace, and Console reads the console log kept under the run directory.
 */
#include "systemd_box.h"

#include <unistd.h>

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
  // The program name is passed as $1 rather than spliced into the script, so the shell never
  // parses it; "_" fills $0.
  return RunProgram({"sh", "-c", "command -v \"$1\" >/dev/null", "_", program}).ok();
}

}  // namespace

std::string SystemdBox::ToolPath() {
  const char* tool = std::getenv("TRELLICK_SYSTEMD_BOX_TOOL");
  // An empty environment value counts as unset and falls back to the compiled-in path.
  return tool != nullptr && *tool != '\0' ? tool : TRELLICK_SYSTEMD_BOX_TOOL;
}

std::optional<std::string> SystemdBox::Unavailable() {
  // Only the first failing check's reason is returned, in this order: root, then the tool, then
  // each program on PATH.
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
  // Each leftover id gets a stop; results are ignored, so one failure does not keep the rest from
  // being tried.
  for (const auto& id : AbandonedTestIds(kRunDir)) RunProgram({ToolPath(), "--id", id, "stop"});
}

SystemdBox::SystemdBox() : id_(NewTestId()) {}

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
  // "--" keeps a path that starts with a dash from being read as an option; any failure, including
  // a missing file, gives nothing.
  ProgramResult r = Exec({"cat", "--", path});
  if (!r.ok()) return std::nullopt;
  return std::move(r.out);
}

bool SystemdBox::WriteFile(const std::string& path, std::string_view content,
                           const std::string& mode) {
  // install -D creates missing parent directories and applies the mode; the content arrives on the
  // command's standard input.
  return Exec({"install", "-D", "-m", mode, "/dev/stdin", path}, content).ok();
}

bool SystemdBox::Exists(const std::string& path) const {
  return Exec({"test", "-e", path}).ok();
}

std::string SystemdBox::Property(const std::string& unit, const std::string& name) const {
  std::string value = Exec({"systemctl", "show", "--property", name, "--value", unit}).out;
  // Only one trailing line feed is removed.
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
  // Reads the last 40 lines of RUN_DIR/ID/console.log on the host, not inside the container.
  return RunProgram({"tail", "-n", "40", std::string(kRunDir) + "/" + id_ + "/console.log"}).out;
}

}  // namespace trellick::e2e
