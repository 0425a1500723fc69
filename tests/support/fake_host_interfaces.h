// The host's interface listing for the life of one test: installs a fixed list (or a failure) as
// what the operating system reports, and puts the previous lister back at the end.
//
//   testing::FakeHostInterfaces interfaces({{"eth0", {0x02, 0x54, 0x52, 0x00, 0x02, 0x0a},
//                                           {testing::IPv4Address({192, 0, 2, 10}, 24)}}});
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "network/host_interfaces.h"

namespace trellick::testing {

// An IPv4 address with the mask of a prefix length.
inline network::InterfaceAddress IPv4Address(std::vector<std::uint8_t> ip, int prefix) {
  std::vector<std::uint8_t> mask(4, 0);
  for (int bit = 0; bit < prefix; ++bit)
    mask[bit / 8] |= static_cast<std::uint8_t>(0x80 >> (bit % 8));
  return network::InterfaceAddress{std::move(ip), std::move(mask)};
}

class FakeHostInterfaces {
 public:
  explicit FakeHostInterfaces(std::vector<network::HostInterface> interfaces)
      : previous_(network::ReplaceHostInterfaceLister(
            [list = std::move(interfaces)]() -> base::Result<std::vector<network::HostInterface>> {
              return list;
            })) {}
  explicit FakeHostInterfaces(base::Failure failure)
      : previous_(network::ReplaceHostInterfaceLister(
            [failure]() -> base::Result<std::vector<network::HostInterface>> { return failure; })) {
  }
  ~FakeHostInterfaces() { network::ReplaceHostInterfaceLister(std::move(previous_)); }
  FakeHostInterfaces(const FakeHostInterfaces&) = delete;
  FakeHostInterfaces& operator=(const FakeHostInterfaces&) = delete;

 private:
  network::HostInterfaceLister previous_;
};

}  // namespace trellick::testing
