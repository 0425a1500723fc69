/*
 * Keeps MySQL's performance schema switched off. The server configuration is read through "sudo
 * cat" and its CRLF pairs are reduced to LF. withPerformanceSchemaOff then rewrites the text in
 * memory, and the file is written back only when that text differs. MySQL is restarted in either
 * case. TuneMysqlLater is the delayed task that runs this once after a wait that a stop request
 * can cut short.
 */
#include "host/mysql.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "base/command.h"
#include "base/log.h"
#include "base/task.h"
#include "base/text.h"

namespace trellick::host {

namespace {

constexpr std::string_view kSettingOff = "performance_schema=OFF";

std::string lowerAscii(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string plainLineEnds(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only a CR directly followed by LF is dropped, so "a\r\nb" becomes "a\nb"; a lone CR, or a CR
    // as the last byte, stays.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace

namespace detail {

std::string withPerformanceSchemaOff(std::string_view text) {
  const std::vector<std::string> lines = base::SplitAt(text, '\n');
  std::vector<std::string> out;
  out.reserve(lines.size() + 4);
  // inMysqld is true while lines belong to a [mysqld] section. set records that the OFF line has
  // been emitted once, so later [mysqld] sections only lose their performance_schema lines. found
  // records whether any [mysqld] header was seen.
  bool inMysqld = false;
  bool set = false;
  bool found = false;
  for (const std::string& line : lines) {
    const std::string_view trimmed = base::TrimSpace(line);
    if (trimmed.starts_with('[') && trimmed.ends_with(']')) {
      // Leaving the first [mysqld] section without a performance_schema line puts the setting
      // before the next header: "[mysqld]\nport=1\n[client]" gives
      // "[mysqld]\nport=1\nperformance_schema=OFF\n[client]".
      if (inMysqld && !set) {
        out.emplace_back(kSettingOff);
        set = true;
      }
      // Headers are compared trimmed and lowercased, so "[MySQLd]" also opens a section.
      inMysqld = lowerAscii(trimmed) == "[mysqld]";
      out.push_back(line);
      found = found || inMysqld;
      continue;
    }
    // This is a case-insensitive prefix match, so any option name that begins with
    // performance_schema also takes this branch. The first such line is replaced by the OFF
    // setting and every later one is dropped.
    if (inMysqld && lowerAscii(trimmed).starts_with("performance_schema")) {
      if (!set) {
        out.emplace_back(kSettingOff);
        set = true;
      }
      continue;
    }
    out.push_back(line);
  }
  // A file that ends inside the first [mysqld] section without the setting gets it as its last
  // line.
  if (inMysqld && !set) out.emplace_back(kSettingOff);
  if (!found) {
    // The appended section is separated by one empty line unless the last line is already blank.
    if (!out.empty() && !base::TrimSpace(out.back()).empty()) out.emplace_back();
    out.emplace_back("[mysqld]");
    out.emplace_back(kSettingOff);
  }

  std::string joined;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i > 0) joined.push_back('\n');
    joined += out[i];
  }
  // A final line break is always added, so text that already went through this function comes out
  // unchanged and causes no write.
  if (joined.empty() || joined.back() != '\n') joined.push_back('\n');
  return joined;
}

}  // namespace detail

base::MaybeFailure EnsureMysqlPerformanceSchemaOff() {
  auto read = base::RunCommand(std::string("sudo cat ") + kMysqldConfigFile);
  if (!read) return read.error();
  const std::string current = plainLineEnds(read->Result);
  const std::string wanted = detail::withPerformanceSchemaOff(current);
  // Equal text skips the write only; the restart below still happens.
  if (wanted != current) {
    if (auto err = base::WriteHostFile(kMysqldConfigFile, wanted)) return err;
  }
  auto restarted = base::RunCommand("sudo systemctl restart mysql");
  if (!restarted) return restarted.error();
  return std::nullopt;
}

void TuneMysqlLater(std::stop_token stop, std::chrono::milliseconds delay) {
  // SleepFor gives false when a stop was requested, and the task then ends without tuning.
  if (!base::SleepFor(stop, delay)) return;
  if (auto err = EnsureMysqlPerformanceSchemaOff()) {
    base::Errorf("Error disabling mysql performance schema: %v", *err);
  }
}

}  // namespace trellick::host
