// Trellick: the appliance's device-management agent. It takes no options and reads no
// environment; its working directory is its installation directory.
#include <stop_token>

#include "api/http_server.h"
#include "startup.h"

int main() {
  // Every connection of the HTTP API holds a descriptor.
  trellick::api::RaiseOpenFileLimit();
  trellick::Initialise();
  // Nothing ever asks the agent to stop: the service manager ends the process.
  std::stop_source never;
  return trellick::EntryPoint(never.get_token());
}
