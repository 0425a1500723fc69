// The agent's metrics: every family it exposes on GET /metrics, in one place, in the order of the
// answer. Each subsystem counts into its families where it decides (one call at the decision);
// a scrape reads the process's own figures from /proc/self and writes every family. Serving a
// scrape starts no process and reads no other file.
//
// Label values stay few: fixed sets written here (outcomes, kinds, results), or one per
// application and camera of the files the agent reads, bounded by kMaxSeries.
#pragma once

#include <string>

#include "base/metrics.h"
#include "base/result.h"

namespace trellick::base::metrics {

// Members are built in the order they are declared, so registry exists before any family below is
// constructed against it, and the families follow one another in that same order.
struct AgentMetrics {
  AgentMetrics();

  // Every family below, in the order of the answer.
  Registry registry;

  // ---- The agent ----
  Family buildInfo{registry,
                   "trellick_build_info",
                   "The agent's version, in the label (always 1).",
                   Type::Gauge,
                   {"version"}};
  // Like the other unlabelled families down to threads, this one is filled at each scrape from the
  // figures Exposition reads under /proc/self, not counted by a subsystem.
  Family startTime{registry, "trellick_process_start_time_seconds",
                   "When the agent's process started, in seconds since the Unix epoch.",
                   Type::Gauge};
  // A counter by type, yet set to the process's total at each scrape rather than incremented; it
  // only grows because the process's CPU time does.
  Family cpuSeconds{registry, "trellick_process_cpu_seconds_total",
                    "User and system CPU time the agent has spent, in seconds.", Type::Counter};
  // Bytes, not pages: one series, overwritten at each scrape.
  Family residentMemory{registry, "trellick_process_resident_memory_bytes",
                        "Memory of the agent held in RAM, in bytes.", Type::Gauge};
  // Bytes as well, read at the same scrape as the resident figure, so the two can be compared
  // series against series.
  Family virtualMemory{registry, "trellick_process_virtual_memory_bytes",
                       "Virtual memory size of the agent, in bytes.", Type::Gauge};
  // Set against maxFds, this shows how near the agent is to its limit; past it, the pipe and memfd
  // each host command needs cannot be opened and the command fails before it starts.
  Family openFds{registry, "trellick_process_open_fds", "Descriptors the agent holds open.",
                 Type::Gauge};
  // The limit as read at each scrape, not a figure fixed at start-up.
  Family maxFds{registry, "trellick_process_max_fds", "The agent's limit of open descriptors.",
                Type::Gauge};
  // One series, read at each scrape like the other process figures.
  Family threads{registry, "trellick_process_threads", "Threads of the agent.", Type::Gauge};

  // ---- The HTTP API ----
  Family apiRequests{registry,
                     "trellick_api_requests_total",
                     "Requests answered by the API, by route (other: a path it does not serve, "
                     "and requests the server answered itself) and status class (2xx ... 5xx).",
                     Type::Counter,
                     {"route", "status"}};
  // The result label takes only the three values named in the help text, so each endpoint has at
  // most three series.
  Family hostChanges{registry,
                     "trellick_api_host_changes_total",
                     "Changes of the host asked through the API, by endpoint and result: ok, "
                     "failed (answered with an error), busy (refused at once, the queue was full).",
                     Type::Counter,
                     {"endpoint", "result"}};
  // Unlabelled, and it counts only changes that are queued, so it reads 0 while one change runs
  // and none waits behind it.
  Family hostChangesWaiting{registry, "trellick_api_host_changes_waiting",
                            "Changes of the host waiting in the queue behind the one that runs.",
                            Type::Gauge};

  // ---- Host commands ----
  Family hostCommands{registry,
                      "trellick_host_commands_total",
                      "Host commands run, by outcome: success, exit_status (a non-zero status), "
                      "signal (killed by a signal), timeout (killed past its time limit), "
                      "not_started.",
                      Type::Counter,
                      {"outcome"}};

  // ---- The application watchdog ----
  Family applicationAnswering{registry,
                              "trellick_application_answering",
                              "Whether the application answered its last health ping with OK (1) "
                              "or not (0).",
                              Type::Gauge,
                              {"application"}};
  // Joined to applicationAnswering by the application label; result is only ok or failed, so each
  // application has at most two series.
  Family applicationRestarts{registry,
                             "trellick_application_restarts_total",
                             "Restarts of the application's service by the watchdog, by result "
                             "(ok, failed).",
                             Type::Counter,
                             {"application", "result"}};

