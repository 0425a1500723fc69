// The host's routes: moving the default route to another gateway.
#pragma once

#include <string>

#include "base/error.h"

namespace trellick::network {

// Replaces the default route through `iface` by one via `gateway`. The gateway comes from a
// request: it must be a dotted IPv4 address and reaches the route tool only as an argument of its
// own. Error 303 when it is not an address or a route command fails.
base::MaybeError MoveDefaultRoute(const std::string& gateway, const std::string& iface);

}  // namespace trellick::network
