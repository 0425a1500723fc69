// The host's network as the agent sees it.
#pragma once

#include <string>

namespace trellick::util {

// The host name, or an empty text when it cannot be read (the failure is logged).
std::string GetHostName();

}  // namespace trellick::util
