#include "api/service_manager.h"

#include <systemd/sd-daemon.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "base/log.h"

namespace trellick::api {

namespace {

// Sends one notification; a failure to reach the service manager is logged, never fatal.
void notify(const std::string& state) {
  const int r = sd_notify(0, state.c_str());
  if (r < 0) base::Errorf("Cannot notify the service manager (%s): %s", state, std::strerror(-r));
}

// A status line is one line.
std::string statusLine(std::string_view status) {
  std::string line = "STATUS=";
  for (const char c : status) line += (c == '\n' || c == '\r') ? ' ' : c;
  return line;
}

class KeepAlive : public std::enable_shared_from_this<KeepAlive> {
 public:
  KeepAlive(boost::asio::io_context& loop, std::chrono::microseconds interval)
      : timer_(loop), interval_(interval) {}

  void Arm() {
    timer_.expires_after(interval_);
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec) return;  // the loop is being shut down
      notify("WATCHDOG=1");
      self->Arm();
    });
  }

 private:
  boost::asio::steady_timer timer_;
  const std::chrono::microseconds interval_;
};

}  // namespace

void NotifyReady(std::string_view status) { notify("READY=1\n" + statusLine(status)); }

void NotifyStatus(std::string_view status) { notify(statusLine(status)); }

std::optional<std::chrono::microseconds> WatchdogTimeout() {
  std::uint64_t usec = 0;
  // Also checks WATCHDOG_PID: a command the agent runs inherits the environment but is not asked.
  if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return std::nullopt;
  return std::chrono::microseconds(usec);
}

void KeepWatchdogFed(boost::asio::io_context& loop) {
  const auto timeout = WatchdogTimeout();
  if (!timeout) return;
  // Half the time-out, as the service manager's documentation advises: one late keep-alive is
  // not yet a hang.
  // Armed on the loop itself, like every later turn.
  boost::asio::post(
      loop, [keepAlive = std::make_shared<KeepAlive>(loop, *timeout / 2)] { keepAlive->Arm(); });
}

}  // namespace trellick::api