  // ---- Camera time sync ----
  Family cameraLastSuccess{registry,
                           "trellick_camera_last_success_timestamp_seconds",
                           "When a pass last found the camera's time settings right or wrote "
                           "them, in seconds since the Unix epoch; 0 until the first time.",
                           Type::Gauge,
                           {"camera", "address"}};
  // A series is keyed by camera and address together, so a camera seen at a new address starts new
  // series; kind takes only the four values of the help text.
  Family cameraFailures{registry,
                        "trellick_camera_failures_total",
                        "Camera passes that failed, by kind: unreachable, login_refused, "
                        "page_not_understood (a settings page that shows none of the time "
                        "settings), other (an error status, a write or reboot refused, a bad URI).",
                        Type::Counter,
                        {"camera", "address", "kind"}};
  // Carries the same camera and address labels as the two families above, so the three can be
  // joined series by series.
  Family cameraReboots{registry,
                       "trellick_camera_reboots_total",
                       "Reboots asked of the camera after new time settings were written.",
                       Type::Counter,
                       {"camera", "address"}};

  // ---- The data drive ----
  Family dataDriveMounted{registry, "trellick_data_drive_mounted",
                          "Whether the last check found the data drive mounted (1) or not (0, also "
                          "when no drive of the product information was found).",
                          Type::Gauge};
  // Counts every check, whatever it found, while dataDriveMounted keeps only the last check's
  // finding.
  Family dataDriveChecks{registry, "trellick_data_drive_checks_total", "Checks of the data drive.",
                         Type::Counter};
  // The help text names only failed, which means the drive's fstab entry could not be written.
  Family dataDriveMounts{registry,
                         "trellick_data_drive_mounts_total",
                         "Mounts of the data drive, by result (failed: its fstab entry could not "
                         "be written).",
                         Type::Counter,
                         {"result"}};
  // The result label is only ok or failed.
  Family dataDriveFormats{registry,
                          "trellick_data_drive_formats_total",
                          "Formats of the data drive, by result (ok, failed).",
                          Type::Counter,
                          {"result"}};
  // Unlabelled: a refusal has one reason, the drive already holding a partition table or another
  // file system.
  Family dataDriveFormatRefusals{registry, "trellick_data_drive_format_refusals_total",
                                 "Formats refused because the drive holds data (a partition table "
                                 "or another file system).",
                                 Type::Counter};

  // ---- Discovery ----
  Family discoveryRequests{registry,
                           "trellick_discovery_requests_total",
                           "Datagrams received by the discovery responder, by command: discovery, "
                           "force_ip, log_server (an announcement), other.",
                           Type::Counter,
                           {"command"}};
  // Unlabelled; each discovery answer sent counts once.
  Family discoveryAnswers{registry, "trellick_discovery_answers_sent_total",
                          "Discovery answers sent.", Type::Counter};
  // Answers held back by the rate limit are counted here, apart from the answers sent.
  Family discoveryAnswersDropped{registry, "trellick_discovery_answers_dropped_total",
                                 "Discovery commands left unanswered by the answer rate limit.",
                                 Type::Counter};
  // The result label takes only the values applied, refused and ignored.
  Family forceIP{registry,
                 "trellick_discovery_force_ip_total",
                 "Force-IP requests, by result: applied, refused (checked and refused, or the "
                 "change failed), ignored (it named another address).",
                 Type::Counter,
                 {"result"}};
  // An info-style gauge: the value stays 1 while the host and port labels carry the collector, so
  // a new collector appears as a new series.
  Family logCollector{registry,
                      "trellick_discovery_log_collector_info",
                      "The log collector the log shippers are pointed at (always 1).",
                      Type::Gauge,
                      {"host", "port"}};

  // ---- Time ----
  Family clockSynchronized{registry,
                           "trellick_clock_synchronized",
                           "Whether the last clock check found the clock synchronised (1) or not "
                           "(0), by check: system (the system clock, GET /api/synchronize-time) "
                           "or chrony (its sources, GET /api/ntp-status).",
                           Type::Gauge,
                           {"check"}};
  // Shares the check label (system or chrony) with clockSynchronized, so each check has one pair
  // of series, and its time-stamp is meant to come from UnixNow.
  Family clockCheckTime{registry,
                        "trellick_clock_check_timestamp_seconds",
                        "When the last clock check ran, in seconds since the Unix epoch.",
                        Type::Gauge,
                        {"check"}};
};

// The process's families (made at the first use).
AgentMetrics& Agent();

// The answer to a scrape: the agent's own figures, read from /proc/self now, and every family.
std::string Exposition();

// Counts one host command by its outcome (absent: success).
void CountHostCommand(const MaybeFailure& err);

// The current time in seconds since the Unix epoch, for time-stamp gauges.
double UnixNow();

}  // namespace trellick::base::metrics
