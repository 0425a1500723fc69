// The agent's local HTTP API on TCP port 8082: configuration, NTP and clock status, date and time,
// addressing, swap, version and ping, for management tools and the appliance's own services.
#pragma once

#include <cstdint>
#include <stop_token>

#include "api/http_server.h"

namespace trellick::api {

struct RouterSettings;

// How the API's server runs each request: the route table, each answer counted in the metrics.
Dispatcher NewDispatcher(const RouterSettings& settings);

// Serves the API with the server's options (by default port 8082 of every local address). Tells
// the service manager that the agent is ready once it has tried the port, whether or not it
// listens (a status line says which), and keeps its watchdog fed from the event loop. A port that
// cannot be had is logged once and tried again every ListenRetry (a minute) until it listens.
// Returns only when accepting fails for good (logged here) or when `stop` is requested, which
// production never does.
void Route(std::stop_token stop, const ServerOptions& options = {});

}  // namespace trellick::api
