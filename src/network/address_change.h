// Changing the addressing of the configured interface: a static IPv4 address with mask, gateway and
// name servers, or DHCP, written into the netplan document and applied.
#pragma once

#include <string>

#include "base/error.h"
#include "base/result.h"
#include "network/interfaces.h"

namespace trellick::network {

// Checks a change whole, without reading or running anything: 401 when the interface (none named
// and none configured) or one of address, mask and gateway is missing; 305 when the gateway is not
// in the new address's network (or an address is not a dotted IPv4 address); 304 when a static
// address comes with a mask that gives no prefix, when the address is no host's
// (UnusableHostReason) or the gateway is unusable (UnusableGatewayReason), or when a name server
// is not an IP address. Gives the error the change is refused with, nothing when it may go ahead.
base::MaybeError CheckIPAddress(const IPAddress& ip);

// Changes the entry of the configured interface (whatever `ip.Interface` names, unless it is empty
// and none is configured), creating it when the document has none. The whole request is checked
// first (CheckIPAddress); then the document is read, changed and written (the failures of
// getNetPlanConfig and WriteNetPlan). One change runs at a time.
base::MaybeError SetIPAddress(const IPAddress& ip);

// The force-IP form: SetIPAddress on the configured interface with the name servers unchanged.
// Gives the underlying failure of the Error that SetIPAddress gave.
base::MaybeFailure SetIP(const std::string& ip, const std::string& mask, const std::string& gateway,
                         bool dhcp);

}  // namespace trellick::network
