// The netplan document of the managed interface: its records, its YAML form, reading it (creating
// it from the host's live state when it is missing or unusable), and writing and applying it.
//
// Every reading and writing concerns the entry of the configured interface (`NetworkName` of the
// configuration), whatever interface a caller names. Reads, changes, writes and applies of the
// document take turns (LockNetPlan), so that two changes never interleave.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace trellick::network {

// The document the agent owns, rendered by systemd-networkd.
inline constexpr const char* netPlanConfig = "/etc/netplan/01-networkd.yaml";
// The kernel's IPv4 routing table, read for the gateway of a document created from the live state.
inline constexpr const char* kRouteTable = "/proc/net/route";
// The default route through `iface` (destination and mask 0.0.0.0) in a route table printed the way
// /proc/net/route prints it (the kernel's main IPv4 table, the one "ip route" lists): nothing when
// there is none; for the first one, its gateway in dotted form, or an empty text when it has none
// ("default dev eth0").
std::optional<std::string> DefaultRouteGateway(std::string_view table, std::string_view iface);

struct NameServer {
  std::vector<std::string> Addresses;  // always written, as an empty list when there is none
};

struct NetworkInterface {
  std::string Dhcp4;                   // "yes", "no" or "false"; left out when empty
  std::string DhcpId;                  // "mac" when set; left out when empty
  std::vector<std::string> Addresses;  // "ADDRESS/PREFIX"; always written
  std::string Gateway4;                // left out when empty
  NameServer NameServers;
};

// The devices of the document: interface names straight below "ethernets".
struct EthernetTable {
  std::map<std::string, NetworkInterface> Interface;
};

struct NetworkSection {
  std::int64_t Version = 0;  // left out when 0
  std::string Renderer;      // left out when empty
  EthernetTable Ethernets;
};

struct NetworkConfig {
  NetworkSection Network;
  // The text the record was decoded from, empty for a record built in memory. Writing the record
  // keeps from it everything the records do not hold (other keys of the entries, other devices,
  // other settings), as it was.
  std::string Document;
};

// What reading the document gives: the record, and possibly a failure (see getNetPlanConfig).
struct NetPlanRead {
  NetworkConfig config;
  base::MaybeError err;
};

// Reads the document's text as it is. A missing, empty or undecodable document is created from the
// live state (createNetPlanConfig) and this call then gives the record as decoded (empty or partly
// filled) without a failure; the new document is read by the next call. A document that exists but
// cannot be read gives Error 701 and changes nothing. An entry of the configured interface without
// name servers gets the first two of the `dns` setting, and the document is written and applied
// (the failure of that write comes with the record).
NetPlanRead getNetPlanConfig();

// Builds a static document from the live state of the configured interface (its first IPv4
// address and the gateway of its route) and writes and applies it. Does nothing when `appVersion`
// is "2". Error 701 on any failure; nothing is written when the interface has no usable IPv4
// address.
base::MaybeError createNetPlanConfig();

// Writes the document through a privileged program that receives it as data, restricts its
// permissions and applies it, then restarts the configured interface. Error 304 when it cannot be
// encoded, written or restricted, 301 when it has no entry for the configured interface (written
// but not applied), 701 when applying or the restart fails.
base::MaybeError WriteNetPlan(const NetworkConfig& network);

// Holds the document for one read-change-write-apply: the operations above take the same lock, so
// a holder may call them.
std::unique_lock<std::recursive_mutex> LockNetPlan();

namespace detail {

// The document as YAML: block style, two-space indents, members in record order, interfaces in
// byte order of their names, texts YAML would read as booleans double-quoted; after the members of
// each record, those of `network.Document` that the records do not hold, as they were read.
base::Result<std::string> EncodeNetPlan(const NetworkConfig& network);
// Decodes a document. Keys the records lack are not read into them, but the text is kept with the
// record (`Document`) so that writing it keeps them. On failure `out` keeps what could be read.
base::MaybeFailure DecodeNetPlan(std::string_view text, NetworkConfig& out);

// The gateway of the first line of `iface` in a route table printed the way /proc/net/route prints
// it, in dotted form; empty when the interface has no line or that line has no gateway.
std::string GatewayFromRouteTable(std::string_view table, std::string_view iface);

// The name servers of the `dns` setting (comma-separated): each trimmed, and only those that are IP
// addresses; at most `limit` of them.
struct DnsSetting {
  std::vector<std::string> servers;
  std::vector<std::string> ignored;  // entries that are not IP addresses
};
DnsSetting NameServersOfSetting(std::string_view dns, std::size_t limit);

// The host files of the document; tests point them into a directory of their own. The commands
// that name the document follow it.
struct NetplanFiles {
  std::string document = netPlanConfig;
  std::string routeTable = kRouteTable;
  std::function<void()> beforeRead;  // run before each read of the document (tests)
};
NetplanFiles& netplanFiles();

}  // namespace detail

}  // namespace trellick::network
