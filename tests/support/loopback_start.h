// Start options for tests that run the whole entry point: the HTTP API on a free port of the
// loopback address, never the appliance's own port on every address of the developer's machine,
// the default-locale file and the camera list in the test's working directory, never the
// machine's own, and the discovery responder on the loopback address.
#pragma once

#include "startup.h"

namespace trellick::testing {

inline const StartOptions kLoopbackStart{"127.0.0.1", 0, "default-locale", "pipeline-config.json",
                                         "127.0.0.1"};

}  // namespace trellick::testing
