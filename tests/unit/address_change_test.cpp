// Changing the configured interface's addressing: the prefix and same-network rules, the entry
// after a change, the name-server rules, and requests of garbage that must change nothing.
#include "network/address_change.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <string>

#include "captured_lines.h"
#include "config/config.h"
#include "fake_netplan_host.h"
#include "fake_runner.h"
#include "named_cases.h"
#include "network/ip_text.h"
#include "network/netplan.h"
#include "scoped_config.h"

namespace trellick::network {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// ---- Prefix and same-network rules --------------------------------------------------------------

struct PrefixCase {
  const char* name;
  std::string mask;
  int prefix;
  friend void PrintTo(const PrefixCase& c, std::ostream* os) { *os << c.name; }
};

class PrefixLength : public ::testing::TestWithParam<PrefixCase> {};

TEST_P(PrefixLength, FromTheMaskAlone) {
  EXPECT_EQ(PrefixLengthOfMask(GetParam().mask), GetParam().prefix);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PrefixLength,
    ::testing::Values(
        PrefixCase{"ClassC", "255.255.255.0", 24}, PrefixCase{"Host", "255.255.255.255", 32},
        PrefixCase{"OneBit", "128.0.0.0", 1}, PrefixCase{"Odd", "255.255.255.128", 25},
        PrefixCase{"AllZero", "0.0.0.0", 0}, PrefixCase{"Holes", "255.0.255.0", 0},
        PrefixCase{"OnesAfterZeros", "255.255.0.1", 0},
        PrefixCase{"MappedIPv6", "::ffff:255.255.0.0", 16}, PrefixCase{"IPv6", "ffff:ffff::", 0},
        PrefixCase{"NotAnAddress", "twenty-four", 0}, PrefixCase{"PrefixNotMask", "24", 0},
        PrefixCase{"TrailingBlank", "255.255.255.0 ", 0},
        PrefixCase{"LeadingZero", "255.255.255.000", 0},
        PrefixCase{"EmbeddedNul", std::string("255.255.255.0\0x", 15), 0},
        PrefixCase{"Empty", "", 0}),
    testing::CaseName());

struct NetworkCase {
  const char* name;
  const char* ip;
  int prefix;
  const char* gateway;
  bool same;
  friend void PrintTo(const NetworkCase& c, std::ostream* os) { *os << c.name; }
};

class SameNetwork : public ::testing::TestWithParam<NetworkCase> {};

TEST_P(SameNetwork, GatewayInTheAddressNetwork) {
  const auto& c = GetParam();
  EXPECT_EQ(InSameNetwork(c.ip, c.prefix, c.gateway), c.same);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SameNetwork,
    ::testing::Values(NetworkCase{"Inside", "192.168.1.10", 24, "192.168.1.1", true},
                      NetworkCase{"Outside", "192.168.1.10", 24, "10.0.0.1", false},
                      NetworkCase{"NeighbourNetwork", "192.168.1.10", 24, "192.168.2.1", false},
                      NetworkCase{"WiderPrefix", "192.168.1.10", 16, "192.168.2.1", true},
                      NetworkCase{"Slash25Edge", "192.0.2.10", 25, "192.0.2.128", false},
                      NetworkCase{"HostRoute", "192.0.2.10", 32, "192.0.2.10", true},
                      NetworkCase{"PrefixZeroTakesEveryIPv4", "192.0.2.10", 0, "10.0.0.1", true},
                      NetworkCase{"AddressNotParsed", "192.0.2.300", 24, "192.0.2.1", false},
                      NetworkCase{"GatewayNotParsed", "192.0.2.10", 24, "gw", false},
                      NetworkCase{"GatewayIPv6", "192.0.2.10", 0, "2001:db8::1", false},
                      NetworkCase{"AddressIPv6", "2001:db8::10", 24, "2001:db8::1", false}),
    testing::CaseName());

// What no host may be: every new address, every new gateway of an address change, force-IP and the
// settings' default gateway goes through these two checks.
struct UsableCase {
  const char* name;
  IPv4 address;
  int prefix;
  std::optional<IPv4> gateway;  // checked as the address's gateway when given
  // An empty reason means the address passes. Otherwise the exact refusal text is expected, naming
  // the network as address/prefix.
  std::optional<std::string> reason;
  friend void PrintTo(const UsableCase& c, std::ostream* os) { *os << c.name; }
};

class Usable : public ::testing::TestWithParam<UsableCase> {};

TEST_P(Usable, HostAndGateway) {
  const auto& c = GetParam();
  // When a gateway is given, only the gateway check runs. Gateway cases still depend on the
  // address and prefix, as GatewayIsTheAddress shows.
  if (c.gateway) {
    EXPECT_EQ(UnusableGatewayReason(c.address, c.prefix, *c.gateway), c.reason);
  } else {
    EXPECT_EQ(UnusableHostReason(c.address, c.prefix), c.reason);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Usable,
    ::testing::Values(
        UsableCase{"Host", {192, 0, 2, 10}, 24, {}, {}},
        UsableCase{"NetworkAddress",
                   {192, 0, 2, 0},
                   24,
                   {},
                   "192.0.2.0 is the network address of 192.0.2.0/24"},
        UsableCase{"BroadcastAddress",
                   {192, 0, 2, 255},
                   24,
                   {},
                   "192.0.2.255 is the broadcast address of 192.0.2.0/24"},
        UsableCase{"BroadcastOfSlash25",
                   {192, 0, 2, 127},
                   25,
                   {},
                   "192.0.2.127 is the broadcast address of 192.0.2.0/25"},
        UsableCase{"LastHostOfSlash25", {192, 0, 2, 126}, 25, {}, {}},
        UsableCase{"Slash31HasNoBroadcast", {192, 0, 2, 1}, 31, {}, {}},
        UsableCase{"Slash32", {192, 0, 2, 0}, 32, {}, {}},
        UsableCase{"Zero", {0, 0, 0, 0}, 24, {}, "0.0.0.0 is not a host address (0.0.0.0/8)"},
        UsableCase{"ThisNetwork", {0, 1, 2, 3}, 8, {}, "0.1.2.3 is not a host address (0.0.0.0/8)"},
        UsableCase{"Loopback", {127, 0, 0, 1}, 8, {}, "127.0.0.1 is a loopback address"},
        UsableCase{"Multicast", {224, 0, 0, 251}, 24, {}, "224.0.0.251 is a multicast address"},
        UsableCase{"LimitedBroadcast",
                   {255, 255, 255, 255},
                   32,
                   {},
                   "255.255.255.255 is a broadcast or reserved address (240.0.0.0/4)"},
        UsableCase{"GatewayInTheNetwork", {192, 0, 2, 10}, 24, IPv4{192, 0, 2, 1}, {}},
        UsableCase{"GatewayIsTheAddress",
                   {192, 0, 2, 1},
                   24,
                   IPv4{192, 0, 2, 1},
                   "192.0.2.1 is the interface's own address"},
        UsableCase{"GatewayOutside",
                   {192, 0, 2, 10},
                   24,
                   IPv4{198, 51, 100, 1},
                   "198.51.100.1 is outside the network 192.0.2.0/24"},
        UsableCase{"GatewayZero",
                   {192, 0, 2, 10},
                   24,
                   IPv4{0, 0, 0, 0},
                   "0.0.0.0 is outside the network 192.0.2.0/24"},
        UsableCase{"GatewayZeroPrefixZero",
                   {192, 0, 2, 10},
                   0,
                   IPv4{0, 0, 0, 0},
                   "0.0.0.0 is not a host address (0.0.0.0/8)"},
        UsableCase{"GatewayNetworkAddress",
                   {192, 0, 2, 10},
                   24,
                   IPv4{192, 0, 2, 0},
                   "192.0.2.0 is the network address of 192.0.2.0/24"},
        UsableCase{"GatewayBroadcast",
                   {192, 0, 2, 10},
                   24,
                   IPv4{192, 0, 2, 255},
                   "192.0.2.255 is the broadcast address of 192.0.2.0/24"},
        UsableCase{"GatewayLoopback",
                   {127, 0, 0, 2},
                   8,
                   IPv4{127, 0, 0, 1},
                   "127.0.0.1 is a loopback address"},
        UsableCase{"GatewayMulticast",
                   {224, 0, 0, 2},
                   24,
                   IPv4{224, 0, 0, 1},
                   "224.0.0.1 is a multicast address"},
        UsableCase{"GatewayOfSlash31", {192, 0, 2, 0}, 31, IPv4{192, 0, 2, 1}, {}}),
    testing::CaseName());

// ---- SetIPAddress
// --------------------------------------------------------------------------------

constexpr const char* kDocument = testing::kStaticEth0Document;

// Builds a request for eth0 in the field order of IPAddress. The name servers default to empty,
// which keeps the document's own, as the None case below shows.
IPAddress request(std::string ip, std::string mask, std::string gateway, bool dhcp = false,
                  std::string dns1 = "", std::string dns2 = "") {
  return IPAddress{"eth0", std::move(ip),   std::move(mask), std::move(gateway),
                   dhcp,   std::move(dns1), std::move(dns2)};
}

class SetIPAddressTest : public ::testing::Test {
 protected:
  // Every test starts with eth0 configured and the fake netplan holding the static eth0 document.
  // The name servers the tests expect come from the document or the request, never from this Dns
  // value.
  void SetUp() override {
    config::AppConfig settings;
    settings.NetworkName = "eth0";
    settings.Dns = "1.1.1.1,8.8.8.8";
    settings.AppVersion = "1";
    config.Set(settings);
    netplan.SetDocument(kDocument);
  }
  // Every document the agent wrote is one the real netplan accepts.
  void TearDown() override {
    // A refused request writes nothing, so there is no document to validate.
    if (netplan.Writes() == 0) return;
    // An empty string from Check means netplan accepted the document; on failure the document is
    // printed.
    EXPECT_EQ(netplan.Check(), "") << netplan.Document().value_or("");
  }

  // The configured interface's entry as the document now has it.
  NetworkInterface Entry() {
    NetworkConfig read;
    // DecodeNetPlan returns nothing on success and fills read; an error shows as a failed
    // expectation.
    EXPECT_EQ(detail::DecodeNetPlan(netplan.Document().value_or(""), read), std::nullopt);
    return read.Network.Ethernets.Interface["eth0"];
  }

  // The fake netplan is built from the runner, so it is declared after it.
  testing::ScopedConfig config;
  testing::LogCapture log;
  testing::StdoutCapture out;
  testing::FakeRunner host;
  testing::FakeNetplanHost netplan{host};
};

TEST_F(SetIPAddressTest, AStaticAddressKeepsTheNameServers) {
  EXPECT_EQ(SetIPAddress(request("192.0.2.20", "255.255.255.128", "192.0.2.126")), std::nullopt);
  EXPECT_EQ(netplan.Document(),
            "network:\n"
            "  version: 2\n"
            "  renderer: networkd\n"
            "  ethernets:\n"
            "    eth0:\n"
            "      dhcp4: \"no\"\n"
            "      addresses:\n"
            "        - 192.0.2.20/25\n"
            "      gateway4: 192.0.2.126\n"
            "      nameservers:\n"
            "        addresses:\n"
            "          - 192.0.2.1\n");
  // Standard output gets the same-network verdict and the log gets the request with its empty name
  // servers. The host runs the netplan apply and the interface restart once each.
  EXPECT_THAT(out.Lines(), ElementsAre("in the same network"));
  EXPECT_TRUE(
      log.Contains("Setting ip address: interface=eth0, ip=192.0.2.20, mask=255.255.255.128, "
                   "gateway=192.0.2.126, dhcp=false, dns1=,dns2=,"));
  EXPECT_EQ(host.Count("sudo netplan generate && sudo netplan apply"), 1u);
  EXPECT_EQ(host.Count("ifconfig eth0 down && ifconfig eth0 up"), 1u);
}

TEST_F(SetIPAddressTest, DhcpAndBackToStatic) {
  // A DHCP request drops the static addresses and gateway, keeps the document's name servers, and
  // sets the DHCP identifier to mac.
  EXPECT_EQ(SetIPAddress(request("192.0.2.20", "255.255.255.0", "192.0.2.1", true)), std::nullopt);
  NetworkInterface dhcp = Entry();
  EXPECT_EQ(dhcp.Dhcp4, "yes");
  EXPECT_EQ(dhcp.DhcpId, "mac");
  EXPECT_THAT(dhcp.Addresses, IsEmpty());
  EXPECT_EQ(dhcp.Gateway4, "");
  EXPECT_THAT(dhcp.NameServers.Addresses, ElementsAre("192.0.2.1"));
  EXPECT_EQ(host.Count("sudo pkill dhclient"), 0u);

  // Switching back to static brings back the address and gateway. The dhclient kill appears now,
  // and did not appear after the DHCP request.
  EXPECT_EQ(SetIPAddress(request("192.0.2.30", "255.255.255.0", "192.0.2.1")), std::nullopt);
  NetworkInterface back = Entry();
  EXPECT_EQ(back.Dhcp4, "no");
  EXPECT_EQ(back.DhcpId, "mac");  // stays from the DHCP request
  EXPECT_THAT(back.Addresses, ElementsAre("192.0.2.30/24"));
  EXPECT_EQ(back.Gateway4, "192.0.2.1");
  EXPECT_EQ(host.Count("sudo pkill dhclient"), 1u);
}

TEST_F(SetIPAddressTest, ADhcpRequestStillNeedsTheGatewayRuleButNotAMask) {
  // The mask is not written for DHCP: one with holes gives prefix 0, which every gateway passes.
  EXPECT_EQ(SetIPAddress(request("192.0.2.20", "255.0.255.0", "10.0.0.1", true)), std::nullopt);
  EXPECT_EQ(Entry().Dhcp4, "yes");
  const auto err = SetIPAddress(request("192.0.2.20", "255.255.255.0", "10.0.0.1", true));
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Code, base::StatusNotSameNetwork);
}

struct DnsCase {
  const char* name;
  std::string dns1;
  std::string dns2;
  std::vector<std::string> servers;
  friend void PrintTo(const DnsCase& c, std::ostream* os) { *os << c.name; }
};

// These parameter tests reuse the SetIPAddressTest fixture, so each case starts from the same
// document and settings.
class NameServerRule : public SetIPAddressTest, public ::testing::WithParamInterface<DnsCase> {};

TEST_P(NameServerRule, FirstServerDecides) {
  const auto& c = GetParam();
  EXPECT_EQ(
      SetIPAddress(request("192.0.2.20", "255.255.255.0", "192.0.2.1", false, c.dns1, c.dns2)),
      std::nullopt);
  EXPECT_EQ(Entry().NameServers.Addresses, c.servers);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NameServerRule,
    ::testing::Values(DnsCase{"None", "", "", {"192.0.2.1"}},
                      DnsCase{"FirstAlone", "1.1.1.1", "", {"1.1.1.1"}},
                      DnsCase{"Both", "1.1.1.1", "2001:db8::53", {"1.1.1.1", "2001:db8::53"}},
                      // A second server without a first is ignored, whatever it holds.
                      DnsCase{"SecondAlone", "", "8.8.8.8", {"192.0.2.1"}},
                      DnsCase{"SecondAloneGarbage", "", "x; reboot", {"192.0.2.1"}}),
    testing::CaseName());

TEST_F(SetIPAddressTest, AnotherInterfaceNamedStillChangesTheConfiguredOne) {
  // The request's interface name is not used. The change lands on the configured eth0 whether the
  // request names wlan0 or nothing.
  IPAddress r = request("192.0.2.20", "255.255.255.0", "192.0.2.1");
  r.Interface = "wlan0";
  EXPECT_EQ(SetIPAddress(r), std::nullopt);
  EXPECT_THAT(Entry().Addresses, ElementsAre("192.0.2.20/24"));
  r.Interface = "";  // an empty one means the configured one
  r.IP = "192.0.2.21";
  EXPECT_EQ(SetIPAddress(r), std::nullopt);
  EXPECT_THAT(Entry().Addresses, ElementsAre("192.0.2.21/24"));
}

TEST_F(SetIPAddressTest, MissingValues) {
  // A missing ip, mask or gateway, or a DHCP request with all three empty, gives the same
  // empty-request status and text.
  const struct {
    IPAddress request;
    std::string reason;
  } cases[] = {
      {request("", "255.255.255.0", "192.0.2.1"), "Not enough parameters"},
      {request("192.0.2.20", "", "192.0.2.1"), "Not enough parameters"},
      {request("192.0.2.20", "255.255.255.0", ""), "Not enough parameters"},
      {request("", "", "", true), "Not enough parameters"},
  };
  for (const auto& c : cases) {
    const auto err = SetIPAddress(c.request);
    // The streamed IP names the case that failed.
    ASSERT_TRUE(err.has_value()) << c.request.IP;
    EXPECT_EQ(err->Code, base::StatusEmptyRequest);
    EXPECT_EQ(err->Err, base::Fail(c.reason));
  }
  // With no interface configured and none requested, the refusal names the interface instead.
  config.Set(config::AppConfig{});
  IPAddress r = request("192.0.2.20", "255.255.255.0", "192.0.2.1");
  r.Interface = "";
  const auto err = SetIPAddress(r);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Code, base::StatusEmptyRequest);
  EXPECT_EQ(err->Err, base::Fail("Empty interface"));
  // None of these refusals ran a command or touched the document.
  EXPECT_THAT(host.Commands(), IsEmpty());
  EXPECT_EQ(netplan.Document(), kDocument);
}

