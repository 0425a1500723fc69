// Addresses, masks and gateways from requests and documents, parsed before anything uses them.
#include "network/ip_text.h"

#include <cstdlib>

#include "fuzz_support.h"

using namespace trellick;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  if (auto ip = network::ParseIPv4(text)) {
    // A parsed address prints back as the text it came from (no leading zeros, no blanks).
    if (network::FormatIPv4(*ip) != text || !network::IsIPAddress(text)) std::abort();
  }
  (void)network::IsIPAddress(text);
  const int prefix = network::PrefixLengthOfMask(text);
  if (prefix < 0 || prefix > 32) std::abort();
  const std::span<const std::uint8_t> bytes(data, size);
  const int bits = network::MaskPrefixLength(bytes);
  if (bits < 0 || bits > static_cast<int>(size) * 8) std::abort();
  const std::size_t cut = text.find('|');
  if (cut != std::string_view::npos) {
    (void)network::InSameNetwork(text.substr(0, cut), 24, text.substr(cut + 1));
  }
  return 0;
}
