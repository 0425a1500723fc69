// The Jetson module the agent runs on, and the board setup of Orin modules: the fan controller's
// cool profile and a hardware clock kept in step with the system clock.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <thread>

#include "base/error.h"
#include "base/result.h"

namespace trellick::host {

// How often the Orin clock task copies the system clock to the hardware clock.
inline constexpr std::chrono::seconds kOrinClockPeriod{60};

// The module family: the kernel's Tegra chip identifier in decimal ("33" on Tegra210, "25" on
// Tegra194), or "orin" when the kernel gives none and the device-tree model names an Orin. Fails
// with 701: with the model query's failure as cause, or without cause when the model is no Orin.
base::Result<std::string, base::Error> GetDeviceType();

// Puts the fan controller into its cool profile unless it already reports it. Failures are plain
// lines on standard output.
void SetOrinFan();

// The fan profile, the system clock set once from the hardware clock, then the clock task, which
// is handed to the caller: it runs until the thread is asked to stop (never, in production).
[[nodiscard]] std::jthread ConfigureOrin();

// The clock task: every `period` (ticks missed while a command runs are not made up) the hardware
// clock takes the system time, until a stop is requested.
void RunOrinClock(std::stop_token stop, std::chrono::milliseconds period = kOrinClockPeriod);

}  // namespace trellick::host
