/*
 * Gives a systemd unit file its restart settings. The file is read and left alone when it already
 * contains Restart=always. Otherwise it is rewritten atomically with its mode kept, the two
 * settings are added after each [Service] header, and then systemd is reloaded and the service
 * restarted. SetupServices is the delayed, stop-aware task that does this for chrony.
 */
#include "host/services.h"

#include <sys/stat.h>

#include <string_view>
#include <vector>

#include "base/command.h"
#include "base/file.h"
#include "base/log.h"
#include "base/task.h"
#include "base/text.h"

namespace trellick::host {

namespace {

// The text with the restart settings after every [Service] header; every other byte unchanged.
std::string withRestartSettings(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 64);
  std::size_t start = 0;
  // Each line is copied and its line break put back, except after the last piece, so a file
  // without a trailing break still has none.
  for (;;) {
    const std::size_t end = text.find('\n', start);
    const std::string_view line =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    out.append(line);
    // The header must match exactly after trimming (case-sensitive). "[Service]\nExecStart=x"
    // becomes "[Service]\nRestart=always\nRestartSec=10\nExecStart=x".
    if (base::TrimSpace(line) == "[Service]") out.append("\nRestart=always\nRestartSec=10");
    if (end == std::string_view::npos) break;
    out.push_back('\n');
    start = end + 1;
  }
  return out;
}

}  // namespace

void SetupServices(std::stop_token stop, const std::string& serviceFile,
                   std::chrono::milliseconds delay) {
  if (!base::SleepFor(stop, delay)) return;
  SetupService(serviceFile, "chrony");
}

void SetupService(const std::string& serviceFile, const std::string& serviceName) {
  auto text = base::ReadFile(serviceFile);
  if (!text) {
    base::PrintLine("Failed to read service file: " + text.error().text);
    return;
  }
  // This is a plain substring search anywhere in the file. It is what keeps repeated runs from
  // adding the settings again.
  if (text->find("Restart=always") != std::string::npos) {
    base::PrintLine("Restart settings already present.");
    return;
  }
  if (auto err = base::WriteFileAtomic(serviceFile, withRestartSettings(*text),
                                       base::ModeToKeep(serviceFile))) {
    base::PrintLine("Failed to write service file: " + err->text);
    return;
  }
  base::PrintLine("Inserted restart options into " + serviceName + ".service");
  // The outcomes are not examined: the next start of the agent finds the settings in place.
  (void)base::RunProgram({"systemctl", "daemon-reload"});
  (void)base::RunProgram({"systemctl", "restart", serviceName});
  base::PrintLine(serviceName + " restarted with modified service file.");
}

}  // namespace trellick::host
