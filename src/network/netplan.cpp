#include "network/netplan.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <utility>

#include "base/command.h"
#include "base/file.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "config/config.h"
#include "network/host_interfaces.h"
#include "network/ip_text.h"

namespace trellick::network {

namespace {

std::recursive_mutex& documentMutex() {
  static std::recursive_mutex m;
  return m;
}

std::string directoryOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// The command that restricts every document of the directory to its owner.
std::string restrictCommand(const std::string& document) {
  return "sudo chmod 600 " + directoryOf(document) + "/*.yaml";
}

// A program started directly, logged the way the command runners log, that reads `input`.
base::MaybeFailure runWithInputLogged(const std::vector<std::string>& argv, std::string input) {
  std::string text;
  for (const auto& a : argv) text += (text.empty() ? "" : " ") + a;
  base::Debug("Executing command: " + text);
  base::ProcessOutcome outcome = base::RunProgramWithInput(argv, std::move(input));
  if (outcome.err) base::Errorf("Error: %s", outcome.err->text);
  return outcome.err;
}

// Replaces the document with `text` through privileged programs that receive it as data: the text
// goes to a temporary file beside the document, flushed to storage, which then replaces the
// document in one rename. netplan reads only "*.yaml", so it never sees the temporary file, and a
// cut power leaves the old document or the new one, never half of one.
base::MaybeFailure writeDocument(const std::string& document, const std::string& text) {
  const std::string tmp = document + ".tmp";
  if (auto err =
          runWithInputLogged({"sudo", "dd", "of=" + tmp, "conv=fsync", "status=none"}, text)) {
    return err;
  }
  return base::RunProgramLogged({"sudo", "mv", "-f", tmp, document});
}

void logIgnoredNameServers(const detail::DnsSetting& dns) {
  for (const auto& entry : dns.ignored) {
    std::string shown;
    base::json::WriteString(shown, entry);
    base::Errorf("Ignoring %s of the dns setting: not an IP address", shown);
  }
}

std::string hexOf(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0f];
  }
  return out;
}

// An address of /proc/net/route: the kernel prints it, kept in network order, as an integer in the
// host's order, so its bytes in memory are the address's parts in order, on any host. Nothing when
// the column is not such a number.
std::optional<IPv4> routeTableAddress(std::string_view column) {
  const std::string_view hex = base::TrimSpace(column);
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), value, 16);
  if (hex.empty() || ec != std::errc() || end != hex.data() + hex.size()) return std::nullopt;
  IPv4 address{};
  std::memcpy(address.data(), &value, 4);
  return address;
}

base::Error creationFailed(base::Failure failure) {
  base::Errorf("Error creating netplan config: %s", failure.text);
  return base::MakeError(base::StatusExecutingCommandError, std::move(failure));
}

}  // namespace

namespace detail {

NetplanFiles& netplanFiles() {
  static NetplanFiles files;
  return files;
}

std::string GatewayFromRouteTable(std::string_view table, std::string_view iface) {
  const auto lines = base::SplitAt(table, '\n');
  // The first line is the header.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto columns = base::SplitAt(lines[i], '\t');
    if (columns.empty() || base::TrimSpace(columns[0]) != iface) continue;
    if (columns.size() < 3) return {};
    const auto gateway = routeTableAddress(columns[2]);
    return gateway && *gateway != IPv4{} ? FormatIPv4(*gateway) : std::string();
  }
  return {};
}

DnsSetting NameServersOfSetting(std::string_view dns, std::size_t limit) {
  DnsSetting out;
  if (base::TrimSpace(dns).empty()) return out;
  for (const auto& piece : base::SplitAt(dns, ',')) {
    const std::string entry(base::TrimSpace(piece));
    if (entry.empty()) continue;
    if (!IsIPAddress(entry)) {
      out.ignored.push_back(entry);
      continue;
    }
    if (out.servers.size() < limit) out.servers.push_back(entry);
  }
  return out;
}

}  // namespace detail

