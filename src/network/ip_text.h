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

// Why `address` cannot be the address of a host (an interface or a gateway) in the network of
// `prefix` bits around it; nothing when it can. No host ever has an address of 0.0.0.0/8 ("this
// network", 0.0.0.0 itself), of loopback (127.0.0.0/8), of multicast (224.0.0.0/4) or of the
// reserved block with the limited broadcast (240.0.0.0/4); in a network of up to 30 bits, neither
// its network address (host part all zeros) nor its broadcast address (host part all ones).
std::optional<std::string> UnusableHostReason(const IPv4& address, int prefix);

// Why `gateway` cannot be the gateway of an interface with `address` in the network of `prefix`
// bits; nothing when it can: it must lie in that network, be a usable host address there, and not
// be the interface's own address. The one check of every gateway and new address the agent is
// asked for (the API's gateway and addressing, force-IP), so that none of them can cut the
// appliance off its network or make it claim another host's address.
std::optional<std::string> UnusableGatewayReason(const IPv4& address, int prefix,
                                                 const IPv4& gateway);

}  // namespace trellick::network
