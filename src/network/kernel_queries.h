// Read-only questions about the host's network answered by the kernel or a file, without starting
// a process. Each gives what the corresponding tool prints, in the same form.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace trellick::network {

// The IPv4 address and mask of an interface as ifconfig shows them on its "inet" line (dotted
// decimal), both empty when the interface has no IPv4 address or does not exist.
struct InetEntry {
  std::string ip;
  std::string mask;
};
InetEntry InterfaceInetEntry(const std::string& name);

// The interface names `ifconfig -a` lists, in its order: every interface the kernel knows and
// every labelled IPv4 address ("eth0:1"), sorted by name with unit numbers compared as numbers.
base::Result<std::vector<std::string>> ListInterfaceNames();

namespace detail {
// The kernel's answers, replaceable by tests (installed before any task runs; the previous ones
// are returned so that they can be put back). An empty member stands for the kernel's.
struct KernelNetwork {
  std::function<InetEntry(const std::string& name)> inetEntry;
  std::function<base::Result<std::vector<std::string>>()> interfaceNames;
};
KernelNetwork ReplaceKernelNetwork(KernelNetwork network);

// Orders interface names the way ifconfig lists them.
bool InterfaceNameLess(const std::string& a, const std::string& b);

// The interface list made of /proc/net/dev's text and the names of the host's IPv4 addresses
// (those with a label, "eth0:1", count as interfaces of their own; the others are ignored).
std::vector<std::string> InterfaceNamesOf(std::string_view devices,
                                          std::vector<std::string> addressNames);
}  // namespace detail

}  // namespace trellick::network
