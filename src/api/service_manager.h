// What the agent tells its service manager (systemd, through the unit's Type=notify and
// WatchdogSec=): that it is ready, once the start-up steps are done (whether or not the API could
// listen, which its status line tells), and that it is alive, from the API's event loop, so that
// an agent whose loop hangs is restarted.
//
// Both follow the service manager's notification protocol (NOTIFY_SOCKET, WATCHDOG_USEC and
// WATCHDOG_PID in the environment it starts the agent with). Started any other way, the agent sends
// nothing and arms no timer: an idle agent never wakes for them.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace boost::asio {
class io_context;
}

namespace trellick::api {

// Tells the service manager that the start-up has finished, with a status line for `systemctl
// status` (whether the API listens).
void NotifyReady(std::string_view status);

// Tells the service manager a new status line.
void NotifyStatus(std::string_view status);

// The watchdog time-out the service manager asked this process for, if it asked for one.
std::optional<std::chrono::microseconds> WatchdogTimeout();

// Sends a keep-alive at half the watchdog time-out, from a timer on `loop`: while the loop runs
// its work, the keep-alives go on; when it hangs, they stop. Does nothing when the service manager
// asked for no watchdog. The timer lives as long as the loop's work does.
void KeepWatchdogFed(boost::asio::io_context& loop);

}  // namespace trellick::api
