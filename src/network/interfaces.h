// The host's network as the agent sees it.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace trellick::network {

// The host name, or an empty text when it cannot be read (the failure is logged).
std::string GetHostName();

// The names of the host's network interfaces, in the host's order (Error 701 when ifconfig fails,
// 402 when it lists nothing).
base::Result<std::vector<std::string>, base::Error> GetNetworkInterfaces();

}  // namespace trellick::network