TEST_F(SetIPAddressTest, AGatewayOutsideTheNetworkWritesNothing) {
  const auto err = SetIPAddress(request("192.168.1.10", "255.255.255.0", "10.0.0.1"));
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Code, base::StatusNotSameNetwork);
  EXPECT_EQ(base::DescribeError(*err), "Not in the same network");
  EXPECT_THAT(out.Lines(), ElementsAre("not in the same network"));
  EXPECT_THAT(host.Commands(), IsEmpty());
  EXPECT_EQ(netplan.Document(), kDocument);
}

// A document whose entries are all of other interfaces gets one for the configured interface from a
// full change, static or DHCP; the other entries stay as they were.
TEST_F(SetIPAddressTest, ADocumentWithoutTheConfiguredInterfaceGetsItsEntryFromAFullChange) {
  // The configured interface becomes eth1, which the document does not have.
  config::AppConfig settings = *config::Config();
  settings.NetworkName = "eth1";
  config.Set(settings);
  EXPECT_EQ(SetIPAddress(request("192.0.2.20", "255.255.255.0", "192.0.2.1")), std::nullopt);
  // The new eth1 entry is appended after the existing ones with an empty name-server list, because
  // the request gives none and there was no eth1 entry to keep them from.
  EXPECT_EQ(netplan.Document(), std::string(kDocument) +
                                    "    eth1:\n"
                                    "      dhcp4: \"no\"\n"
                                    "      addresses:\n"
                                    "        - 192.0.2.20/24\n"
                                    "      gateway4: 192.0.2.1\n"
                                    "      nameservers:\n"
                                    "        addresses: []\n");
  EXPECT_EQ(host.Count("sudo netplan generate && sudo netplan apply"), 1u);

  // The document is reset so the DHCP change also starts without an eth1 entry.
  netplan.SetDocument(kDocument);
  EXPECT_EQ(SetIPAddress(request("192.0.2.20", "255.255.255.0", "192.0.2.1", true, "1.1.1.1")),
            std::nullopt);
  NetworkConfig read;
  ASSERT_EQ(detail::DecodeNetPlan(netplan.Document().value_or(""), read), std::nullopt);
  // The DHCP entry gets the request's first name server, and eth0's existing static address is
  // left as it was.
  const NetworkInterface& eth1 = read.Network.Ethernets.Interface["eth1"];
  EXPECT_EQ(eth1.Dhcp4, "yes");
  EXPECT_THAT(eth1.NameServers.Addresses, ElementsAre("1.1.1.1"));
  EXPECT_THAT(read.Network.Ethernets.Interface["eth0"].Addresses, ElementsAre("192.0.2.10/24"));
}

