// The settings catalog over HTTP on loopback: the first request, which builds the zone list (one
// shell running `date` once per zone), against the cached ones, which only read the host's zone.
//
//   trellick_catalog_bench CATALOG_FILE [CACHED_REQUESTS]
//
// The agent's own server, router and catalog handler run in this process, in a temporary working
// directory holding a copy of CATALOG_FILE. Only read-only commands reach the host: the zone list
// is taken from the tz database's index (what `timedatectl list-timezones` prints, without needing
// systemd), the offsets and the current zone come from `date` and /etc/timezone as on an appliance;
// any other command is refused. Each figure is printed beside a reference from the same run:
// the first request against one `bash -c true` start, the cached request against /api/notify on
// the same server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "api/handlers.h"
#include "api/http_server.h"
#include "api/router.h"
#include "base/command.h"
#include "base/error.h"
#include "base/log.h"
#include "settings/catalog.h"
#include "time/timezone.h"

namespace {

using namespace trellick;
using Clock = std::chrono::steady_clock;

constexpr const char* kZoneList =
    "awk '$1 == \"Z\" { print $2 } $1 == \"L\" { print $3 }' /usr/share/zoneinfo/tzdata.zi | "
    "LC_ALL=C sort -u | tr '\\n' ' '";

// Lets through only the catalog's read-only queries.
class ReadOnlyHost final : public base::ProcessRunner {
 public:
  base::ProcessOutcome Run(const base::ProcessSpec& spec) override {
    const std::vector<std::string>& argv = spec.argv;
    auto& system = base::SystemProcessRunner();
    if (argv.size() == 3 && argv[0] == "bash" && argv[1] == "-c") {
      const std::string& c = argv[2];
      if (c.starts_with("timedatectl list-timezones"))
        return system.Run({{"bash", "-c", kZoneList}, spec.capture, std::nullopt});
      if (c.starts_with("/bin/bash -c 'TZ=") || c == "cat /etc/timezone" ||
          (c.starts_with("TZ='") && c.ends_with("' date '+%z'"))) {
        return system.Run(spec);
      }
    }
    return {{}, base::Fail("refused by the benchmark: " + argv.back())};
  }
};

// One GET on a fresh connection; the whole answer, or nothing.
std::optional<std::string> get(std::uint16_t port, const std::string& path) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::optional<std::string> answer;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) {
    const std::string request =
        "GET " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
      std::string bytes;
      char buf[65536];
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
        bytes.append(buf, static_cast<std::size_t>(n));
      }
      answer = std::move(bytes);
    }
  }
  ::close(fd);
  return answer;
}

double millisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Median time of `count` GETs of `path`; fails (nothing) when an answer does not contain `expect`.
std::optional<double> timeRequests(std::uint16_t port, const std::string& path, int count,
                                   const std::string& expect) {
  std::vector<double> times;
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    auto answer = get(port, path);
    times.push_back(millisSince(start));
    if (!answer || answer->find(expect) == std::string::npos) return std::nullopt;
  }
  return median(times);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s CATALOG_FILE [CACHED_REQUESTS]\n", argv[0]);
    return 2;
  }
  const int cached = argc == 3 ? std::atoi(argv[2]) : 50;
  const auto catalog = std::filesystem::absolute(argv[1]);

  char dirTemplate[] = "/tmp/trellick-catalog-bench-XXXXXX";
  if (::mkdtemp(dirTemplate) == nullptr) return 1;
  const std::filesystem::path dir = dirTemplate;
  std::filesystem::copy_file(catalog, dir / "configcatalog.json");
  std::filesystem::current_path(dir);

  base::InitErrorDescriptions();
  // The log lines of the runs are not what is measured.
  base::ReplaceSink(base::Stream::Log, [](std::string_view) {});
  ReadOnlyHost host;
  base::ReplaceProcessRunner(&host);
  // As the start-up does: remember the current zone.
  auto zone = time::GetCurrentTimeZone();
  time::SetPrevTimeZone(zone ? *zone : std::string());

  api::Router router;
  router.Handle("/api/config/catalog", api::configCatalogHandler);
  router.Handle("/api/notify", api::notifyHandler);
  api::ServerOptions options;
  options.Address = "127.0.0.1";
  options.Port = 0;
  api::HttpServer server(
      [&router](api::ResponseWriter& w, const api::Request& r) { router.ServeHTTP(w, r); },
      options);
  if (auto err = server.Start()) {
    std::fprintf(stderr, "%s\n", err->text.c_str());
    return 1;
  }

  int status = 0;
  const auto firstStart = Clock::now();
  auto first = get(server.Port(), "/api/config/catalog");
  const double firstMs = millisSince(firstStart);
  if (!first || first->find("\"available_values\"") == std::string::npos) {
    std::fprintf(stderr, "the first catalog request did not give the zone list\n");
    status = 1;
  }
  const auto zones = time::ListTimeZones();
  const std::size_t zoneCount = zones ? zones->size() : 0;

  std::vector<double> spawns;
  for (int i = 0; i < 20; ++i) {
    const auto start = Clock::now();
    (void)base::SystemProcessRunner().Run(
        {{"bash", "-c", "true"}, base::Capture::Stdout, std::nullopt});
    spawns.push_back(millisSince(start));
  }
  const auto cachedMs =
      timeRequests(server.Port(), "/api/config/catalog", cached, "\"available_values\"");
  const auto notifyMs = timeRequests(server.Port(), "/api/notify", cached, "200 OK");
  if (!cachedMs || !notifyMs) {
    std::fprintf(stderr, "a cached request failed\n");
    status = 1;
  }

  std::printf(
      "catalog, first request (%zu zones)   %9.1f ms   reference: one bash start %.2f ms "
      "(x%.0f)\n",
      zoneCount, firstMs, median(spawns), firstMs / median(spawns));
  if (cachedMs && notifyMs) {
    std::printf(
        "catalog, cached request (median/%d) %9.2f ms   reference: /api/notify %.2f ms "
        "(x%.1f)\n",
        cached, *cachedMs, *notifyMs, *cachedMs / *notifyMs);
    std::printf("first / cached                      %9.0f x\n", firstMs / *cachedMs);
  }

  server.Stop();
  base::ReplaceProcessRunner(nullptr);
  std::filesystem::current_path("/");
  std::filesystem::remove_all(dir);
  return status;
}
