// The host's network interfaces as the operating system lists them: names, hardware addresses and
// IP addresses with their masks.
//
// The listing is a seam: tests install a lister of their own (ReplaceHostInterfaceLister), so that
// what the agent derives from the interfaces (the netplan document, the machine identity) can be
// checked without the host's real interfaces.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace trellick::network {

struct InterfaceAddress {
  std::vector<std::uint8_t> ip;    // 4 bytes (IPv4) or 16 (IPv6), in network order
  std::vector<std::uint8_t> mask;  // as long as `ip`; empty when the system gives none
};

struct HostInterface {
  std::string name;
  std::vector<std::uint8_t> hardwareAddress;  // empty when the interface has none
  std::vector<InterfaceAddress> addresses;    // in the system's order
};

// The interfaces in the system's order (through the installed lister; getifaddrs by default).
base::Result<std::vector<HostInterface>> ListHostInterfaces();

using HostInterfaceLister = std::function<base::Result<std::vector<HostInterface>>()>;
// Installs a lister for the whole process and returns the one it replaces (an empty lister
// installs the system's).
HostInterfaceLister ReplaceHostInterfaceLister(HostInterfaceLister lister);

// The first address that is IPv4 (an IPv4-mapped IPv6 address counts) and not a loopback address;
// nothing when there is none. The address is given in its 4-byte form.
struct IPv4WithMask {
  std::vector<std::uint8_t> ip;    // 4 bytes
  std::vector<std::uint8_t> mask;  // as the system gave it (possibly empty)
};
std::optional<IPv4WithMask> FirstIPv4(const HostInterface& iface);

}  // namespace trellick::network