TEST_F(SetIPAddressTest, AnEmptyDocumentForOthersGetsAVersionWithTheEntry) {
  config::AppConfig settings = *config::Config();
  settings.AppVersion = "2";  // a missing document is not created from the live state
  config.Set(settings);
  // With the document gone, the change still writes one that starts with the network and version
  // lines.
  netplan.RemoveDocument();
  EXPECT_EQ(SetIPAddress(request("192.0.2.20", "255.255.255.0", "192.0.2.1")), std::nullopt);
  EXPECT_THAT(netplan.Document().value_or(""), ::testing::StartsWith("network:\n  version: 2\n"));
}

TEST_F(SetIPAddressTest, AFailedApplyIsAnswered) {
  // The fake runner makes the apply exit with status 1, which is answered with the command-error
  // status.
  host.On("sudo netplan generate && sudo netplan apply", testing::Exit(1));
  const auto err = SetIPAddress(request("192.0.2.20", "255.255.255.0", "192.0.2.1"));
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Code, base::StatusExecutingCommandError);
}

// ---- Requests of garbage
// --------------------------------------------------------------------------

struct GarbageCase {
  const char* name;
  IPAddress request;
  base::StatusCode code;
  friend void PrintTo(const GarbageCase& c, std::ostream* os) { *os << c.name; }
};

