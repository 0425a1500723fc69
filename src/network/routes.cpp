/*
 * Checks a gateway for the interface's current IPv4 network and replaces the default route through
 * it with the ip tool. Both functions parse the gateway first; every refusal goes through refused,
 * which wraps the reason as a gateway-setting error of parse kind. CheckDefaultGateway only reads
 * the interface's address and mask, while ReplaceDefaultRoute runs the command without those
 * checks.
 */
#include "network/routes.h"

#include "base/command.h"
#include "network/ip_text.h"
#include "network/kernel_queries.h"

namespace trellick::network {

namespace {

base::Error refused(const std::string& reason) {
  return base::MakeError(base::StatusGatewaySettingError,
                         base::Fail("invalid gateway: " + reason, base::FailureKind::Parse));
}

}  // namespace

base::Result<std::string, base::Error> CheckDefaultGateway(const std::string& gateway,
                                                           const std::string& current,
                                                           const std::string& iface) {
  const auto parsed = ParseIPv4(gateway);
  if (!parsed) return refused(gateway + " is not an IPv4 address");
  std::string dotted = FormatIPv4(*parsed);
  // The present gateway is accepted before the interface is looked at, so the route can stay as it
  // is even when the interface has no usable address.
  if (dotted == current) return dotted;
  const InetEntry inet = InterfaceInetEntry(iface);
  const auto address = ParseIPv4(inet.ip);
  if (!address) return refused("interface " + iface + " has no IPv4 address to reach it through");
  if (auto reason = UnusableGatewayReason(*address, PrefixLengthOfMask(inet.mask), *parsed)) {
    return refused(*reason);
  }
  return dotted;
}

base::MaybeError ReplaceDefaultRoute(const std::string& gateway, const std::string& iface) {
  const auto address = ParseIPv4(gateway);
  if (!address) return refused(gateway + " is not an IPv4 address");
  // The address is passed in its formatted form, and each argument stays a word of its own.
  if (auto err = base::RunProgramLogged({"sudo", "ip", "route", "replace", "default", "via",
                                         FormatIPv4(*address), "dev", iface})) {
    return base::MakeError(base::StatusGatewaySettingError, *err);
  }
  return std::nullopt;
}

}  // namespace trellick::network
