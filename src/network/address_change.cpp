#include "network/address_change.h"

#include "base/json.h"
#include "base/log.h"
#include "config/config.h"
#include "network/ip_text.h"
#include "network/netplan.h"

namespace trellick::network {

namespace {

// A request value shown in an answer: in JSON quotes, so that no character of it can break a line
// or pass for part of the message.
std::string shown(const std::string& value) {
  std::string out;
  base::json::WriteString(out, value);
  return out;
}

base::MaybeError checkNameServer(const std::string& value) {
  if (IsIPAddress(value)) return std::nullopt;
  return base::MakeError(base::StatusIPSettingError,
                         base::Fail("invalid name server " + shown(value) + ": not an IP address",
                                    base::FailureKind::Parse));
}

}  // namespace

base::MaybeError CheckIPAddress(const IPAddress& ip) {
  if (ip.Interface.empty() && config::Config()->NetworkName.empty()) {
    return base::MakeError(base::StatusEmptyRequest, base::Fail("Empty interface"));
  }
  if (ip.IP.empty() || ip.Mask.empty() || ip.DefaultGateway.empty()) {
    return base::MakeError(base::StatusEmptyRequest, base::Fail("Not enough parameters"));
  }
  const int prefix = PrefixLengthOfMask(ip.Mask);
  if (!InSameNetwork(ip.IP, prefix, ip.DefaultGateway)) {
    return base::MakeError(base::StatusNotSameNetwork, base::Fail("Not in the same network"));
  }
  if (!ip.DHCP) {
    // netplan refuses an address with prefix 0, and a document it refuses would stay behind for
    // the next boot.
    if (prefix == 0) {
      return base::MakeError(
          base::StatusIPSettingError,
          base::Fail("invalid mask " + shown(ip.Mask) + ": not a network mask of an IPv4 address",
                     base::FailureKind::Parse));
    }
    // Both parsed in the same-network rule. An address no host may have, or a gateway that is the
    // new address itself or no host of its network, would cut the appliance off or make it claim
    // another host's address (the router's, say).
    const IPv4 address = *ParseIPv4(ip.IP);
    std::optional<std::string> reason;
    if (auto host = UnusableHostReason(address, prefix)) {
      reason = "invalid address: " + *host;
    } else if (auto gateway =
                   UnusableGatewayReason(address, prefix, *ParseIPv4(ip.DefaultGateway))) {
      reason = "invalid gateway: " + *gateway;
    }
    if (reason) {
      return base::MakeError(base::StatusIPSettingError,
                             base::Fail(*reason, base::FailureKind::Parse));
    }
  }
  if (!ip.DNS1.empty()) {
    if (auto err = checkNameServer(ip.DNS1)) return err;
    if (!ip.DNS2.empty()) {
      if (auto err = checkNameServer(ip.DNS2)) return err;
    }
  }
  return std::nullopt;
}

base::MaybeError SetIPAddress(const IPAddress& ip) {
  base::Infof(
      "Setting ip address: interface=%s, ip=%s, mask=%s, gateway=%s, dhcp=%s, dns1=%s,dns2=%s,",
      ip.Interface, ip.IP, ip.Mask, ip.DefaultGateway, ip.DHCP, ip.DNS1, ip.DNS2);
  // The whole request is checked before the document is read: reading may already write it.
  if (auto refused = CheckIPAddress(ip)) {
    if (refused->Code == base::StatusNotSameNetwork) base::PrintLine("not in the same network");
    if (refused->Code == base::StatusIPSettingError) base::PrintLine("in the same network");
    return refused;
  }
  base::PrintLine("in the same network");
  const int prefix = PrefixLengthOfMask(ip.Mask);

  // One read-change-write-apply at a time: a request and a force-IP may arrive together.
  const auto lock = LockNetPlan();
  NetPlanRead read = getNetPlanConfig();
  if (read.err) return read.err;
  const std::string& name = config::Config()->NetworkName;
  if (name.empty()) return base::MakeError(base::StatusUnknownInterface);
  // A document without an entry for the configured interface gets one: the change names everything
  // the entry needs (an entry holding less would take the interface's address away).
  NetworkSection& network = read.config.Network;
  if (network.Version == 0) network.Version = 2;
  NetworkInterface entry = network.Ethernets.Interface[name];
  if (ip.DHCP) {
    entry.Dhcp4 = "yes";
    entry.DhcpId = "mac";
    entry.Gateway4.clear();
    entry.Addresses.clear();
  } else {
    entry.Dhcp4 = "no";
    entry.Addresses = {ip.IP + "/" + std::to_string(prefix)};
    entry.Gateway4 = ip.DefaultGateway;
  }
  if (!ip.DNS1.empty()) {
    entry.NameServers.Addresses = {ip.DNS1};
    if (!ip.DNS2.empty()) entry.NameServers.Addresses.push_back(ip.DNS2);
  }
  network.Ethernets.Interface[name] = std::move(entry);
  return WriteNetPlan(read.config);
}

base::MaybeFailure SetIP(const std::string& ip, const std::string& mask, const std::string& gateway,
                         bool dhcp) {
  IPAddress request;
  request.Interface = config::Config()->NetworkName;
  request.IP = ip;
  request.Mask = mask;
  request.DefaultGateway = gateway;
  request.DHCP = dhcp;
  if (auto err = SetIPAddress(request)) {
    return err->Err ? *err->Err : base::Fail(base::DescribeError(*err));
  }
  return std::nullopt;
}

}  // namespace trellick::network
