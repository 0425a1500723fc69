#include "fake_netplan_host.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace trellick::testing {

namespace {

std::optional<std::string> readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::filesystem::path& path, std::string_view content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

std::string netplanProgram() {
  for (const char* p : {"/usr/sbin/netplan", "/usr/bin/netplan", "/sbin/netplan"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "netplan";
}

}  // namespace

struct FakeNetplanHost::State {
  std::filesystem::path root;
  std::filesystem::path document;
  std::filesystem::path routeTable;
  mutable std::mutex m;
  int writes = 0;
  std::function<void()> beforeRead;  // set before the agent runs

  std::string tmp() const { return document.string() + ".tmp"; }

  // The real netplan on the directory: empty when it accepts the document, else its output. The
  // verdict on a text is remembered for the whole test run: netplan takes most of a second.
  std::string Generate() const {
    static std::mutex cacheMutex;
    static std::map<std::string, std::string> verdicts;
    const std::string text = readFile(document).value_or("");
    {
      std::lock_guard lock(cacheMutex);
      if (auto it = verdicts.find(text); it != verdicts.end()) return it->second;
    }
    std::error_code ec;
    std::filesystem::remove_all(root / "run", ec);
    const base::ProcessOutcome out = base::SystemProcessRunner().Run(
        {{netplanProgram(), "generate", "--root-dir", root.string()}, base::Capture::Combined, {}});
    const std::string verdict = out.err ? out.err->text + ": " + out.output : "";
    std::lock_guard lock(cacheMutex);
    verdicts[text] = verdict;
    return verdict;
  }

  std::optional<Outcome> Answer(const Call& call) {
    const std::string doc = document.string();
    const std::string dir = document.parent_path().string();
    std::lock_guard lock(m);
    if (call.command == "sudo dd of=" + tmp() + " conv=fsync status=none") {
      writeFile(tmp(), call.input.value_or(""));
      return Output("");
    }
    if (call.command == "sudo mv -f " + tmp() + " " + doc) {
      std::error_code ec;
      std::filesystem::rename(tmp(), document, ec);
      if (ec) return Exit(1);
      ++writes;
      return Output("");
    }
    if (call.command == "bash -c 'sudo touch " + doc + " && sudo chown $USER:$USER " + doc + "'") {
      if (!std::filesystem::exists(document)) writeFile(document, "");
      return Output("");
    }
    if (call.command == "sudo chmod 600 " + dir + "/*.yaml") {
      for (const auto& e : std::filesystem::directory_iterator(dir)) {
        if (e.path().extension() == ".yaml") {
          std::filesystem::permissions(
              e.path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        }
      }
      return Output("");
    }
    if (call.command == "sudo netplan generate" ||
        call.command == "sudo netplan generate && sudo netplan apply") {
      const std::string refused = Generate();
      return refused.empty() ? Output("") : Exit(1, refused);
    }
    return std::nullopt;
  }
};

FakeNetplanHost::FakeNetplanHost(FakeRunner& host)
    : state_(std::make_shared<State>()), previous_(network::detail::netplanFiles()) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "trellick-netplan-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  state_->root = tmpl;
  state_->document = state_->root / "etc/netplan/01-networkd.yaml";
  state_->routeTable = state_->root / "proc/net/route";
  std::filesystem::create_directories(state_->document.parent_path());
  std::filesystem::create_directories(state_->routeTable.parent_path());
  network::detail::netplanFiles() = {state_->document.string(), state_->routeTable.string(),
                                     [s = state_] {
                                       std::function<void()> hook;
                                       {
                                         std::lock_guard lock(s->m);
                                         hook = s->beforeRead;
                                       }
                                       if (hook) hook();
                                     }};
  host.Handle([s = state_](const Call& call) { return s->Answer(call); });
}

FakeNetplanHost::~FakeNetplanHost() {
  network::detail::netplanFiles() = previous_;
  std::error_code ec;
  std::filesystem::remove_all(state_->root, ec);
}

const std::filesystem::path& FakeNetplanHost::root() const { return state_->root; }

std::string FakeNetplanHost::DocumentPath() const { return state_->document.string(); }

std::optional<std::string> FakeNetplanHost::Document() const {
  std::lock_guard lock(state_->m);
  return readFile(state_->document);
}

void FakeNetplanHost::SetDocument(std::string_view text) {
  std::lock_guard lock(state_->m);
  writeFile(state_->document, text);
}

void FakeNetplanHost::RemoveDocument() {
  std::lock_guard lock(state_->m);
  std::filesystem::remove(state_->document);
}

void FakeNetplanHost::SetRouteTable(std::string_view text) {
  std::lock_guard lock(state_->m);
  writeFile(state_->routeTable, text);
}

void FakeNetplanHost::RemoveRouteTable() {
  std::lock_guard lock(state_->m);
  std::filesystem::remove(state_->routeTable);
}

void FakeNetplanHost::BeforeRead(std::function<void()> hook) {
  std::lock_guard lock(state_->m);
  state_->beforeRead = std::move(hook);
}

int FakeNetplanHost::Writes() const {
  std::lock_guard lock(state_->m);
  return state_->writes;
}

std::string FakeNetplanHost::Check() const {
  std::lock_guard lock(state_->m);
  return state_->Generate();
}

std::string FakeNetplanHost::RestrictCommand() const {
  return "sudo chmod 600 " + state_->document.parent_path().string() + "/*.yaml";
}
std::string FakeNetplanHost::CreateCommand() const {
  return "bash -c 'sudo touch " + DocumentPath() + " && sudo chown $USER:$USER " + DocumentPath() +
         "'";
}
std::string FakeNetplanHost::WriteCommand() const {
  return "sudo dd of=" + state_->tmp() + " conv=fsync status=none";
}
std::string FakeNetplanHost::MoveCommand() const {
  return "sudo mv -f " + state_->tmp() + " " + DocumentPath();
}

}  // namespace trellick::testing
