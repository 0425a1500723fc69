// The host's default route through the managed interface.
#pragma once

#include <string>

#include "base/error.h"

namespace trellick::network {

// Moves the default route through `iface` to `gateway` in one replacing step ("sudo ip route
// replace default via GW dev IFACE", started without a shell): at no moment is the appliance
// without a default route. Error 303 when the gateway is not a dotted IPv4 address (nothing runs)
// or the route tool fails (the previous route is still in place).
base::MaybeError ReplaceDefaultRoute(const std::string& gateway, const std::string& iface);

}  // namespace trellick::network
