/*
 * Lists the host's interfaces through getifaddrs unless a test lister is installed. The installed
 * lister is copied out under a mutex and called after the lock is released, so a replacement
 * during a call does not affect it. getifaddrs yields one entry per address. These entries are
 * grouped by name in first-seen order: AF_PACKET entries supply the hardware address, and IPv4 and
 * IPv6 entries supply addresses with their masks. FirstIPv4 then picks one usable IPv4 address
 * from an interface.
 */
#include "network/host_interfaces.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

namespace trellick::network {

namespace {

std::vector<std::uint8_t> bytesOf(const void* p, std::size_t n) {
  const auto* b = static_cast<const std::uint8_t*>(p);
  return std::vector<std::uint8_t>(b, b + n);
}

// An address of the listing: IPv4 and IPv6 only, nothing for other families.
bool addressOf(const sockaddr* sa, std::vector<std::uint8_t>& out) {
  if (sa == nullptr) return false;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    out = bytesOf(&in->sin_addr, 4);
    return true;
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    out = bytesOf(&in6->sin6_addr, 16);
    return true;
  }
  return false;
}

base::Result<std::vector<HostInterface>> systemInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    return base::Fail(std::string("getifaddrs: ") + std::strerror(errno));
  }
  std::vector<HostInterface> out;
  // The interface record is created before the null-address check at 656, so an interface without
  // any address still appears in the listing.
  auto entryFor = [&out](const char* name) -> HostInterface& {
    for (auto& i : out) {
      if (i.name == name) return i;
    }
    out.push_back(HostInterface{name, {}, {}});
    return out.back();
  };
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    HostInterface& iface = entryFor(a->ifa_name);
    if (a->ifa_addr == nullptr) continue;
    if (a->ifa_addr->sa_family == AF_PACKET) {
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
      // sll_halen is capped at the size of the sll_addr array, so a larger length never reads past
      // it.
      const std::size_t n = std::min<std::size_t>(ll->sll_halen, sizeof ll->sll_addr);
      iface.hardwareAddress = bytesOf(ll->sll_addr, n);
      continue;
    }
    InterfaceAddress address;
    // Entries of families other than IPv4, IPv6 and AF_PACKET are skipped.
    if (!addressOf(a->ifa_addr, address.ip)) continue;
    std::vector<std::uint8_t> mask;
    // A mask is kept only when its length matches the address's family; otherwise it stays empty.
    if (addressOf(a->ifa_netmask, mask) && mask.size() == address.ip.size()) address.mask = mask;
    iface.addresses.push_back(std::move(address));
  }
  ::freeifaddrs(list);
  return out;
}

std::mutex& listerMutex() {
  // Function-local statics are initialised once, on first use, even when several threads get there
  // together.
  static std::mutex m;
  return m;
}

HostInterfaceLister& installedLister() {
  static HostInterfaceLister lister;
  return lister;
}

// Checks for the ::ffff:a.b.c.d form: ten zero bytes, then 0xff 0xff, then the four IPv4 bytes.
bool isMappedIPv4(const std::vector<std::uint8_t>& ip) {
  if (ip.size() != 16) return false;
  for (std::size_t i = 0; i < 10; ++i) {
    if (ip[i] != 0) return false;
  }
  return ip[10] == 0xff && ip[11] == 0xff;
}

}  // namespace

base::Result<std::vector<HostInterface>> ListHostInterfaces() {
  HostInterfaceLister lister;
  {
    std::lock_guard lock(listerMutex());
    lister = installedLister();
  }
  // An empty (default or reset) lister falls back to getifaddrs.
  return lister ? lister() : systemInterfaces();
}

HostInterfaceLister ReplaceHostInterfaceLister(HostInterfaceLister lister) {
  std::lock_guard lock(listerMutex());
  // The previous lister is handed back, so a test can reinstall it afterwards.
  return std::exchange(installedLister(), std::move(lister));
}

std::optional<IPv4WithMask> FirstIPv4(const HostInterface& iface) {
  for (const auto& a : iface.addresses) {
    std::vector<std::uint8_t> v4;
    if (a.ip.size() == 4) {
      v4 = a.ip;
    } else if (isMappedIPv4(a.ip)) {
      v4.assign(a.ip.begin() + 12, a.ip.end());
    } else {
      continue;
    }
    // Any 127.x.x.x address is skipped, including mapped ones.
    if (v4[0] == 127) continue;  // loopback
    return IPv4WithMask{std::move(v4), a.mask};
  }
  return std::nullopt;
}

}  // namespace trellick::network
