#include "discovery/log_shippers.h"

#include <re2/re2.h>

#include <charconv>

#include "base/command.h"
#include "base/log.h"
#include "base/text.h"

namespace trellick::discovery {

namespace {

// One shipper's configuration file and the commands that edit it.
struct Shipper {
  std::string_view file;
  std::string_view keyCommand;
  // The hosts command is "sudo tail -n +" N, then this.
  std::string_view hostsAfterLine;
  std::string_view restartCommand;
};

constexpr Shipper kFilebeat{
    "/etc/filebeat/filebeat.yml",
    "sudo grep -n \"output.logstash\" /etc/filebeat/filebeat.yml | cut -d: -f1",
    " /etc/filebeat/filebeat.yml | grep -in \"hosts:\" | head -n 1",
    "sudo systemctl restart filebeat",
};

constexpr Shipper kJournalbeat{
    "/etc/journalbeat/journalbeat.yml",
    "sudo grep -n \"output.logstash\" /etc/journalbeat/journalbeat.yml | cut -d: -f1",
    " /etc/journalbeat/journalbeat.yml | sudo grep -in \"hosts:\" | head -n 1",
    "sudo systemctl restart journalbeat",
};

// A line number: decimal digits only.
bool parseLineNumber(std::string_view text, std::int64_t& out) {
  if (text.empty() || text.size() > 9) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && out >= 0;
}

// The collector's host goes into a sed line: only host-name and address characters, which neither
// the shell's quoting nor sed's replacement gives a meaning.
bool isSafeHost(std::string_view host) {
  static const RE2 pattern("[0-9A-Za-z.:-]+");
  return RE2::FullMatch(host, pattern);
}

void pointShipper(const Shipper& shipper, std::string& remembered, std::string_view ip,
                  std::int64_t port) {
  const std::string target = std::string(ip) + ":" + std::to_string(port);
  if (target == remembered) return;
  if (!isSafeHost(ip)) {
    base::Errorf("Log collector address refused: %s", ip);
    return;
  }

  auto key = base::RunCommand(shipper.keyCommand);
  if (!key || key->Result.empty()) return;
  std::int64_t keyLine = 0;
  // A key found on two lines prints two numbers: the file is left as it is.
  if (!parseLineNumber(base::TrimSpace(key->Result), keyLine)) return;

  auto hosts = base::RunCommand("sudo tail -n +" + std::to_string(keyLine) +
                                std::string(shipper.hostsAfterLine));
  if (!hosts) return;
  // A target this process wrote is not replaced. A line whose target cannot be read (a host name,
  // or a port an earlier run wrote damaged, such as "-1") is rewritten: left alone, it would keep
  // the shipper pointed nowhere for good.
  static const RE2 targetPattern("([0-9.]+:[0-9]+|localhost)");
  std::string current;
  if (RE2::PartialMatch(hosts->Result, targetPattern, &current) && current == remembered) return;

  // grep -n numbers the lines from the key's line on, which is line 1.
  std::int64_t offset = 0;
  if (!parseLineNumber(base::SplitAt(hosts->Result, ':').front(), offset)) return;
  const std::int64_t line = keyLine + offset - 1;

  if (!base::RunCommand("sudo sed -i '" + std::to_string(line) + "s/.*/  hosts: [\\\"" + target +
                        "\\\"]/' " + std::string(shipper.file))) {
    return;
  }
  remembered = target;
  (void)base::RunCommand(shipper.restartCommand);
}

}  // namespace

void LogShippers::checkFilebeatConfig(std::string_view ip, std::int64_t port) {
  pointShipper(kFilebeat, filebeatIP_, ip, port);
}

void LogShippers::checkJournalBeatConfig(std::string_view ip, std::int64_t port) {
  pointShipper(kJournalbeat, journalbeatIP_, ip, port);
}

}  // namespace trellick::discovery
