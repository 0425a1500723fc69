// A real systemd in a container (tools/systemd-box) from a GoogleTest test: boot a fresh Debian
// container over the day's root, run commands inside it as services of its systemd, read and write
// its files, and talk to it from its LAN.
//
//   e2e::SystemdBox box;
//   ASSERT_EQ(box.Boot(package), "");                       // returns once the system is up
//   box.WriteFile("/opt/trellick/config/applications.json", "[...]");
//   EXPECT_TRUE(box.Exec({"apt", "install", "-y", "/root/trellick.deb"}).ok());
//   EXPECT_EQ(box.Property("trellick", "ActiveState"), "active");
//   auto answer = box.Http("GET", "/api/ping");                // from the LAN side
//
// Every call is synchronous. The destructor removes the container, its files and namespaces.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lan.h"
#include "process.h"

namespace trellick::e2e {

class SystemdBox {
 public:
  // Why no container can run here (not root, a tool missing), or nothing. Whether one boots is
  // known only once Boot has tried.
  static std::optional<std::string> Unavailable();
  // tools/systemd-box (TRELLICK_SYSTEMD_BOX_TOOL overrides it).
  static std::string ToolPath();
  // Removes the containers of test processes that ended without removing them.
  static void RemoveAbandoned();

  SystemdBox();
  ~SystemdBox();
  SystemdBox(const SystemdBox&) = delete;
  SystemdBox& operator=(const SystemdBox&) = delete;

  // Boots the container (the first time over a fresh root with what `package` depends on). Returns
  // the failure's text, empty once its system runs.
  std::string Boot(const std::string& package = {});
  // Shuts the container down the way systemd does; its files stay for the next Boot.
  std::string PowerOff();

  const std::string& id() const { return id_; }
  // The container's network namespace (/run/netns/NAME), where its eth0 and routes live.
  std::string BoxNamespace() const { return "/run/netns/sdbox-" + id_; }
  std::string LanNamespace() const { return "/run/netns/sdlan-" + id_; }

  // A command inside the container, run as a service of its systemd, with `input` on its
  // standard input.
  ProgramResult Exec(const std::vector<std::string>& argv, std::string_view input = {}) const;
  // A file of the container, or nothing when it does not exist.
  std::optional<std::string> ReadFile(const std::string& path) const;
  bool WriteFile(const std::string& path, std::string_view content, const std::string& mode = "0644");
  bool Exists(const std::string& path) const;
  // A property of a unit (systemctl show -p NAME --value), without the line feed.
  std::string Property(const std::string& unit, const std::string& name) const;
  // The unit's journal (the agent's log and systemd's lines about it).
  std::string Journal(const std::string& unit) const;
  // An HTTP request from the LAN to the agent's API (http://192.0.2.10:8082 + path).
  HttpResponse Http(const std::string& method, const std::string& path,
                    std::chrono::seconds timeout = std::chrono::seconds(30)) const;
  // The last lines of the container's console (its boot and shutdown messages).
  std::string Console() const;

 private:
  ProgramResult Tool(const std::vector<std::string>& args, std::string_view input = {}) const;

  std::string id_;
  bool created_ = false;
};

}  // namespace trellick::e2e
