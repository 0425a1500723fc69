// The process's start: initialisation, then the entry point's one-time steps in their fixed order,
// then the long-running tasks and the HTTP API.
#pragma once

#include <stop_token>

namespace trellick {

// Initialisation, before the entry point: the camera trigger, the code table, the configuration.
void Initialise();

// The entry point. Returns only on an orderly end of the start (its value is the exit status) or
// when `stop` is requested (tests); in production it serves and then waits for ever.
int EntryPoint(std::stop_token stop);

}  // namespace trellick
