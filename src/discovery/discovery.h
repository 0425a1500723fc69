// The discovery responder: the long-running task that makes the appliance findable on its LAN. It
// answers discovery commands with the appliance's addressing and names, applies force-IP requests
// that name the interface's present address, and points the log shippers at a log collector that
// announces itself ("log-server PORT").
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/result.h"
#include "config/applications.h"
#include "discovery/answer_limit.h"
#include "discovery/log_shippers.h"
#include "discovery/wire_format.h"
#include "network/interfaces.h"
#include "network/netplan.h"

namespace trellick::discovery {

// Where the responder listens in place of the configured discovery host: tests of the whole start
// keep it on the loopback address. Production takes the configuration's.
struct DiscoveryOptions {
  std::optional<std::string> host;
};

// The task body: listens on the configured discovery address and port and handles one datagram at
// a time until a stop is requested (never in production), the listener cannot be opened or the
// interface's addressing cannot be read.
void Discovery(std::stop_token stop, const DiscoveryOptions& options = {});

namespace detail {

// Where an answer goes. The task broadcasts it (and sends it to the requester too when the
// configuration asks for it); tests capture it instead, so that no answer leaves the test.
using AnswerSender = std::function<void(const UdpAddress& remote, std::span<const std::uint8_t>)>;

// The receive buffer: a longer datagram is cut to its first 256 bytes.
inline constexpr std::size_t kReceiveBuffer = 256;

// What one run of the responder keeps between datagrams.
class Responder {
 public:
  explicit Responder(AnswerSender send) : send_(std::move(send)) {}

  // The interface's addressing, re-read before every datagram is awaited.
  network::IPAddress curIP;
  // The host name announced in answers, read once when the task starts.
  std::string HostName;
  LogShippers shippers;
  // The software version announced in answers is read from here on every discovery command.
  std::string versionFile = config::kVersionFile;
  // The kernel's route table, read for the gateway on every discovery command.
  std::string routeTable = network::kRouteTable;
  // Discovery answers go out at most kAnswersPerSecond a second; tests set the clock it reads.
  AnswerLimit answers;
  std::function<AnswerLimit::Clock::time_point()> clock = AnswerLimit::Clock::now;

  // Reads the interface's addressing into curIP; called before every datagram is awaited. When it
  // cannot be read (the document has no entry for the interface, or cannot be read) the responder
  // goes on: curIP then holds the interface's live address alone, discovery commands go
  // unanswered (until a read at their arrival succeeds), and a force-IP naming that address may
  // still give the interface its entry. The change either way is logged once.
  void refreshAddressing();

  // One received datagram: an announcement when it starts with "log-server", else a binary command
  // (failures logged as "Error parsing message: %s"). A report of dropped requests that has
  // fallen due is written first.
  void handleDatagram(const UdpAddress& remote, std::span<const std::uint8_t> datagram);
  // A binary datagram: discovery (2) is answered (once the addressing has been read) within the
  // bound on answers (else dropped and counted), force-IP (4) applied when it names the present
  // address and the new addressing is one a host may have (see network::CheckIPAddress; a refusal
  // is logged), other commands ignored. A datagram too short for its command is dropped with a log
  // line.
  base::MaybeFailure parseMessage(const UdpAddress& remote, std::span<const std::uint8_t> message);
  // "log-server PORT": points both shippers at the sender's PORT + 1, unless a log server is
  // already known.
  void handleAnnouncement(const UdpAddress& remote, std::string_view text);
  // Logs the number of discovery requests dropped by the bound, when that report is due.
  void reportDroppedAnswers();
  // At the task's start: points both shippers at the configured log server's port + 1, when the
  // configuration names one.
  void pointShippersAtConfiguredServer();

 private:
  base::MaybeFailure answerDiscovery(const UdpAddress& remote,
                                     std::span<const std::uint8_t> message);
  void forceIP(std::span<const std::uint8_t> message);

  AnswerSender send_;
  // Whether the last refresh read the addressing; nothing before the first. Until a refresh, the
  // addressing counts as read (curIP as set by the owner).
  std::optional<bool> addressingRead_;
};

// The answer to a discovery command with request identifier `ackID`, from the configured
// interface, its route, the configuration and `hostName`; `dhcp` is whether the interface is
// configured for DHCP. Refreshes the configuration's device version from `versionFile` (when it
// cannot be read, the previous version is announced).
base::Result<discoveryAckMessage> buildDiscoveryAnswer(std::uint16_t ackID, bool dhcp,
                                                       const std::string& hostName,
                                                       const std::string& versionFile,
                                                       const std::string& routeTable);

// The default gateway in a line of the kernel's route table whose columns are separated by single
// blanks: the third column, hexadecimal, lowest byte first (0101A8C0 is 192.168.1.1).
base::Result<std::uint32_t> gatewayOfRouteLine(std::string_view line);

// The first line of the route table in file `routeTable` that names `iface`, its tabs made blanks
// (what "grep IFACE | head -n 1 | tr '\t' ' '" printed, read without a process); empty when no
// line does.
base::Result<std::string> routeLineOf(const std::string& routeTable, std::string_view iface);

// The port of an announcement: a decimal integer, anything else 0.
std::int64_t announcedPort(std::string_view text);

}  // namespace detail

}  // namespace trellick::discovery
