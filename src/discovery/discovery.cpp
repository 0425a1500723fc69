#include "discovery/discovery.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <optional>

#include "base/agent_metrics.h"
#include "base/file.h"
#include "base/log.h"
#include "base/text.h"
#include "config/applications.h"
#include "config/config.h"
#include "discovery/udp_listener.h"
#include "network/address_change.h"
#include "network/host_interfaces.h"

namespace trellick::discovery {

namespace {

constexpr std::string_view kAnnouncement = "log-server";

// The shippers are pointed at the announced or configured port plus one.
std::int64_t shipperPort(std::int64_t port) {
  return port == std::numeric_limits<std::int64_t>::max() ? port : port + 1;
}

std::string addressText(const std::vector<std::uint8_t>& ip) {
  if (ip.size() == 4) return network::FormatIPv4({ip[0], ip[1], ip[2], ip[3]});
  // An IPv4-mapped IPv6 address reads as its IPv4 form.
  static constexpr std::array<std::uint8_t, 12> kMapped = {0, 0, 0, 0, 0,    0,
                                                           0, 0, 0, 0, 0xff, 0xff};
  if (ip.size() == 16 && std::equal(kMapped.begin(), kMapped.end(), ip.begin())) {
    return network::FormatIPv4({ip[12], ip[13], ip[14], ip[15]});
  }
  std::array<char, INET6_ADDRSTRLEN> text{};
  if (ip.size() == 16 && ::inet_ntop(AF_INET6, ip.data(), text.data(), text.size()) != nullptr) {
    return text.data();
  }
  return {};
}

// The mask of an address that comes without one: the class's default for IPv4, none for IPv6.
std::vector<std::uint8_t> classfulMask(const std::vector<std::uint8_t>& ip) {
  if (ip.size() != 4) return {};
  if (ip[0] < 128) return {255, 0, 0, 0};
  if (ip[0] < 192) return {255, 255, 0, 0};
  return {255, 255, 255, 0};
}

std::string macText(const std::vector<std::uint8_t>& hardware) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < hardware.size(); ++i) {
    if (i > 0) out += ':';
    out += kHex[hardware[i] >> 4];
    out += kHex[hardware[i] & 0xf];
  }
  return out;
}

// The command a datagram names, as the metrics count it.
std::string_view commandLabel(std::span<const std::uint8_t> datagram) {
  if (datagram.size() < 4) return "other";
  switch (getUInt16(datagram, 2, false)) {
    case kDiscoveryCmd:
      return "discovery";
    case kForceIPCmd:
      return "force_ip";
    default:
      return "other";
  }
}

// The log collector the shippers are pointed at from now on.
void countLogCollector(const std::string& host, std::int64_t port) {
  base::metrics::Agent().logCollector.SetOnly({host, std::to_string(port)}, 1);
}

}  // namespace

namespace detail {

base::Result<std::uint32_t> gatewayOfRouteLine(std::string_view line) {
  const auto columns = base::SplitAt(line, ' ');
  if (columns.size() < 3) return base::Fail("Error getting route");
  const std::string& hex = columns[2];
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), value, 16);
  if (hex.empty() || ec != std::errc() || end != hex.data() + hex.size()) value = 0;
  const auto low = static_cast<std::uint32_t>(value);
  const network::IPv4 gateway = {
      static_cast<std::uint8_t>(low), static_cast<std::uint8_t>(low >> 8),
      static_cast<std::uint8_t>(low >> 16), static_cast<std::uint8_t>(low >> 24)};
  return ipToInt(network::FormatIPv4(gateway));
}

base::Result<std::string> routeLineOf(const std::string& routeTable, std::string_view iface) {
  const auto table = base::ReadFile(routeTable);
  if (!table) return table.error();
  for (const auto& line : base::SplitAt(*table, '\n')) {
    if (line.find(iface) == std::string::npos) continue;
    std::string blanks = line;
    std::replace(blanks.begin(), blanks.end(), '\t', ' ');
    return blanks;
  }
  return std::string();
}

std::int64_t announcedPort(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return 0;
  std::int64_t port = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return port;
}

