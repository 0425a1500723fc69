#include "network/interfaces.h"

#include "base/command.h"
#include "base/log.h"
#include "base/text.h"

namespace trellick::network {

std::string GetHostName() {
  auto result = base::RunCommand("hostname");
  if (!result) {
    base::Errorf("Error getting host name: %s", result.error().text);
    return {};
  }
  const std::string& out = result->Result;
  return out.substr(0, out.find_first_of("\r\n"));
}

base::Result<std::vector<std::string>, base::Error> GetNetworkInterfaces() {
  auto result = base::RunCommand(
      "ifconfig -a | sed -n 's/^\\([^ ]\\+\\).*/\"\\1\"/p' | paste -sd \",\" | tr -d '\"'");
  if (!result) return base::MakeError(base::StatusExecutingCommandError, result.error());
  const std::string& out = result->Result;
  if (out.empty()) return base::MakeError(base::StatusEmptyResult);
  // ifconfig prints each name followed by a colon.
  std::vector<std::string> names = base::SplitAt(out, ',');
  for (auto& name : names) {
    const auto first = name.find_first_not_of(" \t\r\n:");
    const auto last = name.find_last_not_of(" \t\r\n:");
    name = first == std::string::npos ? std::string() : name.substr(first, last - first + 1);
  }
  return names;
}

}  // namespace trellick::network
