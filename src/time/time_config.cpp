#include "time/time_config.h"

#include <charconv>
#include <cstddef>
#include <mutex>
#include <string_view>
#include <utility>

#include "base/command.h"
#include "base/file.h"
#include "base/text.h"
#include "config/config.h"
#include "network/netplan.h"
#include "time/timezone.h"

namespace trellick::time {

namespace {

// The words of `text`, separated by any run of white space.
std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::size_t at = text.find_first_not_of(base::kBlanks);
  while (at != std::string_view::npos) {
    const std::size_t end = text.find_first_of(base::kBlanks, at);
    out.emplace_back(text.substr(at, end == std::string_view::npos ? end : end - at));
    at = text.find_first_not_of(base::kBlanks, end == std::string_view::npos ? text.size() : end);
  }
  return out;
}

// A whole word read as a decimal integer with an optional sign; nullopt when it is not one.
std::optional<std::int64_t> wholeNumber(std::string_view word) {
  if (word.starts_with('+')) {
    word.remove_prefix(1);
    if (word.starts_with('-')) return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (ec != std::errc() || end != word.data() + word.size() || word.empty()) return std::nullopt;
  return value;
}

// The decimal integer at the start of `text` (blanks skipped, an optional sign, digits up to the
// first other character); nullopt when there is none.
std::optional<std::int64_t> leadingNumber(std::string_view text) {
  const std::size_t first = text.find_first_not_of(base::kBlanks);
  if (first == std::string_view::npos) return std::nullopt;
  text.remove_prefix(first);
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc()) return std::nullopt;
  return value;
}

struct ReaderState {
  std::mutex m;
  detail::FileReader reader;
};

ReaderState& readerState() {
  static ReaderState s;
  return s;
}

base::Result<std::string> readHostFile(const std::string& path) {
  auto& s = readerState();
  std::unique_lock lock(s.m);
  const auto installed = s.reader;
  lock.unlock();
  return installed ? installed(path) : base::ReadFile(path);
}

// The polling limit after the first word `key` in all server lines: 1 when the key is missing or
// last (or there is no server line); 0 when the following word is not a number.
std::int64_t pollLimit(std::string_view serverLines, std::string_view key) {
  const auto all = words(serverLines);
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i] != key) continue;
    if (i + 1 >= all.size()) return 1;
    return wholeNumber(all[i + 1]).value_or(0);
  }
  return 1;
}

// The default gateway through the configured interface, from the kernel's route table. A missing
// route, or one without a gateway ("default dev eth0"), is not a failure: the gateway is then empty
// and noted as 302 inside the record, so that the rest of the settings can still be read and
// changed (a new gateway among them).
void readDefaultGateway(SystemConfig& config, const TimeFiles& files) {
  config.DefaultGateway.clear();
  auto table = readHostFile(files.routeTable);
  if (!table) {
    config.Error = base::MakeError(base::StatusGatewayGettingError, std::move(table).error());
    return;
  }
  const auto gateway = network::DefaultRouteGateway(*table, config::Config()->NetworkName);
  if (!gateway || gateway->empty()) {
    config.Error = base::MakeError(base::StatusGatewayGettingError);
    return;
  }
  config.DefaultGateway = *gateway;
  config.Error = base::Error{};
}

// The second part of a "KEY=VALUE" query's output, when the output splits into exactly two parts.
std::optional<std::string> settingValue(const std::string& command, bool logCommand) {
  auto result = logCommand ? base::RunCommand(command) : base::RunCommandWoLog(command);
  if (!result) return std::nullopt;
  auto parts = base::SplitAt(result->Result, '=');
  if (parts.size() != 2) return std::nullopt;
  return std::move(parts[1]);
}

std::int64_t oldInterval(const std::string& command, bool logCommand, std::int64_t fallback) {
  const auto value = settingValue(command, logCommand);
  if (!value) return fallback;
  const auto seconds = leadingNumber(*value);
  if (!seconds || *seconds == 0) return fallback;
  return *seconds;
}

bool isHostNameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == ':';
}

}  // namespace

base::Result<SystemConfig, base::Error> GetSystemConfig(const TimeFiles& files) {
  SystemConfig config;
  auto zone = GetCurrentTimeZone(files.timezone);
  if (!zone) return std::move(zone).error();
  config.TimeZone = std::move(zone).value();

  // A missing or unreadable file has no server or pool line.
  auto file = readHostFile(files.chronyConf);
  const std::string chrony = file ? std::move(file).value() : std::string();

  for (const auto& line :
       base::SplitAt(detail::LinesStartingWith(chrony, {"server", "pool"}), '\n')) {
    const std::string_view t = base::TrimSpace(line);
    if (t.starts_with("server ") || t.starts_with("pool ")) config.NTPEnable = true;
  }

  const std::string serverLines = detail::LinesStartingWith(chrony, {"server"});
  for (const auto& line : base::SplitAt(serverLines, '\n')) {
    auto w = words(line);
    if (w.size() >= 2) config.NTPServer.push_back(std::move(w[1]));
  }
  if (config.NTPServer.empty()) config.NTPServer = loadCachedNTPServers(files.ntpServersCache);
  if (config.NTPServer.empty()) config.NTPServer = {kDefaultNTPServer};

  config.NTPPollIntervalMin = pollLimit(serverLines, "minpoll");
  config.NTPPollIntervalMax = pollLimit(serverLines, "maxpoll");

  readDefaultGateway(config, files);
  return config;
}