base::Result<discoveryAckMessage> buildDiscoveryAnswer(std::uint16_t ackID, bool dhcp,
                                                       const std::string& hostName,
                                                       const std::string& versionFile,
                                                       const std::string& routeTable) {
  auto interfaces = network::ListHostInterfaces();
  if (!interfaces) {
    return base::Fail("Error getting network interface: " + interfaces.error().text);
  }
  const std::string networkName = config::Config()->NetworkName;
  const network::HostInterface* iface = nullptr;
  for (const auto& i : *interfaces) {
    if (i.name == networkName) {
      iface = &i;
      break;
    }
  }
  if (iface == nullptr) return base::Fail("Current interface not found");
  if (iface->addresses.empty()) return base::Fail("Error getting addresses from network interface");
  const network::InterfaceAddress* address = nullptr;
  for (const auto& a : iface->addresses) {
    if (!a.ip.empty()) {
      address = &a;
      break;
    }
  }
  if (address == nullptr) return base::Fail("Error getting addresses from network interface");
  const std::vector<std::uint8_t> mask =
      address->mask.empty() ? classfulMask(address->ip) : address->mask;

  auto route = routeLineOf(routeTable, networkName);
  if (!route) return route.error();
  auto gateway = gatewayOfRouteLine(*route);
  if (!gateway) return gateway.error();

  const MacWords mac = getMac(macText(iface->hardwareAddress));

  if (auto version = config::GetVersion(versionFile)) {
    config::UpdateConfig([&version](config::AppConfig& c) { c.DeviceVersion = *version; });
  }
  const auto settings = config::Config();

  discoveryAckMessage answer = discoveryAckTemplate();
  answer.ackID = ackID;
  answer.hiMacAddress = mac.high;
  answer.lowMacAddress = mac.low;
  answer.currentIP = ipToInt(addressText(address->ip));
  answer.currentSubnetMask = maskToInt(mask);
  answer.defaultGateway = *gateway;
  answer.modelName = settings->PartNumber;
  answer.deviceVersion = settings->DeviceVersion;
  answer.serialNumber = hostName;
  answer.ipConfigCurrent = dhcp ? 7 : 5;
  return answer;
}

void Responder::handleDatagram(const UdpAddress& remote, std::span<const std::uint8_t> datagram) {
  const std::string_view text(reinterpret_cast<const char*>(datagram.data()), datagram.size());
  if (text.size() >= kAnnouncement.size() &&
      text.substr(0, kAnnouncement.size()) == kAnnouncement) {
    base::metrics::Agent().discoveryRequests.Add({"log_server"});
    handleAnnouncement(remote, text);
    return;
  }
  base::metrics::Agent().discoveryRequests.Add({commandLabel(datagram)});
  if (auto err = parseMessage(remote, datagram)) {
    base::Errorf("Error parsing message: %s", err->text);
  }
}

