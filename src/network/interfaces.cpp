#include "network/interfaces.h"

#include "base/command.h"
#include "base/log.h"
#include "base/text.h"
#include "config/config.h"
#include "network/netplan.h"

namespace trellick::network {

std::string GetHostName() {
  auto result = base::RunCommand("hostname");
  if (!result) {
    base::Errorf("Error getting host name: %s", result.error().text);
    return {};
  }
  const std::string& out = result->Result;
  return out.substr(0, out.find_first_of("\r\n"));
}

base::Result<std::vector<std::string>, base::Error> GetNetworkInterfaces() {
  auto result = base::RunCommand(
      "ifconfig -a | sed -n 's/^\\([^ ]\\+\\).*/\"\\1\"/p' | paste -sd \",\" | tr -d '\"'");
  if (!result) return base::MakeError(base::StatusExecutingCommandError, result.error());
  const std::string& out = result->Result;
  if (out.empty()) return base::MakeError(base::StatusEmptyResult);
  // ifconfig prints each name followed by a colon.
  std::vector<std::string> names = base::SplitAt(out, ',');
  for (auto& name : names) {
    const auto first = name.find_first_not_of(" \t\r\n:");
    const auto last = name.find_last_not_of(" \t\r\n:");
    name = first == std::string::npos ? std::string() : name.substr(first, last - first + 1);
  }
  return names;
}

base::Result<IPAddress, base::Error> GetIPAddress(const std::string& net) {
  auto result =
      base::RunCommandWoLog("ifconfig " + base::ShellQuote(net) + " | grep inet | tr '\\n' ' '");
  if (!result) return base::MakeError(base::StatusExecutingCommandError, result.error());

  IPAddress address;
  address.Interface = net;
  // Later entries replace earlier ones: the last address and mask count.
  const auto pieces = base::SplitAt(result->Result, ' ');
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    if (pieces[i] == "inet") {
      address.IP = pieces[i + 1];
    } else if (pieces[i] == "netmask") {
      address.Mask = pieces[i + 1];
    }
  }

  NetPlanRead read = getNetPlanConfig();
  if (read.err) return *read.err;
  const auto settings = config::Config();
  const auto& table = read.config.Network.Ethernets.Interface;
  const auto entry = table.find(settings->NetworkName);
  if (entry == table.end()) return base::MakeError(base::StatusUnknownInterface);

  const auto& servers = entry->second.NameServers.Addresses;
  if (!servers.empty()) {
    address.DNS1 = servers[0];
    if (servers.size() > 1) address.DNS2 = servers[1];
  } else {
    const auto dns = detail::NameServersOfSetting(settings->Dns, 1);
    if (!dns.servers.empty()) address.DNS1 = dns.servers.front();
  }
  address.DHCP = entry->second.Dhcp4 == "yes";
  return address;
}

base::Result<std::string, base::Error> GetIpRoute() {
  auto result = base::RunCommandWoLog("ip route");
  if (!result) return base::MakeError(base::StatusExecutingCommandError, result.error());
  return std::move(result->Result);
}

}  // namespace trellick::network
