#include "network/routes.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "base/command.h"

namespace trellick::network {

base::MaybeError MoveDefaultRoute(const std::string& gateway, const std::string& iface) {
  in_addr address{};
  if (gateway.find('\0') != std::string::npos ||
      ::inet_pton(AF_INET, gateway.c_str(), &address) != 1) {
    return base::MakeError(base::StatusGatewaySettingError,
                           base::Fail("invalid gateway: " + gateway + " is not an IPv4 address"));
  }
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address, text, sizeof text);
  // The route currently in place is deleted by its interface, whatever its gateway, so that the
  // route can move to a new gateway.
  if (auto err = base::RunProgramLogged({"sudo", "route", "del", "default", "dev", iface})) {
    return base::MakeError(base::StatusGatewaySettingError, *err);
  }
  if (auto err =
          base::RunProgramLogged({"sudo", "route", "add", "default", "gw", text, "dev", iface})) {
    return base::MakeError(base::StatusGatewaySettingError, *err);
  }
  return std::nullopt;
}

}  // namespace trellick::network