base::MaybeFailure Responder::parseMessage(const UdpAddress& remote,
                                           std::span<const std::uint8_t> message) {
  const auto tooShort = [&] {
    base::Debugf("Discovery datagram of %d bytes from %s dropped: too short for its command",
                 message.size(), remote.IPText());
    return std::nullopt;
  };
  if (message.size() < 4) return tooShort();
  switch (getUInt16(message, 2, false)) {
    case kDiscoveryCmd:
      if (message.size() < 8) return tooShort();
      return answerDiscovery(remote, message);
    case kForceIPCmd:
      if (message.size() < kForceIPSize) return tooShort();
      forceIP(message);
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

base::MaybeFailure Responder::answerDiscovery(const UdpAddress& remote,
                                              std::span<const std::uint8_t> message) {
  // The identifier comes back with its two bytes exchanged, as the appliance's tools expect.
  auto answer = buildDiscoveryAnswer(getUInt16(message, 6, true), curIP.DHCP, HostName, versionFile,
                                     routeTable);
  if (!answer) return answer.error();
  const AckBytes bytes = answer->getBytes();
  send_(remote, bytes);
  base::metrics::Agent().discoveryAnswers.Add();
  return std::nullopt;
}

void Responder::forceIP(std::span<const std::uint8_t> message) {
  const ipMessage request = getIPMessage(message);
  // Only a request that names the present address is applied; the MAC fields play no part. The
  // address change logs its own failures.
  if (curIP.IP != request.oldStaticIP) {
    base::metrics::Agent().forceIP.Add({"ignored"});
    return;
  }
  const auto err = network::SetIP(request.staticIP, request.staticSubnetMask, request.staticGateway,
                                  request.dhcpEnabled);
  base::metrics::Agent().forceIP.Add({err ? "refused" : "applied"});
}

void Responder::handleAnnouncement(const UdpAddress& remote, std::string_view text) {
  const auto parts = base::SplitAt(text, ' ');
  if (parts.size() != 2) return;
  const std::string host = remote.IPText();
  const std::int64_t port = announcedPort(parts[1]);
  // A configured log server, or one learnt earlier in this run, is never replaced. Checked and
  // learnt in one step, so that a configuration published meanwhile is not overwritten.
  bool learnt = false;
  config::UpdateConfig([&](config::AppConfig& c) {
    if (!c.LogsHost.empty() && c.LogsPort != 0) return;
    if (c.LogsHost != host) c.LogsHost = host;
    if (c.LogsPort != port) c.LogsPort = port;
    learnt = true;
  });
  if (!learnt) return;
  shippers.checkFilebeatConfig(host, shipperPort(port));
  shippers.checkJournalBeatConfig(host, shipperPort(port));
  countLogCollector(host, shipperPort(port));
}

}  // namespace detail

void Discovery(std::stop_token stop, const DiscoveryOptions& options) {
  const UdpListener* listening = nullptr;
  detail::Responder responder(
      [&listening](const UdpAddress& remote, std::span<const std::uint8_t> message) {
        sendResponse(remote, message);
        // Tools that bind their discovery socket to their interface's address never receive a
        // broadcast; the configuration may ask for the answer to go straight to them as well.
        if (listening != nullptr && config::Config()->DiscoveryUnicastAnswer.value_or(false)) {
          if (auto err = listening->SendTo(remote, message)) {
            base::Errorf("Error sending discovery answer to %s: %s", remote.IPText(), err->text);
          }
        }
      });

  responder.HostName = network::GetHostName();
  const auto settings = config::Config();
  if (!settings->LogsHost.empty() && settings->LogsPort != 0) {
    responder.shippers.checkFilebeatConfig(settings->LogsHost, shipperPort(settings->LogsPort));
    responder.shippers.checkJournalBeatConfig(settings->LogsHost, shipperPort(settings->LogsPort));
    countLogCollector(settings->LogsHost, shipperPort(settings->LogsPort));
  }

  const std::string host = options.host.value_or(settings->DiscoveryHost);
  auto listener = UdpListener::Open(host, settings->DiscoveryPort);
  if (!listener) {
    base::ErrorConsolef("Error listening UDP: %s, %s",
                        host + ":" + std::to_string(settings->DiscoveryPort),
                        listener.error().text);
    return;
  }
  listening = &*listener;
  base::Infof("Start discovery listening");
  // Declared after the listener: the line is written before the listener closes.
  struct StopLine {
    ~StopLine() { base::Infof("Stop discovery listening"); }
  } stopLine;

  for (;;) {
    auto address = network::GetIPAddress(config::Config()->NetworkName);
    if (!address) {
      base::Errorf("Error listening UDP: can't get local IP");
      return;
    }
    responder.curIP = std::move(address).value();

    if (!listener->WaitForDatagram(stop)) return;
    std::array<std::uint8_t, detail::kReceiveBuffer> buffer{};
    const UdpRead read = readFromUDP(*listener, buffer);
    if (read.err) {
      base::Errorf("Error reading UDP packet: %s", read.err->text);
      continue;
    }
    if (read.n == 0) continue;
    responder.handleDatagram(read.remote, std::span<const std::uint8_t>(buffer.data(), read.n));
  }
}

}  // namespace trellick::discovery
