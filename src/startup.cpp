#include "startup.h"

#include <thread>
#include <vector>

#include "actions/watchdog.h"
#include "util/applications.h"
#include "util/camera_ntp_trigger.h"
#include "util/config.h"
#include "util/error.h"
#include "util/log.h"
#include "util/network.h"
#include "util/services.h"
#include "util/task.h"

namespace trellick {

void Initialise() {
  // A1: the camera trigger exists before any task can raise it.
  util::InitCameraNTPTrigger();
  // A2: the code table is written here only and read without a lock afterwards.
  util::InitErrorDescriptions();
  // A3: the configuration, which may wait up to 180 s for the default interface.
  if (auto config = util::GetConfig()) {
    util::PublishConfig(std::move(config).value());
  } else {
    util::Errorf("Init error: %s", config.error().text);
  }
  // A4: the netplan document arrives with the network configuration.
  // A5: "sudo pkill dhclient" arrives with the network configuration, together with the netplan
  //     document that takes over the addressing.
}

namespace {

// Every orderly way out of the entry point says so last.
struct ExitLine {
  ExitLine() = default;
  ExitLine(const ExitLine&) = delete;
  ExitLine& operator=(const ExitLine&) = delete;
  ~ExitLine() { util::Infof("Trellick exited"); }
};

}  // namespace

int EntryPoint(std::stop_token stop) {
  // B1
  util::Infof("Trellick started");
  const ExitLine exitLine;
  // Tasks started below; declared after the exit line so that they are stopped and joined before
  // it is written.
  std::vector<std::jthread> tasks;

  // B2
  util::Infof("Host name: %s", util::GetHostName());

  // B3  database tuning task: arrives with host upkeep.
  // B4  locale update: arrives with host upkeep.
  // B5
  if (auto err = util::LoadApplications()) {
    util::Errorf("%s", err->text);
    return 0;
  }
  // B6  machine identity: arrives with route tuning and machine identity.
  // B7  one-time NTP migration to chrony: arrives with time and NTP.
  // B8: chrony's restart policy, a minute from now.
  tasks.emplace_back([](std::stop_token st) { util::SetupServices(st); });
  // B9  device type and board setup: arrives with the Jetson board setup.
  // B10 current time zone: arrives with time and NTP.
  // B11 route tuning: arrives with route tuning and machine identity.
  // B12 chrony camera-server lines: arrives with time and NTP.
  // B13, in this order:
  // discovery: arrives with the discovery responder.
  // mounter: arrives with the data-drive mounter.
  // watchdog, with the settings of this moment.
  tasks.emplace_back(actions::WatchDog, *util::Config());
  // camera NTP monitor: arrives with camera time sync.
  // maintenance: arrives with host upkeep.
  // B14 the HTTP API: arrives with the HTTP server.

  // B15: wait for ever so that every other task keeps running.
  util::WaitForever(stop);
  for (auto& t : tasks) t.request_stop();
  return 0;
}

}  // namespace trellick
