/*
 * Lists the host's block devices by running lsblk with key-value output in bytes and parsing it
 * into a map keyed by each device's first value, with column names and values lower-cased.
 * checkDiskExists runs lsblk and asks whether any kept name begins with a given text. Only lines
 * of type disk or part are kept, so other devices never reach that check.
 */
#include "storage/block_devices.h"

#include <re2/re2.h>

#include <vector>

#include "base/command.h"
#include "base/log.h"

namespace trellick::storage {

namespace {

// Only A to Z change; every other byte, including UTF-8, passes through as it is.
std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

base::Result<Disks> lsblk() {
  const std::vector<std::string> argv = {"lsblk", "-P", "-b", "-o",
                                         "NAME,KNAME,SIZE,TYPE,MOUNTPOINT,PKNAME"};
  base::ProcessOutcome run = base::RunProgram(argv);
  if (run.err) {
    base::Errorf("lsblk - error");
    return *run.err;
  }
  return parserLsblk(run.output);
}

Disks parserLsblk(std::string_view output) {
  // A key of capital letters and its value up to the next double quote.
  static const RE2 pair(R"re(([A-Z]+)=(?:"(.*?)"))re");
  Disks disks;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    const bool lastLine = end == std::string_view::npos;
    if (lastLine) end = output.size();
    std::string_view line = output.substr(start, end - start);
    start = end + 1;
    // A longer line stops the whole parse, not only that line, so the devices listed after it are
    // lost.
    if (line.size() > detail::kMaxLsblkLine) break;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    std::map<std::string, std::string> columns;
    std::string diskName;
    bool first = true;
    re2::StringPiece rest(line.data(), line.size());
    std::string key;
    std::string value;
    while (RE2::FindAndConsume(&rest, pair, &key, &value)) {
      value = lowerAscii(value);
      // The first pair's value names the device, whatever its key; with the -o column order that
      // is NAME, so NAME="SDA1" … TYPE="PART" is stored as disks["sda1"], with type "part".
      if (first) {
        diskName = value;
        first = false;
      }
      columns[lowerAscii(key)] = value;
    }
    const auto type = columns.find("type");
    if (type == columns.end() || (type->second != "disk" && type->second != "part")) continue;
    disks[diskName] = std::move(columns);
  }
  return disks;
}

bool checkDiskExists(std::string_view check_disk) {
  auto disks = lsblk();
  if (!disks) return false;
  for (const auto& [name, columns] : *disks) {
    // A prefix test: "sda" is found through "sda1" even when sda itself is absent, and "sd"
    // matches any name beginning with it.
    if (std::string_view(name).starts_with(check_disk)) return true;
  }
  return false;
}

}  // namespace trellick::storage