class GarbageRequest : public SetIPAddressTest,
                       public ::testing::WithParamInterface<GarbageCase> {};

// Every field is checked before anything runs: a refused request runs no command at all and leaves
// the document as it was, byte for byte.
TEST_P(GarbageRequest, IsRefusedBeforeAnyCommand) {
  const auto& c = GetParam();
  const auto err = SetIPAddress(c.request);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Code, c.code);
  EXPECT_THAT(host.Commands(), IsEmpty());
  EXPECT_EQ(netplan.Document(), kDocument);
  // The answer quotes a refused value: no raw line break reaches it.
  EXPECT_EQ(base::DescribeError(*err).find('\n'), std::string::npos);
}

// A 100000-digit value, used both as an address and as a name server.
const std::string kHuge(100000, '9');

INSTANTIATE_TEST_SUITE_P(
    Cases, GarbageRequest,
    ::testing::Values(
        GarbageCase{"IpWithCommand", request("192.0.2.20; reboot", "255.255.255.0", "192.0.2.1"),
                    base::StatusNotSameNetwork},
        GarbageCase{"IpWithLineBreak", request("192.0.2.20\n", "255.255.255.0", "192.0.2.1"),
                    base::StatusNotSameNetwork},
        GarbageCase{"IpYamlFlow", request("{", "255.255.255.0", "192.0.2.1"),
                    base::StatusNotSameNetwork},
        GarbageCase{"IpYamlItem", request("- x", "255.255.255.0", "192.0.2.1"),
                    base::StatusNotSameNetwork},
        GarbageCase{"IpYamlKey", request(": y", "255.255.255.0", "192.0.2.1"),
                    base::StatusNotSameNetwork},
        GarbageCase{"IpHuge", request(kHuge, "255.255.255.0", "192.0.2.1"),
                    base::StatusNotSameNetwork},
        GarbageCase{"IpNonAscii",
                    request("\xd9\xa1\xd9\xa9\xd9\xa2.0.2.20", "255.255.255.0", "192.0.2.1"),
                    base::StatusNotSameNetwork},
        GarbageCase{"IpIPv6", request("2001:db8::20", "255.255.255.0", "2001:db8::1"),
                    base::StatusNotSameNetwork},
        GarbageCase{"GatewayWithCommand",
                    request("192.0.2.20", "255.255.255.0", "192.0.2.1 && reboot"),
                    base::StatusNotSameNetwork},
        GarbageCase{"GatewaySubstitution", request("192.0.2.20", "255.255.255.0", "$(reboot)"),
                    base::StatusNotSameNetwork},
        GarbageCase{"MaskWithCommand", request("192.0.2.20", "255.255.255.0; reboot", "192.0.2.1"),
                    base::StatusIPSettingError},
        GarbageCase{"MaskYaml", request("192.0.2.20", "{", "192.0.2.1"),
                    base::StatusIPSettingError},
        GarbageCase{"MaskHoles", request("192.0.2.20", "255.0.255.0", "192.0.2.1"),
                    base::StatusIPSettingError},
        GarbageCase{"MaskLineBreak",
                    request("192.0.2.20", "255.255.255.0\n- 10.0.0.1/8", "192.0.2.1"),
                    base::StatusIPSettingError},
        GarbageCase{"Dns1Host",
                    request("192.0.2.20", "255.255.255.0", "192.0.2.1", false, "dns.example"),
                    base::StatusIPSettingError},
        GarbageCase{"Dns1WithCommand",
                    request("192.0.2.20", "255.255.255.0", "192.0.2.1", false, "1.1.1.1; reboot"),
                    base::StatusIPSettingError},
        GarbageCase{
            "Dns1YamlItems",
            request("192.0.2.20", "255.255.255.0", "192.0.2.1", false, "1.1.1.1\n- 8.8.8.8"),
            base::StatusIPSettingError},
        GarbageCase{"Dns1YamlMapping",
                    request("192.0.2.20", "255.255.255.0", "192.0.2.1", false, "{a: b}"),
                    base::StatusIPSettingError},
        GarbageCase{"Dns1Huge", request("192.0.2.20", "255.255.255.0", "192.0.2.1", false, kHuge),
                    base::StatusIPSettingError},
        GarbageCase{"Dns1NonAscii",
                    request("192.0.2.20", "255.255.255.0", "192.0.2.1", false, "\xc3\xa9.example"),
                    base::StatusIPSettingError},
        GarbageCase{"Dns2WithCommand",
                    request("192.0.2.20", "255.255.255.0", "192.0.2.1", false, "1.1.1.1",
                            "8.8.8.8 && reboot"),
                    base::StatusIPSettingError},
        GarbageCase{"Dns2YamlKey",
                    request("192.0.2.20", "255.255.255.0", "192.0.2.1", false, "1.1.1.1", ": y"),
                    base::StatusIPSettingError},
        // Addresses no host may have: the appliance would claim the router's address, or be cut
        // off its network.
        GarbageCase{"TheGatewaysOwnAddress", request("192.0.2.1", "255.255.255.0", "192.0.2.1"),
                    base::StatusIPSettingError},
        GarbageCase{"NetworkAddress", request("192.0.2.0", "255.255.255.0", "192.0.2.1"),
                    base::StatusIPSettingError},
        GarbageCase{"BroadcastAddress", request("192.0.2.255", "255.255.255.0", "192.0.2.1"),
                    base::StatusIPSettingError},
        GarbageCase{"GatewayIsTheBroadcast", request("192.0.2.20", "255.255.255.0", "192.0.2.255"),
                    base::StatusIPSettingError},
        GarbageCase{"ZeroAddress", request("0.0.0.0", "255.0.0.0", "0.0.0.1"),
                    base::StatusIPSettingError},
        GarbageCase{"ZeroGateway", request("192.0.2.20", "255.255.255.0", "0.0.0.0"),
                    base::StatusNotSameNetwork},
        GarbageCase{"Loopback", request("127.0.0.2", "255.0.0.0", "127.0.0.1"),
                    base::StatusIPSettingError},
        GarbageCase{"Multicast", request("224.0.0.20", "255.255.255.0", "224.0.0.1"),
                    base::StatusIPSettingError}),
    testing::CaseName());

