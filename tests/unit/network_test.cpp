#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "captured_lines.h"
#include "config/config.h"
#include "fake_kernel_network.h"
#include "fake_netplan_host.h"
#include "fake_runner.h"
#include "network/interfaces.h"
#include "network/kernel_queries.h"
#include "scoped_config.h"

namespace trellick::network {
namespace {

TEST(GetHostName, GivesTheFirstLine) {
  testing::FakeRunner host;
  host.On("hostname", testing::Output("appliance-7\nextra\n"));
  EXPECT_EQ(GetHostName(), "appliance-7");
  EXPECT_THAT(host.Commands(), ::testing::ElementsAre("hostname"));
}

TEST(GetHostName, LogsAFailureAndGivesEmptyText) {
  testing::LogCapture log;
  testing::FakeRunner host;
  host.On("hostname", testing::Exit(1));
  EXPECT_EQ(GetHostName(), "");
  EXPECT_TRUE(log.Contains("Error getting host name: exit status 1"));
}

class GetIPAddressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::AppConfig settings;
    settings.NetworkName = "eth0";
    settings.Dns = "1.1.1.1,8.8.8.8";
    config.Set(settings);
  }
  void Document(const std::string& entry) {
    netplan.SetDocument("network:\n  version: 2\n  renderer: networkd\n  ethernets:\n    eth0:\n" +
                        entry);
  }
  testing::ScopedConfig config;
  testing::LogCapture log;
  testing::FakeRunner host;
  testing::FakeNetplanHost netplan{host};
  testing::FakeKernelNetwork kernel{
      {{"eth0", {"198.51.100.7", "255.255.255.128"}}, {"lo", {"127.0.0.1", "255.0.0.0"}}}};
};

TEST_F(GetIPAddressTest, TakesTheAddressAndMaskAndTheDocumentsNameServers) {
  Document(
      "      dhcp4: \"no\"\n      addresses: [198.51.100.7/25]\n"
      "      nameservers:\n        addresses: [192.0.2.1, 192.0.2.2, 192.0.2.3]\n");
  const auto a = GetIPAddress("eth0");
  ASSERT_TRUE(a.ok()) << base::DescribeError(a.error());
  EXPECT_EQ(base::json::Marshal(*a),
            R"({"interface":"eth0","ip":"198.51.100.7","mask":"255.255.255.128","dhcp":false,)"
            R"("dns1":"192.0.2.1","dns2":"192.0.2.2"})");
  // Frequent reads log nothing and start no process.
  EXPECT_THAT(log.Lines(), ::testing::IsEmpty());
  EXPECT_THAT(host.Commands(), ::testing::IsEmpty());
}

TEST_F(GetIPAddressTest, DhcpWithoutAddressAndOneNameServer) {
  kernel.Set({{"eth0", {}}});
  Document(
      "      dhcp4: \"yes\"\n      addresses: []\n      nameservers:\n"
      "        addresses: [192.0.2.1]\n");
  const auto a = GetIPAddress("eth0");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(base::json::Marshal(*a), R"({"interface":"eth0","dhcp":true,"dns1":"192.0.2.1"})");
}

TEST_F(GetIPAddressTest, AskedForAnotherInterfaceItStillReadsTheConfiguredEntry) {
  Document("      dhcp4: \"yes\"\n      nameservers:\n        addresses: [192.0.2.1]\n");
  const auto a = GetIPAddress("lo");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->Interface, "lo");
  EXPECT_EQ(a->IP, "127.0.0.1");
  EXPECT_TRUE(a->DHCP);
}

TEST_F(GetIPAddressTest, AnUnknownInterfaceHasNoAddressAndAnEntrylessDocumentIsRefused) {
  Document("      dhcp4: \"no\"\n      nameservers:\n        addresses: [192.0.2.1]\n");
  // As ifconfig of a missing interface prints no inet line: no address, no failure.
  auto a = GetIPAddress("x;reboot");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->IP, "");
  EXPECT_EQ(a->Mask, "");

  config::AppConfig settings = *config::Config();
  settings.NetworkName = "eth1";
  config.Set(settings);
  a = GetIPAddress("eth1");
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error(), base::MakeError(base::StatusUnknownInterface));
}

TEST(GetIpRoute, GivesTheTableOr701) {
  testing::FakeRunner host;
  host.On("ip route", testing::Output("default via 192.0.2.1 dev eth0 proto static\n"));
  EXPECT_EQ(GetIpRoute().value(), "default via 192.0.2.1 dev eth0 proto static\n");
  host.On("ip route", testing::Exit(2));
  const auto failed = GetIpRoute();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(),
            base::MakeError(base::StatusExecutingCommandError, testing::ExitFailure(2)));
}

// The interface list as ifconfig -a gives it, made of /proc/net/dev and the address names.
TEST(InterfaceNamesOf, ListsDevicesAndLabelledAddressesInIfconfigsOrder) {
  const std::string header =
      "Inter-|   Receive    |  Transmit\n face |bytes packets|bytes packets\n";
  struct Case {
    std::string devices;
    std::vector<std::string> addressNames;
    std::vector<std::string> listed;
  } cases[] = {
      // Units compare as numbers; the blanks before a name go.
      {header + "    lo: 1 2\n eth10: 0 0\n  eth2: 0 0\n", {}, {"eth2", "eth10", "lo"}},
      // Labelled addresses follow their interface, their labels compared as numbers; an address
      // without a label is left to its interface's line.
      {header + "  eth0: 0 0\n", {"eth0:10", "eth3", "eth0:2"}, {"eth0", "eth0:2", "eth0:10"}},
      // Lines without a colon or without a name, and names listed twice, give nothing more.
      {header + "  eth0: 0 0\nno colon here\n   : 1 2\n  eth0: 0 0\n",
       {"eth0:1", "eth0:1"},
       {"eth0", "eth0:1"}},
      // The header alone, or less of the file, lists nothing.
      {header, {}, {}},
      {"  eth0: 0 0\n", {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::InterfaceNamesOf(c.devices, c.addressNames), c.listed) << c.devices;
  }
}

}  // namespace
}  // namespace trellick::network
