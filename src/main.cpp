// Trellick: the appliance's device-management agent. It takes no options and reads no
// environment; its working directory is its installation directory.
#include <malloc.h>

#include <csignal>
#include <stop_token>

#include "api/http_server.h"
#include "startup.h"

int main() {
  // One malloc arena for every thread. The agent's threads mostly wait; with an arena each, every
  // thread that ever allocated would hold its own pages for the life of the process (about
  // 130 KiB each), while glibc's per-thread caches keep small allocations off the arena's lock.
  // Set before any thread starts.
  mallopt(M_ARENA_MAX, 1);
  // A peer that goes away while the agent writes to it (a camera that resets its TLS connection,
  // an API client gone) must fail that write, not end the agent. Set before any thread starts, so
  // that every thread has it; the commands the agent runs get the default back.
  std::signal(SIGPIPE, SIG_IGN);
  // Every connection of the HTTP API holds a descriptor.
  trellick::api::RaiseOpenFileLimit();
  trellick::Initialise();
  // Nothing ever asks the agent to stop: the service manager ends the process.
  std::stop_source never;
  return trellick::EntryPoint(never.get_token());
}
