// The application watchdog: pings the health endpoint of every watched application in turn and
// restarts, through systemd, a running service that stops answering or answers wrongly. After the
// agent starts and after every restart decision, services get a grace period before the watchdog
// acts again, unless some service answers well in between.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/applications.h"
#include "config/config.h"

namespace trellick::supervision {

// The task body: cycles over the applications with a pause of WatchDogTimeout seconds between
// cycles, for the life of the process (until `stop` is requested). `config` is the copy taken when
// the task was started; later changes of the configuration are not seen.
void WatchDog(std::stop_token stop, config::AppConfig config);

// "systemctl status NAME.service": true only when it succeeds and reports "Active: active".
bool checkServiceRunning(std::string_view service);
// "systemctl stop NAME.service"; Error 104 with the cause on failure.
base::MaybeError stopService(std::string_view service);
// "systemctl start NAME.service"; Error 103 with the cause on failure.
base::MaybeError startService(std::string_view service);
// Stops, then starts the service; a failed stop is returned and nothing is started.
base::MaybeError restartService(std::string_view service);

namespace detail {

// Each ping request may take this long in all (connecting, the answer and its body).
inline constexpr std::chrono::milliseconds kPingTimeout{10000};

// Whether a name from the applications list can stand in a systemctl command line: the characters
// of a systemd unit name (letters, digits, ':', '_', '.', '@' and '-', not first) and nothing a
// shell would read as syntax. Escaped unit names (with '\') are not accepted.
bool isValidServiceName(std::string_view name);

// What one ping gave.
struct PingResult {
  bool responded = false;  // an HTTP answer (any status) arrived
  bool good = false;       // and its whole body is exactly "OK"
  std::string error;       // why no answer came, when none did
};

// The watchdog's HTTP client: one libcurl handle, made once and reused for every ping. It never
// follows redirects, uses no proxy, and reads at most three bytes of a body (enough to tell "OK"
// from anything else) before it drops the transfer.
class Pinger {
 public:
  explicit Pinger(std::chrono::milliseconds timeout = kPingTimeout);
  ~Pinger();
  Pinger(const Pinger&) = delete;
  Pinger& operator=(const Pinger&) = delete;

  // GET http://127.0.0.1:PORT/api/ping, with a second attempt when the first gives no answer.
  // A stop request cuts a request short.
  PingResult Ping(std::int64_t port, std::stop_token stop = {});

 private:
  struct Handle;
  std::unique_ptr<Handle> h_;
};

// What the watchdog takes from its surroundings; tests replace the clock and the pause.
struct WatchDogHooks {
  using TimePoint = std::chrono::steady_clock::time_point;
  std::function<TimePoint()> now;  // default: the steady clock
  // Pauses between cycles; false when stopped. Default: an interruptible sleep.
  std::function<bool(std::stop_token, std::chrono::seconds)> wait;
  // The watched applications, read at the start of every cycle. Default: a copy of
  // config::Applications().
  std::function<std::vector<config::Application>()> applications;
  std::chrono::milliseconds pingTimeout = kPingTimeout;
};

// The watchdog's state and its cycle.
class Watcher {
 public:
  explicit Watcher(config::AppConfig config, WatchDogHooks hooks = {});

  // One pass over the applications.
  void Cycle(std::stop_token stop = {});
  // Cycles with the configured pause between them until stopped.
  void Run(std::stop_token stop);

 private:
  void examine(const config::Application& app, std::stop_token stop);
  double secondsSinceLastRestart() const;

  config::AppConfig config_;
  WatchDogHooks hooks_;
  Pinger pinger_;
  WatchDogHooks::TimePoint coreLastRestart_;
  bool corePinged_ = false;
  std::set<std::string> reportedNames_;  // invalid names already logged
};

}  // namespace detail

}  // namespace trellick::supervision
