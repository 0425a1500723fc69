// The interface list and addresses as ifconfig would show them and the host name, as the IP
// endpoints read them. The fuzzer's bytes stand for the kernel's answers: /proc/net/dev's text,
// the names of the host's IPv4 addresses (each line of the input that holds a colon, up to its
// first blank), and the first two lines as the managed interface's address and mask; every host
// command prints them too. The netplan document lives in a scratch directory.
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "config/config.h"
#include "fuzz_support.h"
#include "network/interfaces.h"
#include "network/kernel_queries.h"
#include "network/netplan.h"

using namespace trellick;

namespace {

std::string input;

network::InetEntry inetEntry(const std::string&) {
  const auto lines = base::SplitAt(input, '\n');
  network::InetEntry entry;
  if (!lines.empty()) entry.ip = lines[0];
  if (lines.size() > 1) entry.mask = lines[1];
  return entry;
}

base::Result<std::vector<std::string>> interfaceNames() {
  std::vector<std::string> addressNames;
  for (const auto& line : base::SplitAt(input, '\n')) {
    if (line.find(':') == std::string::npos) continue;
    addressNames.push_back(line.substr(0, line.find_first_of(" \t")));
  }
  return network::detail::InterfaceNamesOf(input, std::move(addressNames));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool once = [] {
    config::AppConfig c;
    c.NetworkName = "eth0";
    c.Dns = "192.0.2.53,8.8.8.8";
    config::PublishConfig(c);
    network::detail::netplanFiles().document = fuzz::WriteScratchFile(
        "01-networkd.yaml",
        "network:\n  version: 2\n  renderer: networkd\n  ethernets:\n    eth0:\n      dhcp4: "
        "\"no\"\n      addresses:\n      - 192.0.2.10/24\n      gateway4: 192.0.2.1\n      "
        "nameservers:\n        addresses: []\n");
    network::detail::netplanFiles().routeTable = fuzz::WriteScratchFile("route", "");
    network::detail::ReplaceKernelNetwork({inetEntry, interfaceNames});
    return true;
  }();
  (void)once;
  input.assign(fuzz::AsText(data, size));
  auto& host = fuzz::OutputRunner::Install();
  host.output = input;
  host.fail = false;
  (void)network::GetHostName();
  (void)network::GetNetworkInterfaces();
  (void)network::GetIPAddress("eth0");
  return 0;
}