TEST_F(SetIPAddressTest, ANameServerRefusalSaysWhichValue) {
  // The second server's line break is shown escaped as a backslash and n inside quotes, so the
  // refusal stays on one line.
  const auto err = SetIPAddress(
      request("192.0.2.20", "255.255.255.0", "192.0.2.1", false, "1.1.1.1", "dns\n.example"));
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(base::DescribeError(*err), "invalid name server \"dns\\n.example\": not an IP address");
}

TEST_F(SetIPAddressTest, AnInterfaceOfGarbageNeverReachesACommandOrTheDocument) {
  IPAddress r = request("192.0.2.20", "255.255.255.0", "192.0.2.1");
  // The interface name carries shell and YAML text. Because the configured interface is used, the
  // change succeeds, and the text appears in no command, no command input and not in the document.
  r.Interface = "eth0'; reboot; echo '\n- x: {";
  EXPECT_EQ(SetIPAddress(r), std::nullopt);
  for (const auto& call : host.Calls()) {
    EXPECT_THAT(call.command, ::testing::Not(HasSubstr("reboot"))) << call.command;
    EXPECT_THAT(call.input.value_or(""), ::testing::Not(HasSubstr("reboot")));
  }
  EXPECT_THAT(netplan.Document().value_or(""), ::testing::Not(HasSubstr("reboot")));
  EXPECT_THAT(Entry().Addresses, ElementsAre("192.0.2.20/24"));
}

