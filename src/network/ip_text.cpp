#include "network/ip_text.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "base/log.h"

namespace trellick::network {

namespace {

// inet_pton reads up to a NUL: a text holding one is never an address.
std::optional<std::string> cText(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  return std::string(text);
}

std::optional<IPv4> parseMappedIPv4(std::string_view text) {
  const auto c = cText(text);
  in6_addr v6{};
  if (!c || ::inet_pton(AF_INET6, c->c_str(), &v6) != 1) return std::nullopt;
  if (!IN6_IS_ADDR_V4MAPPED(&v6)) return std::nullopt;
  IPv4 out{};
  std::memcpy(out.data(), &v6.s6_addr[12], 4);
  return out;
}

}  // namespace

std::optional<IPv4> ParseIPv4(std::string_view text) {
  const auto c = cText(text);
  in_addr v4{};
  if (!c || ::inet_pton(AF_INET, c->c_str(), &v4) != 1) return std::nullopt;
  IPv4 out{};
  std::memcpy(out.data(), &v4.s_addr, 4);  // s_addr holds the bytes in network order
  return out;
}

std::string FormatIPv4(const IPv4& a) {
  return base::Sprintf("%d.%d.%d.%d", int{a[0]}, int{a[1]}, int{a[2]}, int{a[3]});
}

bool IsIPAddress(std::string_view text) {
  if (ParseIPv4(text)) return true;
  const auto c = cText(text);
  in6_addr v6{};
  return c && ::inet_pton(AF_INET6, c->c_str(), &v6) == 1;
}

int MaskPrefixLength(std::span<const std::uint8_t> mask) {
  if (mask.size() == 16) {
    for (std::size_t i = 0; i < 12; ++i) {
      if (mask[i] != 0xff) return 0;
    }
    mask = mask.subspan(12);
  }
  if (mask.size() != 4) return 0;
  std::uint32_t bits = 0;
  for (const std::uint8_t b : mask) bits = (bits << 8) | b;
  int ones = 0;
  while (ones < 32 && (bits & (0x80000000u >> ones)) != 0) ++ones;
  // Anything after the block of ones must be zero.
  const std::uint32_t rest = ones == 32 ? 0 : (bits << ones);
  return rest == 0 ? ones : 0;
}

int PrefixLengthOfMask(std::string_view mask) {
  auto parsed = ParseIPv4(mask);
  if (!parsed) parsed = parseMappedIPv4(mask);
  return parsed ? MaskPrefixLength(*parsed) : 0;
}

bool InSameNetwork(std::string_view address, int prefix, std::string_view gateway) {
  const auto a = ParseIPv4(address);
  const auto g = ParseIPv4(gateway);
  if (!a || !g || prefix < 0 || prefix > 32) return false;
  auto value = [](const IPv4& x) {
    return (std::uint32_t{x[0]} << 24) | (std::uint32_t{x[1]} << 16) | (std::uint32_t{x[2]} << 8) |
           std::uint32_t{x[3]};
  };
  const std::uint32_t netmask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return (value(*a) & netmask) == (value(*g) & netmask);
}

}  // namespace trellick::network