std::optional<std::string> DefaultRouteGateway(std::string_view table, std::string_view iface) {
  const auto lines = base::SplitAt(table, '\n');
  // The first line is the header; the columns are Iface, Destination, Gateway, Flags, RefCnt,
  // Use, Metric and Mask, then more.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto columns = base::SplitAt(lines[i], '\t');
    if (columns.size() < 8 || base::TrimSpace(columns[0]) != iface) continue;
    if (routeTableAddress(columns[1]) != IPv4{} || routeTableAddress(columns[7]) != IPv4{}) {
      continue;
    }
    const auto gateway = routeTableAddress(columns[2]);
    return gateway && *gateway != IPv4{} ? FormatIPv4(*gateway) : std::string();
  }
  return std::nullopt;
}

std::unique_lock<std::recursive_mutex> LockNetPlan() {
  return std::unique_lock<std::recursive_mutex>(documentMutex());
}

NetPlanRead getNetPlanConfig() {
  const auto lock = LockNetPlan();
  const std::string document = detail::netplanFiles().document;
  if (const auto& hook = detail::netplanFiles().beforeRead) hook();

  // The file's text as it is. Only a missing file counts as empty; any other failure to read it is
  // answered and changes nothing, for a document recreated from the live state would lose what the
  // present one says (DHCP, say).
  std::string text;
  if (auto file = base::ReadFile(document)) {
    text = std::move(*file);
  } else if (!base::IsMissingFile(file.error())) {
    base::Errorf("Error reading netplan config: %s", file.error().text);
    return NetPlanRead{{}, base::MakeError(base::StatusExecutingCommandError, file.error())};
  }

  NetPlanRead read;
  if (text.empty() || detail::DecodeNetPlan(text, read.config)) {
    if (auto err = createNetPlanConfig()) return NetPlanRead{{}, std::move(err)};
    return read;
  }

  const auto settings = config::Config();
  auto& table = read.config.Network.Ethernets.Interface;
  const auto entry = table.find(settings->NetworkName);
  // Without an entry of its own the configured interface is left as the document has it: an entry
  // holding only name servers would take the interface's address away when applied.
  if (entry == table.end() || !entry->second.NameServers.Addresses.empty()) return read;

  const detail::DnsSetting dns = detail::NameServersOfSetting(settings->Dns, 2);
  logIgnoredNameServers(dns);
  // Nothing to complete the entry with: writing it would change nothing and be tried again at
  // every read.
  if (dns.servers.empty()) return read;
  entry->second.NameServers.Addresses = dns.servers;
  read.err = WriteNetPlan(read.config);
  return read;
}

