/*
 * Converts IPv4 texts to four-byte arrays and back, and checks masks, networks and host addresses
 * on those arrays. Parsing goes through inet_pton on a NUL-terminated copy made by cText. The
 * network and host checks turn the bytes into a 32-bit value, first byte highest, and compare it
 * under a mask from netmaskOf. UnusableGatewayReason adds the network and own-address checks in
 * front of UnusableHostReason.
 */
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

// The first byte goes into the top bits: {192, 0, 2, 10} gives 0xC000020A, and bytesOf undoes it.
std::uint32_t valueOf(const IPv4& x) {
  return (std::uint32_t{x[0]} << 24) | (std::uint32_t{x[1]} << 16) | (std::uint32_t{x[2]} << 8) |
         std::uint32_t{x[3]};
}

IPv4 bytesOf(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

// The mask of a prefix length of 0 to 32.
std::uint32_t netmaskOf(int prefix) {
  // Shifting a 32-bit value by 32 is undefined, so both ends are handled apart; for example, 24
  // gives ~0 << 8, which is 0xFFFFFF00.
  if (prefix <= 0) return 0;
  if (prefix >= 32) return ~std::uint32_t{0};
  return ~std::uint32_t{0} << (32 - prefix);
}

bool sameNetwork(const IPv4& a, int prefix, const IPv4& b) {
  const std::uint32_t mask = netmaskOf(prefix);
  return (valueOf(a) & mask) == (valueOf(b) & mask);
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
    // A 16-byte mask whose first twelve bytes are not all 0xff is taken as IPv6 and gives 0.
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
  return sameNetwork(*a, prefix, *g);
}

std::optional<std::string> UnusableHostReason(const IPv4& address, int prefix) {
  const std::uint32_t a = valueOf(address);
  const std::string shown = FormatIPv4(address);
  // Only the first octet (a >> 24) or its top four bits (a >> 28) are tested: 224 to 239 have 0xE
  // there, 240 to 255 have 0xF.
  if ((a >> 24) == 0) return shown + " is not a host address (0.0.0.0/8)";
  if ((a >> 24) == 127) return shown + " is a loopback address";
  if ((a >> 28) == 0xE) return shown + " is a multicast address";
  if ((a >> 28) == 0xF) return shown + " is a broadcast or reserved address (240.0.0.0/4)";
  // Networks of 31 and 32 bits have no network or broadcast address of their own.
  if (prefix < 0 || prefix > 30) return std::nullopt;
  const std::uint32_t mask = netmaskOf(prefix);
  const std::string network = FormatIPv4(bytesOf(a & mask)) + "/" + std::to_string(prefix);
  if ((a & ~mask) == 0) return shown + " is the network address of " + network;
  if ((a & ~mask) == ~mask) return shown + " is the broadcast address of " + network;
  return std::nullopt;
}

std::optional<std::string> UnusableGatewayReason(const IPv4& address, int prefix,
                                                 const IPv4& gateway) {
  // This is built before the prefix is range-checked, which is defined because netmaskOf clamps
  // any prefix.
  const std::string network =
      FormatIPv4(bytesOf(valueOf(address) & netmaskOf(prefix))) + "/" + std::to_string(prefix);
  if (prefix < 0 || prefix > 32 || !sameNetwork(address, prefix, gateway)) {
    return FormatIPv4(gateway) + " is outside the network " + network;
  }
  if (gateway == address) return FormatIPv4(gateway) + " is the interface's own address";
  return UnusableHostReason(gateway, prefix);
}

}  // namespace trellick::network
