// The agent's HTTP server alone, for benchmarks: the server and router of the agent with only the
// routes that change nothing on the host (ping, notify, version), on a loopback port. It never runs
// the agent's start-up, its tasks or the handlers that change settings.
//
//   trellick_http_bench PORT VERSION_FILE
//
// Prints "listening on PORT" once it serves, then serves until SIGINT or SIGTERM. Ping runs the
// real shell command (`echo "OK"`), exactly as the agent does.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "api/handlers.h"
#include "api/http_server.h"
#include "api/router.h"
#include "base/error.h"
#include "base/log.h"

int main(int argc, char** argv) {
  using namespace trellick;
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s PORT VERSION_FILE\n", argv[0]);
    return 2;
  }
  const auto port = static_cast<std::uint16_t>(std::strtoul(argv[1], nullptr, 10));
  const std::string versionFile = argv[2];

  // Block the stop signals in every thread; the main thread waits for them below.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  api::RaiseOpenFileLimit();
  base::InitErrorDescriptions();

  api::Router router;
  router.Handle("/api/ping", api::pingHandler);
  router.Handle("/api/notify", api::notifyHandler);
  router.Handle("/api/version", [versionFile](api::ResponseWriter& w, const api::Request& r) {
    api::versionTimeHandler(w, r, versionFile);
  });

  api::ServerOptions options;
  options.Address = "127.0.0.1";
  options.Port = port;
  api::HttpServer server(
      [&router](api::ResponseWriter& w, const api::Request& r) { router.ServeHTTP(w, r); },
      options);
  if (auto err = server.Start()) {
    std::fprintf(stderr, "%s\n", err->text.c_str());
    return 1;
  }
  std::printf("listening on %u\n", static_cast<unsigned>(server.Port()));
  std::fflush(stdout);

  int signal = 0;
  sigwait(&stopSignals, &signal);
  server.Stop();
  return 0;
}
