// Changing the addressing of the configured interface: a static IPv4 address with mask, gateway and
// name servers, or DHCP, written into the netplan document and applied.
#pragma once

#include <string>

#include "base/error.h"
#include "base/result.h"
#include "network/interfaces.h"

namespace trellick::network {

// Changes the entry of the configured interface (whatever `ip.Interface` names, unless it is empty
// and none is configured). The whole request is checked before anything is read or written:
// 401 when the interface or one of address, mask and gateway is missing; 305 when the gateway is
// not in the new address's network (or an address is not a dotted IPv4 address); 304 when a static
// address comes with a mask that gives no prefix, or a name server is not an IP address. Then the
// document is read, changed and written (the failures of getNetPlanConfig and WriteNetPlan, 301
// when it has no entry for the configured interface). One change runs at a time.
base::MaybeError SetIPAddress(const IPAddress& ip);

// The force-IP form: SetIPAddress on the configured interface with the name servers unchanged.
// Gives the underlying failure of the Error that SetIPAddress gave.
base::MaybeFailure SetIP(const std::string& ip, const std::string& mask, const std::string& gateway,
                         bool dhcp);

}  // namespace trellick::network
