#include "network/routes.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "base/command.h"

namespace trellick::network {

std::optional<std::string> ParseIPv4(std::string_view text) {
  const std::string value(text);
  in_addr address{};
  if (value.find('\0') != std::string::npos || ::inet_pton(AF_INET, value.c_str(), &address) != 1) {
    return std::nullopt;
  }
  char dotted[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address, dotted, sizeof dotted);
  return std::string(dotted);
}

base::MaybeError ReplaceDefaultRoute(const std::string& gateway, const std::string& iface) {
  const auto address = ParseIPv4(gateway);
  if (!address) {
    return base::MakeError(base::StatusGatewaySettingError,
                           base::Fail("invalid gateway: " + gateway + " is not an IPv4 address",
                                      base::FailureKind::Parse));
  }
  if (auto err = base::RunProgramLogged(
          {"sudo", "ip", "route", "replace", "default", "via", *address, "dev", iface})) {
    return base::MakeError(base::StatusGatewaySettingError, *err);
  }
  return std::nullopt;
}

}  // namespace trellick::network
