// The host's network as the agent sees it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/result.h"

namespace trellick::util {

// The host name, or an empty text when it cannot be read (the failure is logged).
std::string GetHostName();

// The names of the host's network interfaces, in the host's order (Error 701 when ifconfig fails,
// 402 when it lists nothing).
Result<std::vector<std::string>, Error> GetNetworkInterfaces();

// The host interface of the same kind as `in` (same leading letters) with the highest number, or
// an empty name when none fits.
std::string findLastInterface(std::string_view in);

}  // namespace trellick::util
