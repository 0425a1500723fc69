// The interface list as ifconfig would show it and the host name, as the IP endpoints read them.
// The fuzzer's bytes stand for the kernel's answers: /proc/net/dev's text and the names of the
// host's IPv4 addresses (each line of the input that holds a colon, up to its first blank); the
// "hostname" command prints them too. (An interface's address and mask come from ioctls as
// numbers the agent formats itself, so no text of the kernel's is parsed for them.)
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "fuzz_support.h"
#include "network/interfaces.h"
#include "network/kernel_queries.h"

using namespace trellick;

namespace {

std::string input;

base::Result<std::vector<std::string>> interfaceNames() {
  std::vector<std::string> addressNames;
  for (const auto& line : base::SplitAt(input, '\n')) {
    if (line.find(':') == std::string::npos) continue;
    addressNames.push_back(line.substr(0, line.find_first_of(" \t")));
  }
  return network::detail::InterfaceNamesOf(input, std::move(addressNames));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool once = [] {
    network::detail::ReplaceKernelNetwork({{}, interfaceNames});
    return true;
  }();
  (void)once;
  input.assign(fuzz::AsText(data, size));
  auto& host = fuzz::OutputRunner::Install();
  host.output = input;
  host.fail = false;
  (void)network::GetHostName();
  (void)network::GetNetworkInterfaces();
  return 0;
}
