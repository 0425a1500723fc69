#include "startup.h"

#include <thread>
#include <utility>
#include <vector>

#include "api/routes.h"
#include "base/command.h"
#include "base/error.h"
#include "base/log.h"
#include "base/task.h"
#include "cameras/camera_ntp_monitor.h"
#include "cameras/camera_ntp_trigger.h"
#include "config/applications.h"
#include "config/config.h"
#include "discovery/discovery.h"
#include "host/board.h"
#include "host/locale.h"
#include "host/maintenance.h"
#include "host/mysql.h"
#include "host/services.h"
#include "host/swap.h"
#include "network/interfaces.h"
#include "network/machine_id.h"
#include "network/netplan.h"
#include "network/route_tuning.h"
#include "storage/mounter.h"
#include "supervision/watchdog.h"
#include "time/chrony_conf.h"
#include "time/chrony_migration.h"
#include "time/timezone.h"

namespace trellick {

namespace {

// The trigger exists before any task can raise it: the chrony move at start may already do so.
void startCameraTrigger() { cameras::InitCameraNTPTrigger(); }

// The configuration may wait up to 180 s for the default interface. When it cannot be loaded the
// agent goes on with an empty one, so that the API still answers.
void loadConfiguration() {
  config::ConfigSources sources;
  sources.interfaces = network::GetNetworkInterfaces;
  if (auto config = config::GetConfig({}, sources)) {
    config::PublishConfig(std::move(config).value());
  } else {
    base::Errorf("Init error: %s", config.error().text);
  }
}

// A missing or unusable netplan document is created, and the configured interface's entry gets its
// name servers, before any request is served.
void readNetplanDocument() { (void)network::getNetPlanConfig(); }

// The addressing belongs to netplan alone.
void stopDhclient() { (void)base::RunCommand("sudo pkill dhclient"); }

void logHostName() { base::Infof("Host name: %s", network::GetHostName()); }

// The database is tuned two minutes from now, counted from here, once MySQL has started.
void tuneMysqlLater(std::vector<std::jthread>& tasks) {
  tasks.emplace_back([](std::stop_token st) { host::TuneMysqlLater(st); });
}

// A locale that cannot be put in place ends the start.
bool updateLocale(const StartOptions& options) {
  if (auto err = host::UpdateLocale(options.localeFile)) {
    base::Errorf("%s", base::DescribeError(*err));
    return false;
  }
  return true;
}

// Without the list of applications the watchdog has nothing to watch: the start ends.
bool loadApplications() {
  if (auto err = config::LoadApplications()) {
    base::Errorf("%s", err->text);
    return false;
  }
  return true;
}

// The configured swap, applied at every start. A configuration that failed to load has no swap
// settings: swap is then left as it is rather than switched off on empty values.
void changeSwap() {
  const auto config = config::Config();
  if (!config->SwapEnabled || !config->SwapSize) {
    base::Infof("No swap settings loaded: swap left unchanged");
    return;
  }
  (void)host::ChangeSwapWithConfig({config->SwapEnabled, config->SwapSize});
}

// What the board needs: swap on Tegra210 modules, fan and clock on Orin modules.
void setUpBoard(std::vector<std::jthread>& tasks) {
  auto type = host::GetDeviceType();
  if (!type) {
    base::Errorf("Error getting device type: %s", type.error().Message);
    return;
  }
  base::Infof("Device Type: %s", *type);
  if (*type == "33") {
    changeSwap();
  } else if (*type == "orin") {
    tasks.push_back(host::ConfigureOrin());
  }
}

// The zone label later changes are compared with; an unreadable zone is remembered as empty.
void rememberTimeZone() {
  auto zone = time::GetCurrentTimeZone();
  time::SetPrevTimeZone(zone ? std::move(zone).value() : std::string());
}

void makeChronyServeCameras() {
  if (auto err = time::EnsureChronyCameraServerConfig()) {
    base::Errorf("Error applying chrony camera server config: %s", base::DescribeError(*err));
  }
}

// Keeps the pipeline's cameras on the appliance's time: a pass now, then periodically and whenever
// a new time configuration asks for one.
void runCameraNTPMonitor(std::stop_token stop, const std::string& pipelineFile) {
  cameras::MonitorOptions monitor;
  monitor.pipelineFile = pipelineFile;
  cameras::RunCameraNTPMonitor(std::move(stop), std::move(monitor));
}

// Serves the HTTP API (trying its port again while another process holds it); returns only when
// accepting fails for good, which it has logged.
void serveApi(std::stop_token stop, const StartOptions& options) {
  api::ServerOptions server;
  server.Address = options.apiAddress;
  server.Port = options.apiPort;
  api::Route(std::move(stop), server);
}

// Every orderly way out of the entry point says so last.
struct ExitLine {
  ExitLine() = default;
  ExitLine(const ExitLine&) = delete;
  ExitLine& operator=(const ExitLine&) = delete;
  ~ExitLine() { base::Infof("Trellick exited"); }
};

}  // namespace

void Initialise() {
  startCameraTrigger();
  // The code table is written here only and read without a lock afterwards.
  base::InitErrorDescriptions();
  loadConfiguration();
  readNetplanDocument();
  stopDhclient();
}

int EntryPoint(std::stop_token stop, const StartOptions& options) {
  base::Infof("Trellick started");
  const ExitLine exitLine;
  // Declared after the exit line, so that the tasks are stopped and joined before it is written.
  std::vector<std::jthread> tasks;

  logHostName();
  tuneMysqlLater(tasks);
  if (!updateLocale(options)) return 0;
  if (!loadApplications()) return 0;
  network::CheckAndSetMachineId();
  time::moveTimeServiceToChrony();
  // chrony's restart policy, a minute from now, once start-up has made its own chrony changes.
  tasks.emplace_back([](std::stop_token st) { host::SetupServices(st); });
  setUpBoard(tasks);
  rememberTimeZone();
  // rto_min on every route: one pass now, then every minute.
  tasks.push_back(network::RunSetIpParameters());
  makeChronyServeCameras();
  // Management tools find the appliance, change its address and announce their log collector.
  tasks.emplace_back(discovery::Discovery, discovery::DiscoveryOptions{options.discoveryHost});
  // The data-drive mounter works on the settings of this moment.
  tasks.emplace_back(storage::Mount, *config::Config());
  // The watchdog works on the settings of this moment.
  tasks.emplace_back(supervision::WatchDog, *config::Config());
  tasks.emplace_back(runCameraNTPMonitor, options.cameraPipelineFile);
  tasks.emplace_back([](std::stop_token st) { host::RunMaintenance(st); });

  serveApi(stop, options);
  // Without the API the other tasks keep running.
  base::WaitForever(stop);
  for (auto& t : tasks) t.request_stop();
  return 0;
}

}  // namespace trellick
