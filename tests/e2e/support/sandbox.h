// The appliance sandbox (tools/sandbox) from a GoogleTest test: start a fresh appliance, set up its
// files and the stand-ins' answers, start the installed agent in it, talk to it from the LAN, and
// read back its log, the journal of host commands and its files.
//
//   e2e::Sandbox box;
//   ASSERT_EQ(box.Start(), "");                          // the appliance, without the agent
//   box.WriteFile("/etc/timezone", "Europe/Berlin\n");   // per-test files ...
//   box.SetState("clock-synchronized", "no");           // ... and stand-in state
//   ASSERT_EQ(box.StartAgent(), "");
//   EXPECT_TRUE(box.WaitForLog("Trellick started"));
//   auto answer = box.Http("GET", "/api/ping");          // from the management tool's side
//   EXPECT_THAT(box.Journal(), Contains("sudo systemctl restart chrony"));
//
// Every call is synchronous. The destructor stops the sandbox and removes all of it.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lan.h"
#include "process.h"

namespace trellick::e2e {

struct SandboxOptions {
  std::string board{};                    // orin-nx (the default), orin-nano, nano, xavier-nx, none
  std::string hostname{};                 // the default is kesto-ID
  std::vector<std::string> fileTrees{};   // directories laid over the appliance's files, in order
  std::vector<std::string> stateTrees{};  // directories laid over the stand-ins' default state
};

enum class Side { Appliance, Lan };

// A real block device of the host lent to the appliance (tools/sandbox drive add).
struct Drive {
  std::string name;    // the kernel name the product information lists: "zram0", "loop3p1"
  std::string path;    // its node, the same on the host and on the appliance: "/dev/zram0"
  std::string number;  // "MAJOR:MINOR"
  std::string kind;    // how it was had: new-zram, free-zram or loop
};

class Sandbox {
 public:
  // Why no sandbox can run here (not root, no namespaces, the agent not installed), or nothing.
  static std::optional<std::string> Unavailable();
  // True where the end-to-end tests must run rather than skip (CI=true).
  static bool MustRun();
  // tools/sandbox and the agent's install directory (overridable through the environment
  // variables TRELLICK_SANDBOX_TOOL and TRELLICK_E2E_INSTALL_DIR).
  static std::string ToolPath();
  static std::string InstallDir();
  // An id no other sandbox of this machine uses (the process id and a counter).
  static std::string NewId();
  // Stops the sandboxes of test processes that ended without stopping them (killed by a time-out,
  // say): those whose id names a process that no longer runs.
  static void RemoveAbandoned();

  explicit Sandbox(std::string id = NewId());
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  // Builds the appliance, without the agent. Returns the failure's text, empty on success.
  std::string Start(const SandboxOptions& options = {});
  // What StartAgent waits for: the API answering from the LAN (the whole start-up has run), or the
  // log's "Trellick started" (the first step of the start-up).
  enum class Wait { Api, Started };
  // Starts the agent and waits until it is ready. Returns the failure's text (the agent exited, or
  // was not ready in time), empty on success. A build without the API waits for Started.
  std::string StartAgent(Wait wait = Wait::Api,
                         std::chrono::seconds timeout = std::chrono::seconds(180));
  void StopAgent();
  // Removes every namespace, mount, interface and process of the sandbox.
  std::string Stop();
  bool started() const { return started_; }

  const std::string& id() const { return id_; }
  // A value of `tools/sandbox info`: APPLIANCE_IP, APPLIANCE_HOSTNAME, NS_APPLIANCE, NS_LAN,
  // GATEWAY_IP, MANAGER_IP, BOX_DIR, INIT_PID, ...
  std::string Info(const std::string& key) const;
  std::string ApplianceNamespace() const { return "/run/netns/" + Info("NS_APPLIANCE"); }
  std::string LanNamespace() const { return "/run/netns/" + Info("NS_LAN"); }

  // An appliance file as the appliance sees it, or nothing when it does not exist.
  std::optional<std::string> ReadFile(const std::string& path) const;
  bool WriteFile(const std::string& path, std::string_view content, const std::string& mode = {});
  bool RemoveFile(const std::string& path);

  // Lends the appliance a drive of `size` ("64M"): a new zram disk, else an unused one claimed
  // under a lock, else a loop device's partition. Gives what each way gave when none could be had,
  // empty on success. Stop gives it back (resets, removes or detaches it).
  std::string AddDrive(const std::string& size, Drive* drive);

  // The stand-ins' state (tools/sandbox.d/README-section.md lists the keys).
  void SetState(const std::string& key, std::string_view value);
  std::optional<std::string> State(const std::string& key) const;
  // Calls whose journal line matches `glob` exit with `exitStatus` and print `output`.
  void Answer(const std::string& glob, int exitStatus,
              const std::optional<std::string>& output = {});

  // The stand-ins' journal: one call per line, its arguments as received.
  std::vector<std::string> Journal() const;
  void ClearJournal();

  // The agent's standard error (its log) and standard output since it last started.
  std::string Log() const;
  std::string Stdout() const;
  // The log's messages: its lines without the date and time.
  std::vector<std::string> LogMessages() const;
  // Waits until a log line contains `text`. False when the time is up or the agent has exited
  // without writing it.
  bool WaitForLog(std::string_view text,
                  std::chrono::seconds timeout = std::chrono::seconds(30)) const;
  // Waits until the log holds the message (a whole line without its time) at least `times` times.
  bool WaitForLogCount(std::string_view message, std::size_t times,
                       std::chrono::seconds timeout = std::chrono::seconds(30)) const;
  // Waits until `done` holds for the whole log (woken by every write to it).
  bool WaitForLogWhere(const std::function<bool(const std::string& log)>& done,
                       std::chrono::seconds timeout = std::chrono::seconds(30)) const;
  // The agent's exit status ("killed" when it was stopped), or nothing while it runs.
  std::optional<std::string> AgentExit() const;

  // A command on the appliance (its namespaces, root, stand-ins; working directory /opt/trellick)
  // or on the LAN side, with `input` on its standard input.
  ProgramResult Exec(Side side, const std::vector<std::string>& argv,
                     std::string_view input = {}) const;
  // tools/sandbox --id ID ARGS...
  ProgramResult Tool(const std::vector<std::string>& args, std::string_view input = {}) const;

  // An HTTP request from the LAN to the agent's API (http://APPLIANCE_IP:8082 + path).
  HttpResponse Http(const std::string& method, const std::string& path,
                    const std::string& body = {}) const;
  // A UDP socket on the LAN side (the management tool's), bound to `port` (0: any).
  UdpSocket LanUdp(std::uint16_t port = 0) const;

 private:
  std::string BoxFile(const std::string& name) const;
  void LoadInfo();

  std::string id_;
  bool started_ = false;
  std::vector<std::pair<std::string, std::string>> info_;
  // The command lines of "tools/sandbox exec appliance|lan", asked for once per start.
  std::vector<std::string> appliancePrefix_;
  std::vector<std::string> lanPrefix_;
};

}  // namespace trellick::e2e
