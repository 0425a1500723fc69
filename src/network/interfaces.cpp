/*
 * Reads the host's network state. The host name comes from the hostname command, and interface
 * names and the inet address and mask come from kernel queries. DHCP and name servers come from
 * the netplan entry of the configured interface, and the routing table from "ip route". Failures
 * of running or querying become Error 701.
 */
#include "network/interfaces.h"

#include "base/command.h"
#include "base/log.h"
#include "base/text.h"
#include "config/config.h"
#include "network/kernel_queries.h"
#include "network/netplan.h"

namespace trellick::network {

std::string GetHostName() {
  auto result = base::RunCommand("hostname");
  if (!result) {
    base::Errorf("Error getting host name: %s", result.error().text);
    return {};
  }
  const std::string& out = result->Result;
  // Only the first line is kept: "box\n" gives "box", and output without a line break is returned
  // whole.
  return out.substr(0, out.find_first_of("\r\n"));
}

base::Result<std::vector<std::string>, base::Error> GetNetworkInterfaces() {
  // The names ifconfig -a would list, from the kernel without starting it.
  auto names = ListInterfaceNames();
  // The query's failure is kept as the cause under code 701; an empty list is 402.
  if (!names) return base::MakeError(base::StatusExecutingCommandError, names.error());
  if (names->empty()) return base::MakeError(base::StatusEmptyResult);
  return std::move(*names);
}

base::Result<IPAddress, base::Error> GetIPAddress(const std::string& net) {
  // The address and mask of ifconfig's inet line, from the kernel: this runs before every
  // discovery answer.
  IPAddress address;
  address.Interface = net;
  InetEntry inet = InterfaceInetEntry(net);
  address.IP = std::move(inet.ip);
  address.Mask = std::move(inet.mask);

  NetPlanRead read = getNetPlanConfig();
  // When the document cannot be read, the address and mask already found are discarded with the
  // result.
  if (read.err) return *read.err;
  const auto settings = config::Config();
  const auto& table = read.config.Network.Ethernets.Interface;
  // The entry is looked up under the configured NetworkName, not under `net`. The result therefore
  // pairs `net`'s address with the configured interface's settings.
  const auto entry = table.find(settings->NetworkName);
  if (entry == table.end()) return base::MakeError(base::StatusUnknownInterface);

  const auto& servers = entry->second.NameServers.Addresses;
  // Name servers in the netplan entry take precedence. Without them, the first server of the
  // agent's Dns setting fills DNS1 and DNS2 stays empty.
  if (!servers.empty()) {
    address.DNS1 = servers[0];
    if (servers.size() > 1) address.DNS2 = servers[1];
  } else {
    const auto dns = detail::NameServersOfSetting(settings->Dns, 1);
    if (!dns.servers.empty()) address.DNS1 = dns.servers.front();
  }
  // Only the exact text "yes" counts as DHCP.
  address.DHCP = entry->second.Dhcp4 == "yes";
  return address;
}

base::Result<std::string, base::Error> GetIpRoute() {
  auto result = base::RunCommandWoLog("ip route");
  // A failure of the command becomes Error 701 with the failure as its cause.
  if (!result) return base::MakeError(base::StatusExecutingCommandError, result.error());
  return std::move(result->Result);
}

}  // namespace trellick::network
