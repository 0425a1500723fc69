#include "network/routes.h"

#include "base/command.h"
#include "network/ip_text.h"

namespace trellick::network {

base::MaybeError ReplaceDefaultRoute(const std::string& gateway, const std::string& iface) {
  const auto address = ParseIPv4(gateway);
  if (!address) {
    return base::MakeError(base::StatusGatewaySettingError,
                           base::Fail("invalid gateway: " + gateway + " is not an IPv4 address",
                                      base::FailureKind::Parse));
  }
  if (auto err = base::RunProgramLogged({"sudo", "ip", "route", "replace", "default", "via",
                                         FormatIPv4(*address), "dev", iface})) {
    return base::MakeError(base::StatusGatewaySettingError, *err);
  }
  return std::nullopt;
}

}  // namespace trellick::network
