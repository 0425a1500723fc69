// The machine identity: /etc/machine-id derived from the hardware address of the configured
// interface, checked once at every start and rewritten when it differs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace trellick::network {

// Compares /etc/machine-id with the identity derived from the configured interface and rewrites
// it when they differ. Every outcome is a line on standard output.
void CheckAndSetMachineId();

namespace detail {
// The identity of a hardware address: its bytes as lowercase hexadecimal pairs, written three
// times in a row, the first 32 characters. Nothing for an address shorter than six bytes.
std::optional<std::string> MachineIdOf(const std::vector<std::uint8_t>& hardwareAddress);
}  // namespace detail

}  // namespace trellick::network
