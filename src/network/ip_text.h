// IP addresses and masks as texts: the parsing that every address from a request, the
// configuration or a document goes through before it is used.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace trellick::network {

// An IPv4 address or mask, its bytes in network order (the first byte is the first dotted part).
using IPv4 = std::array<std::uint8_t, 4>;

// A dotted-decimal IPv4 text ("192.0.2.10"); nothing for anything else (IPv6, host names, leading
// zeros, blanks).
std::optional<IPv4> ParseIPv4(std::string_view text);
std::string FormatIPv4(const IPv4& address);

// Whether the text is an IPv4 address in dotted-decimal form or an IPv6 address.
bool IsIPAddress(std::string_view text);

// The prefix length of a mask: the number of one bits when they form one block followed only by
// zeros, else 0. A 16-byte mask counts as an IPv4 mask when its first 96 bits are ones.
int MaskPrefixLength(std::span<const std::uint8_t> mask);

// The prefix length of a mask text, read as an IP address: an IPv4 address (an IPv4-mapped IPv6
// form counts) whose bits are one block of ones followed only by zeros gives the number of ones;
// anything else (not an address, IPv6, holes in the mask) gives 0.
int PrefixLengthOfMask(std::string_view mask);

// Whether `gateway` lies in the network of `address` with `prefix` bits. Both must be dotted IPv4
// texts; anything else is not in the network.
bool InSameNetwork(std::string_view address, int prefix, std::string_view gateway);

}  // namespace trellick::network