// Two changes at once take turns over the whole read-change-write-apply: the second reads what the
// first wrote, so the first's name servers survive the second, which sends none.
TEST_F(SetIPAddressTest, TwoChangesAtOnceTakeTurns) {
  // The fake's read hook counts each read, and the first read waits up to one second for a second
  // one. If changes take turns, the second cannot read until the first has finished, so the wait
  // runs out and the first goes on alone.
  std::mutex m;
  std::condition_variable cv;
  int reads = 0;
  netplan.BeforeRead([&] {
    std::unique_lock lock(m);
    ++reads;
    cv.notify_all();
    // A second change that reads now, beside the first, would lose the first's name servers.
    if (reads == 1) cv.wait_for(lock, std::chrono::seconds(1), [&] { return reads > 1; });
  });
  auto first = std::async(std::launch::async, [] {
    return SetIPAddress(request("192.0.2.20", "255.255.255.0", "192.0.2.1", false, "1.1.1.1"));
  });
  {
    std::unique_lock lock(m);
    // The second change starts only once the first has read, waiting up to 30 seconds, so the two
    // calls really overlap.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return reads >= 1; }));
  }
  auto second = std::async(std::launch::async, [] {
    return SetIPAddress(request("192.0.2.30", "255.255.255.0", "192.0.2.1"));
  });
  EXPECT_EQ(first.get(), std::nullopt);
  EXPECT_EQ(second.get(), std::nullopt);
  // The second change wrote last, so its address wins. It read the first's name servers from the
  // document and kept them.
  EXPECT_THAT(Entry().Addresses, ElementsAre("192.0.2.30/24"));
  EXPECT_THAT(Entry().NameServers.Addresses, ElementsAre("1.1.1.1"));
}

