// The discovery protocol's wire format, laid out after the GigE Vision Control Protocol: the
// discovery acknowledge the appliance answers with, the force-IP request it accepts, the small
// conversions between address texts and 32-bit numbers that fill them, and the broadcast of an
// answer. Every multi-byte integer on the wire is big-endian.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "network/ip_text.h"

namespace trellick::discovery {

// The size of a discovery acknowledge: an 8-byte header and the 248 bytes its length announces.
inline constexpr std::size_t kAckSize = 256;
// A force-IP request is read from its first 64 bytes.
inline constexpr std::size_t kForceIPSize = 64;
// Command codes.
inline constexpr std::uint16_t kDiscoveryCmd = 2;
inline constexpr std::uint16_t kDiscoveryAck = 3;
inline constexpr std::uint16_t kForceIPCmd = 4;

using AckBytes = std::array<std::uint8_t, kAckSize>;

// The sender of a datagram: an IPv4 address and a UDP port.
struct UdpAddress {
  network::IPv4 ip{};
  std::uint16_t port = 0;

  std::string IPText() const { return network::FormatIPv4(ip); }
  bool operator==(const UdpAddress&) const = default;
};

// The discovery acknowledge. Answers start as a copy of discoveryAckTemplate().
struct discoveryAckMessage {
  std::uint16_t status = 0;
  std::uint16_t ackType = 0;
  std::uint16_t length = 0;
  std::uint16_t ackID = 0;
  std::uint16_t specVersionMajor = 0;
  std::uint16_t specVersionMinor = 0;
  std::uint32_t deviceMode = 0;
  std::uint16_t hiMacAddress = 0;
  std::uint32_t lowMacAddress = 0;
  std::uint32_t ipConfigOptions = 0;
  std::uint32_t ipConfigCurrent = 0;  // 7 with DHCP, 5 without (they differ in the DHCP bit, 2)
  std::uint32_t currentIP = 0;        // first octet in the top byte
  std::uint32_t currentSubnetMask = 0;
  std::uint32_t defaultGateway = 0;
  std::string manufacturerName;
  std::string modelName;
  std::string deviceVersion;
  std::string manufacturerSpecific;
  std::string serialNumber;  // carries the host name
  std::string userDefinedName;

  // The 256-byte datagram. Every field keeps its offset: a text longer than its room is cut.
  AckBytes getBytes() const;
};

// The constant part of every answer: status 0, acknowledge 3, length 248, version 1.0, device mode
// 0x80000001, options 7, the manufacturer's name, empty texts.
const discoveryAckMessage& discoveryAckTemplate();

// A decoded force-IP request. Addresses are dotted-decimal texts built from the request's bytes.
struct ipMessage {
  std::uint16_t gvcpFlag = 0;
  std::uint16_t cmd = 0;
  std::uint16_t length = 0;
  std::uint16_t reqID = 0;
  std::uint16_t rsvd0 = 0;
  std::uint16_t macHi = 0;
  std::uint32_t macLow = 0;
  std::uint32_t rsvd1 = 0;
  std::uint32_t rsvd2 = 0;
  std::string oldStaticIP;  // the address the target has now (a field the standard leaves reserved)
  std::string staticIP;
  std::uint32_t rsvd4 = 0;
  std::uint32_t rsvd5 = 0;
  std::uint32_t rsvd6 = 0;
  std::string staticSubnetMask;
  std::uint32_t rsvd7 = 0;
  std::uint32_t rsvd8 = 0;
  bool dhcpEnabled = false;  // the word at offset 56 is not zero
  std::string staticGateway;
};

// Decodes a force-IP request from its first 64 bytes (bytes beyond are ignored). The caller checks
// the length; bytes missing from a shorter request read as zero, so that no datagram is read past
// its end.
ipMessage getIPMessage(std::span<const std::uint8_t> message);

// The 16-bit number at `pos`: the byte at `pos` is the high byte, or with `rev` the byte at
// `pos + 1`. 0 when the message ends before `pos + 2`.
std::uint16_t getUInt16(std::span<const std::uint8_t> message, std::size_t pos, bool rev);

// A dotted address text as a 32-bit number, first part in the top byte. Not four parts gives 0 (an
// IPv6 text, the empty text); a part that is not a decimal number counts as 0; kept to 32 bits.
std::uint32_t ipToInt(std::string_view ip);

// A mask of exactly four bytes as a big-endian number; any other length (an IPv6 mask) gives 0.
std::uint32_t maskToInt(std::span<const std::uint8_t> mask);

// A MAC text of six hexadecimal groups joined by ":" as its first two bytes (high) and last four
// (low). Not six groups gives 0 and 0; a group that is not a one- or two-digit hexadecimal number
// counts as 0.
struct MacWords {
  std::uint16_t high = 0;
  std::uint32_t low = 0;
  bool operator==(const MacWords&) const = default;
};
MacWords getMac(std::string_view mac);

// Broadcasts `message` to 255.255.255.255 at the port `remote` sent from, from a fresh socket with
// broadcast permitted. A socket that cannot be opened is logged ("Error sending broadcast packet:
// %s"); a failed write is not reported.
void sendResponse(const UdpAddress& remote, std::span<const std::uint8_t> message);

}  // namespace trellick::discovery
