// The host's network as the agent sees it: host name, interface names, the addressing of an
// interface and the routing table.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"

namespace trellick::network {

// The addressing of one interface, as the IP endpoints exchange it.
struct IPAddress {
  std::string Interface;
  std::string IP;              // IPv4, dotted decimal
  std::string Mask;            // dotted decimal
  std::string DefaultGateway;  // given when changing, never filled when reading
  bool DHCP = false;
  std::string DNS1;
  std::string DNS2;

  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("interface", s.Interface);
    v("ip", s.IP, base::json::OmitEmpty);
    v("mask", s.Mask, base::json::OmitEmpty);
    v("defaultGateway", s.DefaultGateway, base::json::OmitEmpty);
    v("dhcp", s.DHCP);
    v("dns1", s.DNS1, base::json::OmitEmpty);
    v("dns2", s.DNS2, base::json::OmitEmpty);
  }
};

// The host name, or an empty text when it cannot be read (the failure is logged).
std::string GetHostName();

// The names of the host's network interfaces as ifconfig -a lists them, read from the kernel
// (Error 701 when they cannot be read, 402 when there are none).
base::Result<std::vector<std::string>, base::Error> GetNetworkInterfaces();

// The addressing of interface `net`: the IPv4 address and mask of ifconfig's inet line (read from
// the kernel; empty when there is none), and the DHCP setting and name servers of the configured
// interface's entry in the netplan document. Error 301 when the document has no entry for the
// configured interface, or the failure of reading the document.
base::Result<IPAddress, base::Error> GetIPAddress(const std::string& net);

// The routing table as "ip route" prints it (Error 701 when it fails).
base::Result<std::string, base::Error> GetIpRoute();

}  // namespace trellick::network
