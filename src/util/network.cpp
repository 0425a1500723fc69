/*
 * Reads the host's name and network interfaces through shell commands, and picks the interface
 * with the highest number among those sharing a given name's leading letters. GetNetworkInterfaces
 * turns ifconfig's listing into names, and findLastInterface filters them.
 */
#include "util/network.h"

#include <cctype>

#include "util/command.h"
#include "util/log.h"
#include "util/text.h"

namespace trellick::util {

std::string GetHostName() {
  auto [result, err] = RunCommand("hostname");
  if (err) {
    Errorf("Error getting host name: %s", err->text);
    return {};
  }
  const std::string& out = result->Result;
  // Only the first line is kept, which drops the line break that hostname prints.
  return out.substr(0, out.find_first_of("\r\n"));
}

Result<std::vector<std::string>, Error> GetNetworkInterfaces() {
  // sed keeps the first word of each line that starts in column one, which is where ifconfig puts
  // an interface's name; the names come back joined by commas.
  auto [result, err] = RunCommand(
      "ifconfig -a | sed -n 's/^\\([^ ]\\+\\).*/\"\\1\"/p' | paste -sd \",\" | tr -d '\"'");
  if (err) return MakeError(StatusExecutingCommandError, *err);
  const std::string& out = result->Result;
  if (out.empty()) return MakeError(StatusEmptyResult);
  // ifconfig prints each name followed by a colon.
  std::vector<std::string> names = SplitAt(out, ',');
  for (auto& name : names) {
    const auto first = name.find_first_not_of(" \t\r\n:");
    const auto last = name.find_last_not_of(" \t\r\n:");
    name = first == std::string::npos ? std::string() : name.substr(first, last - first + 1);
  }
  return names;
}

std::string findLastInterface(std::string_view in) {
  auto names = GetNetworkInterfaces();
  if (!names) {
    Infof("Error getting interfaces: %s", DescribeError(names.error()));
    return {};
  }
  std::size_t letters = 0;
  while (letters < in.size() && std::isalpha(static_cast<unsigned char>(in[letters]))) ++letters;
  const std::string_view tmpl = in.substr(0, letters);
  if (tmpl.empty()) return {};

  std::string best;
  unsigned long long bestNumber = 0;
  for (const auto& name : *names) {
    if (!name.starts_with(tmpl)) continue;
    std::string digits;
    // Every digit in the name counts, joined in order, so "wlan10" gives 10 and beats "wlan2".
    // When two numbers are equal, the first one listed stays.
    for (char c : name) {
      if (c >= '0' && c <= '9') digits += c;
    }
    if (digits.empty()) continue;
    // Saturate rather than overflow on absurdly long digit runs.
    unsigned long long number = 0;
    for (char c : digits) {
      const unsigned long long d = static_cast<unsigned long long>(c - '0');
      number = number > (~0ULL - d) / 10 ? ~0ULL : number * 10 + d;
    }
    if (best.empty() || number > bestNumber) {
      best = name;
      bestNumber = number;
    }
  }
  return best;
}

}  // namespace trellick::util
