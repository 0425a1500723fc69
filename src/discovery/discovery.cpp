#include "discovery/discovery.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>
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
#include "network/kernel_queries.h"

namespace trellick::discovery {

namespace {

constexpr std::string_view kAnnouncement = "log-server";

// The shippers are pointed at the announced or configured port plus one, so a port is taken only
// when both it and the one after it are ports: 1 to 65534.
std::optional<std::int64_t> shipperPort(std::int64_t port) {
  if (port < 1 || port > 65534) return std::nullopt;
  return port + 1;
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
  reportDroppedAnswers();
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
      // Every answer is a broadcast to the whole segment: beyond the bound, requests are dropped.
      if (!answers.Admit(clock())) {
        base::metrics::Agent().discoveryAnswersDropped.Add();
        return std::nullopt;
      }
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
  // Without the interface's addressing the answer could not tell DHCP from static: none is sent
  // (refreshAddressing has said why). It is read again first: the entry may have come since the
  // wait for this datagram began.
  if (addressingRead_ == false) {
    refreshAddressing();
    if (addressingRead_ == false) return std::nullopt;
  }
  // The identifier comes back with its two bytes exchanged, as the appliance's tools expect.
  auto answer = buildDiscoveryAnswer(getUInt16(message, 6, true), curIP.DHCP, HostName, versionFile,
                                     routeTable);
  if (!answer) return answer.error();
  const AckBytes bytes = answer->getBytes();
  send_(remote, bytes);
  base::metrics::Agent().discoveryAnswers.Add();
  return std::nullopt;
}

void Responder::refreshAddressing() {
  const std::string name = config::Config()->NetworkName;
  auto address = network::GetIPAddress(name);
  if (address) {
    if (addressingRead_ == false) base::Infof("Discovery answers again: the addressing is read");
    curIP = std::move(address).value();
    addressingRead_ = true;
    return;
  }
  if (addressingRead_ != false) {
    base::Errorf("Error listening UDP: can't get local IP");
    base::Errorf(
        "Discovery answers no discovery command until the addressing of %s can be read: %s", name,
        base::DescribeError(address.error()));
  }
  addressingRead_ = false;
  // The live address alone, so that a force-IP naming it can still give the interface its entry.
  curIP = network::IPAddress{};
  curIP.Interface = name;
  curIP.IP = network::InterfaceInetEntry(name).ip;
}

void Responder::pointShippersAtConfiguredServer() {
  const auto settings = config::Config();
  if (settings->LogsHost.empty() || settings->LogsPort == 0) return;
  const auto target = shipperPort(settings->LogsPort);
  if (!target) {
    base::Errorf("Configured log server port %d refused: it must be 1 to 65534",
                 settings->LogsPort);
    return;
  }
  shippers.checkFilebeatConfig(settings->LogsHost, *target);
  shippers.checkJournalBeatConfig(settings->LogsHost, *target);
  countLogCollector(settings->LogsHost, *target);
}

void Responder::reportDroppedAnswers() {
  if (const auto dropped = answers.TakeReport(clock())) {
    constexpr std::string_view kLine =
        "Discovery: %d requests dropped in the last minute: answers are limited to %d a second";
    base::Errorf(kLine, *dropped, kAnswersPerSecond);
  }
}

void Responder::forceIP(std::span<const std::uint8_t> message) {
  const ipMessage request = getIPMessage(message);
  // Only a request that names the present address is applied; the MAC fields play no part.
  if (curIP.IP != request.oldStaticIP) {
    base::metrics::Agent().forceIP.Add({"ignored"});
    return;
  }
  // A new address that no host may have, or a gateway that is the new address itself or no host
  // of its network (the router's own address as the new one, say), is refused whole. The address
  // change logs its own failures.
  network::IPAddress change;
  change.Interface = config::Config()->NetworkName;
  change.IP = request.staticIP;
  change.Mask = request.staticSubnetMask;
  change.DefaultGateway = request.staticGateway;
  change.DHCP = request.dhcpEnabled;
  if (auto refused = network::CheckIPAddress(change)) {
    base::Errorf("Force-IP to %s, mask %s, gateway %s, dhcp=%s refused: %s", request.staticIP,
                 request.staticSubnetMask, request.staticGateway, request.dhcpEnabled,
                 base::DescribeError(*refused));
    base::metrics::Agent().forceIP.Add({"refused"});
    return;
  }
  const auto err = network::SetIP(request.staticIP, request.staticSubnetMask, request.staticGateway,
                                  request.dhcpEnabled);
  base::metrics::Agent().forceIP.Add({err ? "refused" : "applied"});
}

void Responder::handleAnnouncement(const UdpAddress& remote, std::string_view text) {
  const auto known = [](const config::AppConfig& c) {
    return !c.LogsHost.empty() && c.LogsPort != 0;
  };
  if (known(*config::Config())) return;
  // What "echo log-server 5044 | nc -u" sends ends in a line feed.
  const auto parts = base::SplitAt(base::TrimSpace(text), ' ');
  if (parts.size() != 2) return;
  const std::string host = remote.IPText();
  const std::int64_t port = announcedPort(parts[1]);
  const auto target = shipperPort(port);
  if (!target) {
    base::Errorf("Log-server announcement from %s refused: its port must be 1 to 65534", host);
    return;
  }
  // A configured log server, or one learnt earlier in this run, is never replaced. Checked and
  // learnt in one step, so that a configuration published meanwhile is not overwritten.
  bool learnt = false;
  config::UpdateConfig([&](config::AppConfig& c) {
    if (known(c)) return;
    c.LogsHost = host;
    c.LogsPort = port;
    learnt = true;
  });
  if (!learnt) return;
  shippers.checkFilebeatConfig(host, *target);
  shippers.checkJournalBeatConfig(host, *target);
  countLogCollector(host, *target);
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
  responder.pointShippersAtConfiguredServer();
  const auto settings = config::Config();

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
    responder.refreshAddressing();

    // The wait has a deadline only while a report of dropped requests is pending.
    const auto wake = listener->WaitForDatagram(stop, responder.answers.ReportDue());
    if (wake == UdpListener::Wake::Stopped) return;
    if (wake == UdpListener::Wake::Deadline) {
      responder.reportDroppedAnswers();
      continue;
    }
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
