// The netplan side of the host for the life of one test: a directory that plays the root file
// system (etc/netplan/01-networkd.yaml, proc/net/route), and a fake runner that answers the
// agent's commands on it the way the host would: the document is read through cat and tr, written
// through dd and mv, restricted by chmod, and "netplan generate" is the real netplan, run on the
// directory, so that a document the real netplan refuses fails the way it would on an appliance.
//
//   testing::FakeRunner host;
//   testing::FakeNetplanHost netplan(host);
//   netplan.SetDocument("network:\n  version: 2\n...");
//   ... code under test ...
//   EXPECT_EQ(netplan.Document(), "...");
//   EXPECT_EQ(netplan.Check(), "");   // the real netplan accepts it
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fake_runner.h"
#include "network/netplan.h"

namespace trellick::testing {

// The document of an appliance whose eth0 has a static address, 192.0.2.10/24 through 192.0.2.1.
inline constexpr const char* kStaticEth0Document =
    "network:\n"
    "  version: 2\n"
    "  renderer: networkd\n"
    "  ethernets:\n"
    "    eth0:\n"
    "      dhcp4: \"no\"\n"
    "      addresses:\n"
    "        - 192.0.2.10/24\n"
    "      gateway4: 192.0.2.1\n"
    "      nameservers:\n"
    "        addresses:\n"
    "          - 192.0.2.1\n";

class FakeNetplanHost {
 public:
  explicit FakeNetplanHost(FakeRunner& host);
  ~FakeNetplanHost();
  FakeNetplanHost(const FakeNetplanHost&) = delete;
  FakeNetplanHost& operator=(const FakeNetplanHost&) = delete;

  const std::filesystem::path& root() const;
  std::string DocumentPath() const;
  // The document's content; nothing when it does not exist.
  std::optional<std::string> Document() const;
  void SetDocument(std::string_view text);
  void RemoveDocument();
  void SetRouteTable(std::string_view text);
  void RemoveRouteTable();
  // Runs `hook` whenever the agent reads the document, before the read is answered (outside every
  // lock of the fake host, so that it may wait for another task).
  void BeforeRead(std::function<void()> hook);
  // How many times the document was replaced through the privileged write.
  int Writes() const;
  // What the real "netplan generate" says about the document as it stands: empty when it accepts
  // it, else its output.
  std::string Check() const;

  // The commands, as the agent words them, for the test's own directory.
  std::string RestrictCommand() const;
  std::string CreateCommand() const;
  std::string WriteCommand() const;  // the dd that receives the document
  std::string MoveCommand() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  network::detail::NetplanFiles previous_;
};

}  // namespace trellick::testing
