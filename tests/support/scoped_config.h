// The process-wide configuration for the life of one test: publishes a record and puts the one it
// replaced back at the end, so that no test leaves its settings to the next.
//
//   config::AppConfig settings;
//   settings.NetworkName = "eth0";
//   testing::ScopedConfig config(settings);
#pragma once

#include <memory>
#include <utility>

#include "config/config.h"

namespace trellick::testing {

// The settings of a typical appliance: eth0 as the configured interface and chrony's shipped
// makestep and maxdistance values.
inline config::AppConfig ApplianceSettings() {
  config::AppConfig settings;
  settings.NetworkName = "eth0";
  settings.NtpMakeStep = "1 -1";
  settings.NtpMaxDistance = "16.0";
  return settings;
}

class ScopedConfig {
 public:
  explicit ScopedConfig(config::AppConfig settings = {}) : previous_(config::Config()) {
    config::PublishConfig(std::move(settings));
  }
  ~ScopedConfig() { config::PublishConfig(*previous_); }
  ScopedConfig(const ScopedConfig&) = delete;
  ScopedConfig& operator=(const ScopedConfig&) = delete;

  // Publishes another record; the end of the scope still restores the first one's predecessor.
  void Set(config::AppConfig settings) { config::PublishConfig(std::move(settings)); }

 private:
  std::shared_ptr<const config::AppConfig> previous_;
};

}  // namespace trellick::testing
