/*
 * Answers two questions about the host's interfaces. The IPv4 address and mask of one interface
 * come from ioctl calls on a datagram socket. The list of interface names comes from /proc/net/dev
 * plus getifaddrs, sorted the way ifconfig sorts them. Each public query copies any installed
 * replacement out of the mutex-guarded KernelState and calls it, or takes the kernel path when
 * none is installed. ReplaceKernelNetwork swaps replacements in and returns the previous ones.
 */
#include "network/kernel_queries.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string_view>

#include "base/file.h"
#include "base/text.h"
#include "base/unique_fd.h"

namespace trellick::network {

namespace {

std::string dotted(const sockaddr& address) {
  // Anything but an IPv4 address formats as an empty text, which an InetEntry shows as no address.
  if (address.sa_family != AF_INET) return {};
  sockaddr_in in{};
  std::memcpy(&in, &address, sizeof in);
  char text[INET_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text) == nullptr) return {};
  return text;
}

// A name split the way ifconfig compares names: the part before a trailing unit number, the unit
// (-1 when the name does not end in digits), and the alias after ":".
struct NameParts {
  std::string_view prefix;
  long unit = -1;
  std::string_view alias;
};

NameParts partsOf(std::string_view name) {
  NameParts parts;
  if (const auto colon = name.find(':'); colon != std::string_view::npos) {
    parts.alias = name.substr(colon + 1);
    name = name.substr(0, colon);
  }
  std::size_t digits = name.size();
  while (digits > 0 && name[digits - 1] >= '0' && name[digits - 1] <= '9') --digits;
  parts.prefix = name.substr(0, digits);
  // With ten or more trailing digits the name is kept whole with unit -1, so the unit never
  // overflows a long. Examples: "eth0:1" gives prefix "eth", unit 0 and alias "1"; "lo" gives
  // prefix "lo" and unit -1.
  if (digits < name.size() && name.size() - digits < 10) {
    parts.unit = 0;
    for (std::size_t i = digits; i < name.size(); ++i)
      parts.unit = parts.unit * 10 + (name[i] - '0');
  } else {
    parts.prefix = name;
  }
  return parts;
}

struct KernelState {
  std::mutex m;
  detail::KernelNetwork installed;
};

KernelState& kernelState() {
  static KernelState s;
  return s;
}

InetEntry kernelInetEntry(const std::string& name) {
  InetEntry entry;
  // ifr_name holds IFNAMSIZ bytes including the terminating NUL, which the zeroed request
  // supplies, so a longer name cannot be asked for.
  if (name.empty() || name.size() >= IFNAMSIZ) return entry;
  base::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return entry;
  // ifconfig prints an inet line when the interface has an IPv4 address, with the mask beside it.
  ifreq request{};
  std::memcpy(request.ifr_name, name.data(), name.size());
  // With no address both fields stay empty; if only the mask query fails, only the mask stays
  // empty.
  if (::ioctl(fd.get(), SIOCGIFADDR, &request) != 0) return entry;
  entry.ip = dotted(request.ifr_addr);
  ifreq maskRequest{};
  std::memcpy(maskRequest.ifr_name, name.data(), name.size());
  if (::ioctl(fd.get(), SIOCGIFNETMASK, &maskRequest) == 0) {
    // dotted formats only AF_INET addresses, so the family is set before the mask is formatted.
    maskRequest.ifr_netmask.sa_family = AF_INET;
    entry.mask = dotted(maskRequest.ifr_netmask);
  }
  return entry;
}

// Declared ahead so ListInterfaceNames can call it; its definition comes after
// detail::InterfaceNamesOf, which it uses.
base::Result<std::vector<std::string>> kernelInterfaceNames();

}  // namespace

InetEntry InterfaceInetEntry(const std::string& name) {
  auto& s = kernelState();
  std::unique_lock lock(s.m);
  // The function is copied under the lock and called after unlocking, so a running replacement
  // never holds the mutex.
  auto installed = s.installed.inetEntry;
  lock.unlock();
  return installed ? installed(name) : kernelInetEntry(name);
}

base::Result<std::vector<std::string>> ListInterfaceNames() {
  auto& s = kernelState();
  std::unique_lock lock(s.m);
  auto installed = s.installed.interfaceNames;
  lock.unlock();
  return installed ? installed() : kernelInterfaceNames();
}

namespace detail {

KernelNetwork ReplaceKernelNetwork(KernelNetwork network) {
  auto& s = kernelState();
  std::lock_guard lock(s.m);
  // After the swap the parameter holds the previous replacements, and those are returned.
  std::swap(s.installed, network);
  return network;
}

bool InterfaceNameLess(const std::string& a, const std::string& b) {
  const NameParts x = partsOf(a);
  const NameParts y = partsOf(b);
  // "eth2" sorts before "eth10" because units 2 and 10 compare as numbers, and aliases compare the
  // same way, so "eth0:2" comes before "eth0:10". Different prefixes, or a name without a unit,
  // fall back to byte order.
  if (x.unit >= 0 && y.unit >= 0 && x.prefix == y.prefix) {
    if (x.unit != y.unit) return x.unit < y.unit;
    const NameParts xa = partsOf(x.alias);
    const NameParts ya = partsOf(y.alias);
    if (xa.unit >= 0 && ya.unit >= 0 && xa.prefix == ya.prefix && xa.unit != ya.unit) {
      return xa.unit < ya.unit;
    }
    return x.alias < y.alias;
  }
  return a < b;
}

std::vector<std::string> InterfaceNamesOf(std::string_view devices,
                                          std::vector<std::string> addressNames) {
  // Every interface: the names before the colons of /proc/net/dev, below its two header lines.
  std::vector<std::string> names;
  const auto lines = base::SplitAt(devices, '\n');
  for (std::size_t i = 2; i < lines.size(); ++i) {
    const auto colon = lines[i].find(':');
    if (colon == std::string::npos) continue;
    std::string_view name(lines[i].data(), colon);
    const auto first = name.find_first_not_of(' ');
    if (first == std::string_view::npos) continue;
    names.emplace_back(name.substr(first));
  }
  // Labelled IPv4 addresses show as interfaces of their own.
  for (auto& name : addressNames) {
    if (name.find(':') != std::string::npos) names.push_back(std::move(name));
  }
  std::stable_sort(names.begin(), names.end(), InterfaceNameLess);
  // Sorting puts equal names next to each other, so unique drops duplicates such as a label
  // reported by getifaddrs for several addresses.
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

}  // namespace detail

namespace {

base::Result<std::vector<std::string>> kernelInterfaceNames() {
  auto devices = base::ReadFile("/proc/net/dev");
  if (!devices) return devices.error();
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0)
    return base::Fail(std::string("getifaddrs: ") + std::strerror(errno));
  std::vector<std::string> addressNames;
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // Entries without an address or with a non-IPv4 one are skipped; the names are copied out
    // before the list is freed.
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    addressNames.emplace_back(a->ifa_name);
  }
  ::freeifaddrs(list);
  return detail::InterfaceNamesOf(*devices, std::move(addressNames));
}

}  // namespace

}  // namespace trellick::network