base::Result<SystemConfig, base::Error> GetOldSystemConfig(const TimeFiles& files) {
  SystemConfig config;
  auto zone = GetCurrentTimeZone(files.timezone);
  if (!zone) return std::move(zone).error();
  config.TimeZone = std::move(zone).value();

  auto status = base::RunCommand("timedatectl status | grep systemd-timesyncd.service");
  if (!status) status = base::RunCommand("timedatectl status | grep \"NTP service\"");
  if (!status) return base::MakeError(base::StatusNtpGettingError, status.error());
  const auto pieces = base::SplitAt(status->Result, ' ');
  if (pieces.size() >= 2) {
    const std::string& key = pieces[pieces.size() - 2];
    const std::string& value = pieces.back();
    // The older status line says "active: yes", the newer one "NTP service: active".
    config.NTPEnable = (key == "active:" && value.starts_with("yes")) ||
                       (key == "service:" && value.starts_with("active"));
  }

  const std::string conf = "cat " + files.timesyncdConf + " | grep ";
  if (auto servers = settingValue(conf + "'^NTP'", true)) {
    for (auto& piece : base::SplitAt(*servers, ' ')) {
      if (piece.size() > 2 && piece.find('.') != std::string::npos) {
        config.NTPServer.push_back(std::move(piece));
      }
    }
  }
  if (config.NTPServer.empty()) config.NTPServer = {kDefaultNTPServer};

  config.NTPPollIntervalMin = oldInterval(conf + "'^PollIntervalMinSec'", true, 32);
  config.NTPPollIntervalMax = oldInterval(conf + "'^PollIntervalMaxSec'", false, 2048);

  readDefaultGateway(config, files);
  return config;
}

SyncStatus GetSyncStatus() {
  SyncStatus status;
  auto result = base::RunCommandWoLog("chronyc -n sources");
  if (!result) {
    CountClockCheck("chrony", false);
    return status;
  }
  for (const auto& line : base::SplitAt(result->Result, '\n')) {
    const auto w = words(line);
    if (w.empty() || w[0].size() < 2) continue;
    const char mode = w[0][0];
    const char state = w[0][1];
    if ((mode == '^' || mode == '=') && (state == '*' || state == '+')) status.NTPSynced = true;
  }
  CountClockCheck("chrony", status.NTPSynced);
  return status;
}

std::vector<std::string> sanitizeNTPServers(const std::vector<std::string>& servers) {
  std::vector<std::string> kept;
  for (const auto& entry : servers) {
    const std::string_view name = base::TrimSpace(entry);
    if (name.empty()) continue;
    // A leading '-' is no host name nor address, and would read as an option to a program.
    bool valid = name.front() != '-';
    for (char c : name) valid = valid && isHostNameCharacter(c);
    if (!valid) continue;
    bool seen = false;
    for (const auto& k : kept) seen = seen || k == name;
    if (!seen) kept.emplace_back(name);
  }
  return kept;
}

std::vector<std::string> loadCachedNTPServers(const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data) return {};
  std::vector<std::string> servers;
  auto parsed = base::json::Parse(*data);
  if (!parsed || !parsed->is_array()) return {};
  if (base::json::FromValue(*parsed, servers)) return {};
  return sanitizeNTPServers(servers);
}

void saveCachedNTPServers(const std::vector<std::string>& servers, const std::string& path) {
  const auto clean = sanitizeNTPServers(servers);
  if (clean.empty()) return;
  (void)base::WriteFileAtomic(path, base::json::Marshal(clean, base::json::Style::Compact), 0644);
}

std::string CurrentDefaultGateway(const TimeFiles& files) {
  SystemConfig read;
  readDefaultGateway(read, files);
  return read.DefaultGateway;
}

namespace detail {

FileReader ReplaceFileReader(FileReader reader) {
  auto& s = readerState();
  std::lock_guard lock(s.m);
  std::swap(s.reader, reader);
  return reader;
}

std::string LinesStartingWith(std::string_view text,
                              std::initializer_list<std::string_view> prefixes) {
  std::string out;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    for (const std::string_view prefix : prefixes) {
      if (line.starts_with(prefix)) {
        out.append(line).push_back('\n');
        break;
      }
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

}  // namespace detail

}  // namespace trellick::time
