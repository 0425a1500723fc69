/*
 * Derives a 32-digit hexadecimal identity from the hardware address of the configured interface
 * and makes /etc/machine-id hold it. The file is read and written through shell commands. Each
 * step that fails prints a line and stops the check.
 */
#include "network/machine_id.h"

#include <cctype>
#include <string_view>

#include "base/command.h"
#include "base/log.h"
#include "config/config.h"
#include "network/host_interfaces.h"

namespace trellick::network {

namespace {

std::string_view trimNonPrintable(std::string_view s) {
  // Strips the line ending and any other non-printable bytes around the text that cat prints, so
  // they do not spoil the comparison.
  auto printable = [](char c) { return std::isprint(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && !printable(s.front())) s.remove_prefix(1);
  while (!s.empty() && !printable(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

namespace detail {

std::optional<std::string> MachineIdOf(const std::vector<std::uint8_t>& hardwareAddress) {
  if (hardwareAddress.size() < 6) return std::nullopt;
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (const std::uint8_t b : hardwareAddress) {
    hex += kDigits[b >> 4];
    hex += kDigits[b & 0x0f];
  }
  // A six-byte address gives 12 digits, 36 when tripled, cut to 32: 00:11:22:33:44:55 gives
  // "001122334455001122334455" followed by "00112233".
  return (hex + hex + hex).substr(0, 32);
}

}  // namespace detail

void CheckAndSetMachineId() {
  auto interfaces = ListHostInterfaces();
  if (!interfaces) {
    base::PrintLine("Error getting network interface: " + interfaces.error().text);
    return;
  }
  const std::string name = config::Config()->NetworkName;
  const HostInterface* current = nullptr;
  // The first interface whose name equals the configured one is used; an empty configured name
  // matches only an interface with an empty name.
  for (const auto& iface : *interfaces) {
    if (iface.name == name) {
      current = &iface;
      break;
    }
  }
  if (current == nullptr) {
    base::PrintLine("Current interface not found");
    return;
  }
  const auto id = detail::MachineIdOf(current->hardwareAddress);
  if (!id) {
    base::PrintLine(
        "Machine ID left unchanged: the interface has no hardware address of six bytes");
    return;
  }
  auto file = base::RunCommand("cat /etc/machine-id");
  if (!file) {
    base::PrintLine("cat from /etc/machine-id failed");
    return;
  }
  if (trimNonPrintable(file->Result) == *id) {
    base::PrintLine("Machine ID match");
    return;
  }
  base::PrintLine("Machine ID doesn't match");
  // The identity is made of hexadecimal digits only.
  if (!base::RunCommand("echo " + *id + " > /etc/machine-id")) {
    base::PrintLine("echo to /etc/machine-id failed");
  }
}

}  // namespace trellick::network