base::MaybeError createNetPlanConfig() {
  const auto lock = LockNetPlan();
  const auto settings = config::Config();
  if (settings->AppVersion == "2") return std::nullopt;
  const std::string& name = settings->NetworkName;
  const detail::NetplanFiles files = detail::netplanFiles();
  base::Debug("Creating netplan config");
  base::Debug(name);

  // The live state is read whole before anything is created or written.
  auto routes = base::ReadFile(files.routeTable);
  if (!routes) {
    base::Errorf("%s", routes.error().text);
    return base::MakeError(base::StatusExecutingCommandError, routes.error());
  }
  const std::string gateway = detail::GatewayFromRouteTable(*routes, name);

  NetworkConfig doc;
  doc.Network.Version = 2;
  doc.Network.Renderer = "networkd";

  auto interfaces = ListHostInterfaces();
  if (!interfaces) {
    base::Errorf("Error getting interfaces: %s", interfaces.error().text);
    return base::MakeError(base::StatusExecutingCommandError, interfaces.error());
  }
  bool found = false;
  for (const auto& iface : *interfaces) {
    if (iface.name != name) continue;
    found = true;
    base::Debug("Process network interfaces");
    NetworkInterface entry;
    entry.Dhcp4 = "false";
    const detail::DnsSetting dns = detail::NameServersOfSetting(settings->Dns, SIZE_MAX);
    logIgnoredNameServers(dns);
    entry.NameServers.Addresses = dns.servers;

    const auto address = FirstIPv4(iface);
    if (!address) break;
    base::Infof("createNetPlanConfig Mask: %s",
                address->mask.empty() ? "<nil>" : hexOf(address->mask));
    IPv4 ip{};
    std::copy(address->ip.begin(), address->ip.end(), ip.begin());
    base::Infof("createNetPlanConfig IP:%s", FormatIPv4(ip));
    const int prefix = MaskPrefixLength(address->mask);
    // netplan refuses a prefix of 0; such an address cannot be written.
    if (prefix == 0) break;
    entry.Addresses = {FormatIPv4(ip) + "/" + std::to_string(prefix)};
    entry.Gateway4 = gateway;
    doc.Network.Ethernets.Interface = {{iface.name, std::move(entry)}};
    break;
  }
  // A document without an address for the configured interface would cut the appliance off its
  // network once applied: it is never written.
  if (doc.Network.Ethernets.Interface.empty()) {
    if (name.empty()) return creationFailed(base::Fail("no interface configured"));
    return creationFailed(
        base::Fail(found ? "interface " + name + " has no IPv4 address with a network mask"
                         : "interface " + name + " not found"));
  }

  auto yaml = detail::EncodeNetPlan(doc);
  if (!yaml) return creationFailed(yaml.error());

  // Create the file and hand it to the agent's user, so that the agent writes it directly.
  if (auto made = base::RunCommand("bash -c 'sudo touch " + files.document +
                                   " && sudo chown $USER:$USER " + files.document + "'");
      !made) {
    base::Errorf("%s", made.error().text);
    return base::MakeError(base::StatusExecutingCommandError, made.error());
  }
  if (auto err = base::WriteFileAtomic(files.document, *yaml, 0644)) {
    return creationFailed(*err);
  }
  for (const std::string& command :
       {restrictCommand(files.document), std::string("sudo netplan generate"),
        std::string("sudo netplan apply")}) {
    if (auto run = base::RunCommand(command); !run) {
      return base::MakeError(base::StatusExecutingCommandError, run.error());
    }
  }
  return std::nullopt;
}

base::MaybeError WriteNetPlan(const NetworkConfig& network) {
  const auto lock = LockNetPlan();
  const auto settings = config::Config();
  const std::string document = detail::netplanFiles().document;

  (void)base::RunCommand("sudo systemctl stop NetworkManager");
  (void)base::RunCommand("sudo systemctl disable NetworkManager");

  auto yaml = detail::EncodeNetPlan(network);
  if (!yaml) return base::MakeError(base::StatusIPSettingError, yaml.error());
  if (auto err = writeDocument(document, *yaml)) {
    return base::MakeError(base::StatusIPSettingError, *err);
  }
  if (auto run = base::RunCommand(restrictCommand(document)); !run) {
    return base::MakeError(base::StatusIPSettingError, run.error());
  }

  const auto& table = network.Network.Ethernets.Interface;
  const auto entry = table.find(settings->NetworkName);
  if (entry == table.end()) return base::MakeError(base::StatusUnknownInterface);
  if (entry->second.Dhcp4 == "no") (void)base::RunCommand("sudo pkill dhclient");

  if (auto run = base::RunCommand("sudo netplan generate && sudo netplan apply"); !run) {
    return base::MakeError(base::StatusExecutingCommandError, run.error());
  }
  // Taken down and up again, the interface picks up the new addressing.
  const std::string iface = base::ShellQuote(settings->NetworkName);
  if (auto run = base::RunCommand("ifconfig " + iface + " down && ifconfig " + iface + " up");
      !run) {
    return base::MakeError(base::StatusExecutingCommandError, run.error());
  }
  return std::nullopt;
}

}  // namespace trellick::network