TEST(SetIP, GivesTheUnderlyingFailureAndKeepsTheNameServers) {
  // SetIP takes the four values directly and changes the configured eth0; the settings hold
  // nothing but the interface.
  config::AppConfig settings;
  settings.NetworkName = "eth0";
  testing::ScopedConfig config(settings);
  testing::StdoutCapture out;
  testing::FakeRunner host;
  testing::FakeNetplanHost netplan(host);
  netplan.SetDocument(kDocument);
  EXPECT_EQ(SetIP("192.0.2.40", "255.255.255.0", "192.0.2.1", false), std::nullopt);
  // The new address is written, and the document's name server stays at its list indentation.
  EXPECT_THAT(netplan.Document().value_or(""), HasSubstr("- 192.0.2.40/24\n"));
  EXPECT_THAT(netplan.Document().value_or(""), HasSubstr("          - 192.0.2.1\n"));
  // A refused request comes back as a plain failure with the same-network text.
  EXPECT_EQ(SetIP("192.0.2.40", "255.255.255.0", "10.0.0.1", false),
            base::Fail("Not in the same network"));
  // A failure of the apply comes as its own failure.
  host.On("sudo netplan generate && sudo netplan apply", testing::Exit(1));
  const auto err = SetIP("192.0.2.40", "255.255.255.0", "192.0.2.1", false);
  ASSERT_TRUE(err.has_value());
  // The failure text is the apply's exit status as reported by the runner.
  EXPECT_EQ(err->text, "exit status 1");
}

}  // namespace
}  // namespace trellick::network
