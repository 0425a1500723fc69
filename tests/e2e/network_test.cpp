// The appliance's network as the agent and the LAN see it: addressing, the route to the LAN,
// traffic both ways (HTTP in, broadcast out), and the addressing surviving what the agent does to
// eth0.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <thread>

#include "appliance_test.h"

namespace trellick::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class ApplianceNetworkTest : public ApplianceTest {
 protected:
  std::string OnAppliance(const std::string& command) {
    const ProgramResult r = sandbox().Exec(Side::Appliance, {"bash", "-c", command});
    EXPECT_TRUE(r.ok()) << command << ": " << r.err;
    return r.out;
  }
};

TEST_F(ApplianceNetworkTest, Eth0HasTheStaticAddressMacAndDefaultRoute) {
  EXPECT_THAT(OnAppliance("ip -4 -o addr show dev eth0"), HasSubstr("inet 192.0.2.10/24"));
  EXPECT_EQ(OnAppliance("cat /sys/class/net/eth0/address"), sandbox().Info("APPLIANCE_MAC") + "\n");
  EXPECT_THAT(OnAppliance("ip route show default"), HasSubstr("default via 192.0.2.1 dev eth0"));
  // The routing table the agent reads directly: the gateway column of the default route, in the
  // kernel's byte order (192.0.2.1 is 0102 00C0).
  EXPECT_THAT(OnAppliance("cat /proc/net/route"), HasSubstr("eth0\t00000000\t010200C0"));
  // The interfaces as the agent lists them (ifconfig -a).
  EXPECT_EQ(
      OnAppliance(R"(ifconfig -a | sed -n 's/^\([^ ]\+\).*/"\1"/p' | paste -sd "," | tr -d '"')"),
      "eth0:,lo:\n");
}

// Requests come in from the LAN to the appliance's address; discovery answers go out to the
// broadcast address, and the management tool on the LAN must hear them from the appliance's
// address.
TEST_F(ApplianceNetworkTest, TrafficFlowsBothWays) {
  TcpListener listener = TcpListener::Open(sandbox().ApplianceNamespace(), "192.0.2.10", 8082);
  ASSERT_TRUE(listener.valid()) << listener.error();
  std::string request;
  std::thread server([&] {
    const UniqueFd c = listener.Accept(std::chrono::seconds(10));
    if (!c.valid()) return;
    char buffer[4096];
    const ssize_t n = ::recv(c.get(), buffer, sizeof buffer, 0);
    if (n > 0) request.assign(buffer, static_cast<std::size_t>(n));
    const std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nOK";
    ::send(c.get(), answer.data(), answer.size(), MSG_NOSIGNAL);
  });
  const HttpResponse response = sandbox().Http("GET", "/api/ping");
  server.join();
  EXPECT_EQ(response.error, "");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "OK");
  EXPECT_THAT(request, HasSubstr("GET /api/ping HTTP/1.1"));

  UdpSocket tool = sandbox().LanUdp(40123);
  ASSERT_TRUE(tool.valid()) << tool.error();
  UdpSocket appliance = UdpSocket::Open(sandbox().ApplianceNamespace());
  ASSERT_TRUE(appliance.valid()) << appliance.error();
  ASSERT_TRUE(appliance.SendTo("255.255.255.255", 40123, {0x42, 0x00, 0x00, 0x03}));
  const auto datagram = tool.Receive(std::chrono::seconds(5));
  ASSERT_TRUE(datagram.has_value());
  EXPECT_EQ(datagram->bytes, (std::vector<std::uint8_t>{0x42, 0x00, 0x00, 0x03}));
  EXPECT_EQ(datagram->fromAddress, "192.0.2.10");
}

// The agent restarts eth0 after applying a netplan document (ifconfig eth0 down && ifconfig eth0
// up). With no networkd inside, the sandbox restores what networkd would.
TEST_F(ApplianceNetworkTest, AddressingSurvivesTakingEth0DownAndUp) {
  OnAppliance("ifconfig eth0 down && ifconfig eth0 up");
  EXPECT_THAT(OnAppliance("ip route show default"), HasSubstr("default via 192.0.2.1 dev eth0"));
  EXPECT_THAT(OnAppliance("ip -4 -o addr show dev eth0"), HasSubstr("inet 192.0.2.10/24"));
  EXPECT_THAT(sandbox().Journal(),
              ::testing::ElementsAre("ifconfig eth0 down", "ifconfig eth0 up"));
}

TEST_F(ApplianceNetworkTest, NetplanApplyMakesTheLiveAddressingMatchTheDocument) {
  struct Case {
    const char* document;
    const char* address;
    const char* route;
  };
  const Case cases[] = {
      {"network:\n  version: 2\n  renderer: networkd\n  ethernets:\n    eth0:\n"
       "      dhcp4: \"no\"\n      addresses:\n      - 192.0.2.20/25\n      gateway4: "
       "192.0.2.126\n",
       "inet 192.0.2.20/25", "default via 192.0.2.126 dev eth0"},
      // DHCP takes the lease the LAN's server would give (state/dhcp-lease).
      {"network:\n  version: 2\n  renderer: networkd\n  ethernets:\n    eth0:\n"
       "      dhcp4: \"yes\"\n      dhcp-identifier: mac\n      addresses: []\n",
       "inet 192.0.2.77/24", "default via 192.0.2.1 dev eth0"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(sandbox().WriteFile("/etc/netplan/01-networkd.yaml", c.document, "600"));
    OnAppliance("sudo netplan generate && sudo netplan apply");
    const std::string addresses = OnAppliance("ip -4 -o addr show dev eth0");
    EXPECT_THAT(addresses, HasSubstr(c.address)) << c.document;
    EXPECT_THAT(addresses, Not(HasSubstr("192.0.2.10/"))) << c.document;
    EXPECT_THAT(OnAppliance("ip route show default"), HasSubstr(c.route)) << c.document;
  }
  // A document netplan rejects fails the way the real one does, and changes nothing live.
  ASSERT_TRUE(sandbox().WriteFile("/etc/netplan/01-networkd.yaml", "network: [\n", "600"));
  EXPECT_NE(sandbox().Exec(Side::Appliance, {"sudo", "netplan", "apply"}).exitStatus, 0);
  EXPECT_THAT(OnAppliance("ip -4 -o addr show dev eth0"), HasSubstr("inet 192.0.2.77/24"));
}

}  // namespace
}  // namespace trellick::e2e
