#include "util/network.h"

#include "util/command.h"
#include "util/log.h"

namespace trellick::util {

std::string GetHostName() {
  auto [result, err] = RunCommand("hostname");
  if (err) {
    Errorf("Error getting host name: %s", err->text);
    return {};
  }
  const std::string& out = result->Result;
  return out.substr(0, out.find_first_of("\r\n"));
}

}  // namespace trellick::util
