// ifconfig's interface list and addresses and the host name, as the IP endpoints read them (every
// host command answers with the fuzzer's bytes; the netplan document lives in a scratch
// directory).
#include "config/config.h"
#include "fuzz_support.h"
#include "network/host_interfaces.h"
#include "network/interfaces.h"
#include "network/netplan.h"

using namespace trellick;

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
    network::ReplaceHostInterfaceLister([] {
      network::HostInterface eth0{
          "eth0", {2, 0x54, 0x52, 0, 2, 10}, {{{192, 0, 2, 10}, {255, 255, 255, 0}}}};
      return base::Result<std::vector<network::HostInterface>>(
          std::vector<network::HostInterface>{eth0});
    });
    return true;
  }();
  (void)once;
  auto& host = fuzz::OutputRunner::Install();
  host.output = std::string(fuzz::AsText(data, size));
  host.fail = false;
  (void)network::GetHostName();
  (void)network::GetNetworkInterfaces();
  (void)network::GetIPAddress("eth0");
  return 0;
}
