// The host's default route through the managed interface.
#pragma once

#include <string>

#include "base/error.h"
#include "base/result.h"

namespace trellick::network {

// Moves the default route through `iface` to `gateway` in one replacing step ("sudo ip route
// replace default via GW dev IFACE", started without a shell): at no moment is the appliance
// without a default route. Error 303 when the gateway is not a dotted IPv4 address (nothing runs)
// or the route tool fails (the previous route is still in place).
base::MaybeError ReplaceDefaultRoute(const std::string& gateway, const std::string& iface);

// Checks a gateway that the default route through `iface` is to move to, before anything runs: a
// dotted IPv4 address and, unless it is the route's present gateway `current` (so that the route
// stays as it is), a usable gateway of the network the interface has now (UnusableGatewayReason:
// not 0.0.0.0, the interface's own address, the network's network or broadcast address, loopback,
// multicast, nor outside the network). Gives the gateway in plain dotted form, or Error 303 saying
// why it cannot be one.
base::Result<std::string, base::Error> CheckDefaultGateway(const std::string& gateway,
                                                           const std::string& current,
                                                           const std::string& iface);

}  // namespace trellick::network
