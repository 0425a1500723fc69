// The process's start: initialisation, then the entry point's one-time steps in their fixed order,
// then the long-running tasks and the HTTP API.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>

#include "api/http_server.h"
#include "cameras/camera_ntp_monitor.h"
#include "host/locale.h"

namespace trellick {

// Where the agent meets the host's network and its locale file. Production takes the defaults;
// tests listen on a free port of the loopback address so that they never take the appliance's own
// port on every address.
struct StartOptions {
  // The HTTP API's local address (empty: every address, IPv6 and IPv4) and port (0: a free one).
  std::string apiAddress;
  std::uint16_t apiPort = api::kPort;
  // The default-locale file the start-up rewrites; tests keep it in their working directory.
  std::string localeFile = host::kDefaultLocaleFile;
  // The video pipeline's camera list, read by the camera NTP monitor.
  std::string cameraPipelineFile = cameras::kPipelineConfigFile;
  // The discovery responder's address in place of the configured one (tests: loopback).
  std::optional<std::string> discoveryHost;
};

// Initialisation, before the entry point: the camera trigger, the code table, the configuration.
void Initialise();

// The entry point. Returns only on an orderly end of the start (its value is the exit status) or
// when `stop` is requested (tests); in production it serves and then waits for ever.
int EntryPoint(std::stop_token stop, const StartOptions& options = {});

}  // namespace trellick
