// The netplan document: any document the agent decodes it can write again, and what it writes
// decodes to the same document. Also the route table and the dns setting the document draws on.
#include <cstdio>
#include <cstdlib>

#include "base/json.h"
#include "fuzz_support.h"
#include "network/netplan.h"

using namespace trellick;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  (void)network::detail::GatewayFromRouteTable(text, "eth0");
  (void)network::detail::NameServersOfSetting(text, 2);
  network::NetworkConfig config;
  if (network::detail::DecodeNetPlan(text, config)) return 0;
  auto encoded = network::detail::EncodeNetPlan(config);
  if (!encoded) return 0;
  // A document that is not UTF-8 is no YAML: it is read, but its names can only be written back
  // with U+FFFD in place of the bytes that were no characters.
  if (!base::json::IsValidUtf8(text)) return 0;
  network::NetworkConfig again;
  if (network::detail::DecodeNetPlan(*encoded, again)) std::abort();
  auto reencoded = network::detail::EncodeNetPlan(again);
  if (!reencoded || *reencoded != *encoded) {
    std::fprintf(stderr, "written:\n%s\nwritten again:\n%s\n", encoded->c_str(),
                 reencoded ? reencoded->c_str() : "(failed)");
    std::abort();
  }
  return 0;
}
