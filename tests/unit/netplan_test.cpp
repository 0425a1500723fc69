// The netplan document: its YAML form, reading it, creating it from the live state, completing its
// name servers, and writing and applying it. The host is the fake runner over a directory of the
// test's own, and "netplan generate" is the real netplan: every document the agent writes here
// must be one netplan accepts.
#include "network/netplan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/file.h"
#include "captured_lines.h"
#include "config/config.h"
#include "fake_host_interfaces.h"
#include "fake_netplan_host.h"
#include "fake_runner.h"
#include "named_cases.h"
#include "scoped_config.h"

namespace trellick::network {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The kernel's route table with eth0's default route via 192.0.2.1 and its subnet route.
constexpr const char* kRouteTable =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
    "eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
    "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n";

constexpr const char* kStaticDocument = testing::kStaticEth0Document;

NetworkConfig staticConfig() {
  NetworkConfig c;
  c.Network.Version = 2;
  c.Network.Renderer = "networkd";
  NetworkInterface eth0;
  eth0.Dhcp4 = "no";
  eth0.Addresses = {"192.0.2.10/24"};
  eth0.Gateway4 = "192.0.2.1";
  eth0.NameServers.Addresses = {"192.0.2.1"};
  c.Network.Ethernets.Interface["eth0"] = eth0;
  return c;
}

network::HostInterface eth0Live() {
  return {"eth0",
          {0x02, 0x54, 0x52, 0x00, 0x02, 0x0a},
          {network::InterfaceAddress{
               {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0x54, 0x52, 0xff, 0xfe, 0, 2, 0x0a},
               std::vector<std::uint8_t>(8, 0xff)},
           testing::IPv4Address({192, 0, 2, 10}, 24), testing::IPv4Address({192, 0, 2, 11}, 24)}};
}

network::HostInterface loopback() { return {"lo", {}, {testing::IPv4Address({127, 0, 0, 1}, 8)}}; }

// ---- The YAML form ------------------------------------------------------------------------------

TEST(NetPlanYaml, WritesBlockStyleWithTwoSpaceIndentsAndQuotedBooleans) {
  auto c = staticConfig();
  NetworkInterface dhcp;
  dhcp.Dhcp4 = "yes";
  dhcp.DhcpId = "mac";
  c.Network.Ethernets.Interface["eth1"] = dhcp;
  NetworkInterface created;
  created.Dhcp4 = "false";
  created.Addresses = {"198.51.100.7/25"};
  created.NameServers.Addresses = {"1.1.1.1", "2001:db8::53"};
  c.Network.Ethernets.Interface["enp1s0"] = created;
  const auto yaml = detail::EncodeNetPlan(c);
  ASSERT_TRUE(yaml.ok()) << yaml.error().text;
  // Interfaces in byte order of their names; an empty list stays on its key's line.
  EXPECT_EQ(*yaml,
            "network:\n"
            "  version: 2\n"
            "  renderer: networkd\n"
            "  ethernets:\n"
            "    enp1s0:\n"
            "      dhcp4: \"false\"\n"
            "      addresses:\n"
            "        - 198.51.100.7/25\n"
            "      nameservers:\n"
            "        addresses:\n"
            "          - 1.1.1.1\n"
            "          - 2001:db8::53\n"
            "    eth0:\n"
            "      dhcp4: \"no\"\n"
            "      addresses:\n"
            "        - 192.0.2.10/24\n"
            "      gateway4: 192.0.2.1\n"
            "      nameservers:\n"
            "        addresses:\n"
            "          - 192.0.2.1\n"
            "    eth1:\n"
            "      dhcp4: \"yes\"\n"
            "      dhcp-identifier: mac\n"
            "      addresses: []\n"
            "      nameservers:\n"
            "        addresses: []\n");
}

TEST(NetPlanYaml, LeavesOutWhatNetplanRefusesEmpty) {
  // An entry that holds only name servers: netplan refuses an empty dhcp4, a version other than 2
  // and an empty renderer, so none of them is written.
  NetworkConfig c;
  c.Network.Ethernets.Interface["eth0"].NameServers.Addresses = {"192.0.2.1"};
  EXPECT_EQ(detail::EncodeNetPlan(c).value(),
            "network:\n"
            "  ethernets:\n"
            "    eth0:\n"
            "      addresses: []\n"
            "      nameservers:\n"
            "        addresses:\n"
            "          - 192.0.2.1\n");
  EXPECT_EQ(detail::EncodeNetPlan(NetworkConfig{}).value(), "network:\n  ethernets: {}\n");
}

TEST(NetPlanYaml, ReadsWhatItWritesAndKeepsKeysTheRecordsLack) {
  NetworkConfig read;
  ASSERT_EQ(detail::DecodeNetPlan("network:\n"
                                  "  version: 2\n"
                                  "  renderer: networkd\n"
                                  "  wifis: {wlan0: {dhcp4: yes}}\n"
                                  "  ethernets:\n"
                                  "    eth0:\n"
                                  "      dhcp4: no\n"
                                  "      mtu: 9000\n"
                                  "      addresses:\n"
                                  "      - 192.0.2.10/24\n"
                                  "      gateway4: 192.0.2.1\n"
                                  "      nameservers:\n"
                                  "        search: [lan]\n"
                                  "        addresses: [192.0.2.1]\n",
                                  read),
            std::nullopt);
  // Plain no reads as the text "no", written quoted; mtu, search and the Wi-Fi device follow the
  // members the records hold, as they were.
  EXPECT_EQ(detail::EncodeNetPlan(read).value(),
            "network:\n"
            "  version: 2\n"
            "  renderer: networkd\n"
            "  ethernets:\n"
            "    eth0:\n"
            "      dhcp4: \"no\"\n"
            "      addresses:\n"
            "        - 192.0.2.10/24\n"
            "      gateway4: 192.0.2.1\n"
            "      nameservers:\n"
            "        addresses:\n"
            "          - 192.0.2.1\n"
            "        search:\n"
            "          - lan\n"
            "      mtu: 9000\n"
            "  wifis:\n"
            "    wlan0:\n"
            "      dhcp4: yes\n");
  NetworkConfig again;
  ASSERT_EQ(detail::DecodeNetPlan(kStaticDocument, again), std::nullopt);
  EXPECT_EQ(detail::EncodeNetPlan(again).value(), kStaticDocument);
}

// What the records do not hold is written back as it was read: a quoted text stays a text, a plain
// scalar stays what it read as, a tag stays, and so do other top-level keys.
TEST(NetPlanYaml, KeptScalarsKeepTheirKind) {
  const std::string text =
      "network:\n"
      "  ethernets:\n"
      "    eth0:\n"
      "      addresses: []\n"
      "      set-name: \"yes\"\n"
      "      optional: yes\n"
      "      mtu: !!str 1500\n"
      "      empty:\n"
      "      macaddress: '02:54:52:00:02:0a'\n"
      "      nameservers:\n"
      "        addresses: []\n"
      "        search: [\"a $b\", 'on']\n"
      "  routes: []\n"
      "other: {}\n";
  NetworkConfig read;
  ASSERT_EQ(detail::DecodeNetPlan(text, read), std::nullopt);
  const auto yaml = detail::EncodeNetPlan(read);
  ASSERT_TRUE(yaml.ok()) << yaml.error().text;
  EXPECT_EQ(*yaml,
            "network:\n"
            "  ethernets:\n"
            "    eth0:\n"
            "      addresses: []\n"
            "      nameservers:\n"
            "        addresses: []\n"
            "        search:\n"
            "          - \"a $b\"\n"
            "          - \"on\"\n"
            "      set-name: \"yes\"\n"
            "      optional: yes\n"
            "      mtu: !<tag:yaml.org,2002:str> 1500\n"
            "      empty: ~\n"
            "      macaddress: \"02:54:52:00:02:0a\"\n"
            "  routes: []\n"
            "other: {}\n");
  const YAML::Node again = YAML::Load(*yaml);
  EXPECT_EQ(again["network"]["ethernets"]["eth0"]["set-name"].Tag(), "!");
  EXPECT_EQ(again["network"]["ethernets"]["eth0"]["mtu"].Tag(), "tag:yaml.org,2002:str");
  NetworkConfig reread;
  ASSERT_EQ(detail::DecodeNetPlan(*yaml, reread), std::nullopt);
  EXPECT_EQ(detail::EncodeNetPlan(reread).value(), *yaml);
}

TEST(NetPlanYaml, InterfaceNamesAndValuesOfAnyTextStayData) {
  NetworkConfig c = staticConfig();
  NetworkInterface odd;
  odd.Dhcp4 = "no";
  odd.Addresses = {"192.0.2.20/24"};
  odd.Gateway4 = "- x\n: y {";
  c.Network.Ethernets.Interface["e:t h#0'\"\xc3\xa9"] = odd;
  c.Network.Ethernets.Interface["yes"] = odd;
  const auto yaml = detail::EncodeNetPlan(c);
  ASSERT_TRUE(yaml.ok()) << yaml.error().text;
  NetworkConfig read;
  ASSERT_EQ(detail::DecodeNetPlan(*yaml, read), std::nullopt) << *yaml;
  EXPECT_EQ(detail::EncodeNetPlan(read).value(), *yaml);
  ASSERT_EQ(read.Network.Ethernets.Interface.size(), 3u);
  EXPECT_EQ(read.Network.Ethernets.Interface.at("e:t h#0'\"\xc3\xa9").Gateway4, "- x\n: y {");
  EXPECT_EQ(read.Network.Ethernets.Interface.at("yes").Dhcp4, "no");
}

// Control characters in a text read from a document (a carriage return on its own, as a list item
// of a flow sequence can hold it) are written so that they read back as they were.
TEST(NetPlanYaml, TextsWithControlCharactersReadBackAsWritten) {
  const std::vector<std::string> texts = {"\r",   "8.8.8.8\r", "a\rb",    "\t",    "a\tb",
                                          "\x01", "\x7f",      "\x1b[0m", " lead", "trail "};
  NetworkConfig c = staticConfig();
  NetworkInterface odd;
  odd.Dhcp4 = "\r";
  odd.Addresses = texts;
  odd.NameServers.Addresses = texts;
  c.Network.Ethernets.Interface["eth\r1"] = odd;
  const auto yaml = detail::EncodeNetPlan(c);
  ASSERT_TRUE(yaml.ok()) << yaml.error().text;
  NetworkConfig read;
  ASSERT_EQ(detail::DecodeNetPlan(*yaml, read), std::nullopt) << *yaml;
  ASSERT_EQ(read.Network.Ethernets.Interface.count("eth\r1"), 1u) << *yaml;
  const auto& entry = read.Network.Ethernets.Interface.at("eth\r1");
  EXPECT_EQ(entry.Dhcp4, "\r");
  EXPECT_EQ(entry.Addresses, texts) << *yaml;
  EXPECT_EQ(entry.NameServers.Addresses, texts) << *yaml;
  EXPECT_EQ(detail::EncodeNetPlan(read).value(), *yaml);
}

// A reader allows a "name:" key of at most 1024 characters. A document can hold a longer interface
// name as an explicit "? name" key; written back, it must stay readable, with the names around it
// still written as "name:" keys.
TEST(NetPlanYaml, LongInterfaceNamesReadBackAsWritten) {
  const std::string plain(1100, 'e');
  const std::string escaped(300, '\x01');  // written as "\x01", four characters a byte
  const std::string notUtf8(200, '\xff');  // written as "\ufffd", six characters a byte
  const std::string atLimit(128, '\x02');
  NetworkConfig c = staticConfig();
  for (const auto& name : {plain, escaped, notUtf8, atLimit}) {
    c.Network.Ethernets.Interface[name] = c.Network.Ethernets.Interface.at("eth0");
  }
  const auto yaml = detail::EncodeNetPlan(c);
  ASSERT_TRUE(yaml.ok()) << yaml.error().text;
  EXPECT_THAT(*yaml, HasSubstr("\n    eth0:\n"));
  EXPECT_THAT(*yaml, HasSubstr("\n    ? " + plain + "\n"));
  EXPECT_THAT(*yaml, Not(HasSubstr("? \"\\x02")));  // 128 bytes stay a "name:" key
  NetworkConfig read;
  ASSERT_EQ(detail::DecodeNetPlan(*yaml, read), std::nullopt) << *yaml;
  EXPECT_EQ(read.Network.Ethernets.Interface.size(), 5u);
  for (const auto& name : {plain, escaped, atLimit, std::string("eth0")}) {
    ASSERT_EQ(read.Network.Ethernets.Interface.count(name), 1u) << name.size();
    EXPECT_EQ(read.Network.Ethernets.Interface.at(name).Addresses,
              std::vector<std::string>{"192.0.2.10/24"});
  }
  EXPECT_EQ(detail::EncodeNetPlan(read).value(), *yaml);
}

struct UndecodableCase {
  const char* name;
  const char* text;
  friend void PrintTo(const UndecodableCase& c, std::ostream* os) { *os << c.name; }
};

class UndecodableNetPlan : public ::testing::TestWithParam<UndecodableCase> {};

TEST_P(UndecodableNetPlan, FailsAndKeepsWhatCouldBeRead) {
  NetworkConfig read;
  const auto err = detail::DecodeNetPlan(GetParam().text, read);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->kind, base::FailureKind::Parse);
  EXPECT_THAT(err->text, ::testing::StartsWith("yaml: "));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UndecodableNetPlan,
    ::testing::Values(UndecodableCase{"NotYaml", "network: [\n"},
                      UndecodableCase{"DocumentIsAList", "- network\n"},
                      UndecodableCase{"VersionNotANumber", "network:\n  version: two\n"},
                      UndecodableCase{"EthernetsAList", "network:\n  ethernets: [eth0]\n"},
                      UndecodableCase{
                          "AddressesAMapping",
                          "network:\n  ethernets:\n    eth0:\n      addresses: {a: b}\n"},
                      UndecodableCase{"AddressWithOptions",
                                      "network:\n  ethernets:\n    eth0:\n      addresses:\n"
                                      "        - 192.0.2.10/24: {lifetime: 0}\n"},
                      // Some YAML readers never return from this one, taking memory as they go.
                      UndecodableCase{"FlowMappingEndsAfterAColon",
                                      "network:\n  ethernets:\n"
                                      "    eth0: {dhcp4: yes, dhcp-identifier:]mac}\n"},
                      UndecodableCase{"FlowSequenceEndsAfterAColon",
                                      "network:\n  ethernets:\n    eth0:\n      addresses: [:]\n"}),
    testing::CaseName());

TEST(NetPlanYaml, AWrongValueKeepsTheRestOfTheDocument) {
  NetworkConfig read;
  EXPECT_TRUE(detail::DecodeNetPlan("network:\n  version: two\n  renderer: networkd\n", read));
  EXPECT_EQ(read.Network.Renderer, "networkd");
}

// ---- The route table and the dns setting --------------------------------------------------------

TEST(GatewayFromRouteTable, TakesTheFirstLineOfTheInterface) {
  EXPECT_EQ(detail::GatewayFromRouteTable(kRouteTable, "eth0"), "192.0.2.1");
  const std::string table =
      std::string(kRouteTable) + "eth1\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n";
  EXPECT_EQ(detail::GatewayFromRouteTable(table, "eth1"), "192.168.1.1");
  // An interface without a line, or whose first line has no gateway, has none; the header line
  // is never taken for an interface.
  EXPECT_EQ(detail::GatewayFromRouteTable(table, "eth2"), "");
  EXPECT_EQ(detail::GatewayFromRouteTable(table, "Iface"), "");
  EXPECT_EQ(detail::GatewayFromRouteTable(
                "Iface\tDestination\tGateway\neth0\t000200C0\t00000000\t0001\n", "eth0"),
            "");
  EXPECT_EQ(detail::GatewayFromRouteTable("", "eth0"), "");
}

TEST(NameServersOfSetting, KeepsAddressesOnlyUpToTheLimit) {
  const auto dns = detail::NameServersOfSetting(" 1.1.1.1, dns.example ,8.8.8.8,,2001:db8::53", 2);
  EXPECT_THAT(dns.servers, ElementsAre("1.1.1.1", "8.8.8.8"));
  EXPECT_THAT(dns.ignored, ElementsAre("dns.example"));
  EXPECT_THAT(detail::NameServersOfSetting("", 2).servers, IsEmpty());
}

// ---- Reading, creating, completing, writing
// ------------------------------------------------------

class NetPlanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::AppConfig settings;
    settings.NetworkName = "eth0";
    settings.Dns = "1.1.1.1,8.8.8.8,9.9.9.9";
    settings.AppVersion = "1";
    config.Set(settings);
    netplan.SetRouteTable(kRouteTable);
  }

  void Configure(const std::function<void(config::AppConfig&)>& change) {
    config::AppConfig settings = *config::Config();
    change(settings);
    config.Set(settings);
  }

  // Every document the agent wrote is one the real netplan accepts (those it applied have been
  // through netplan generate already).
  void TearDown() override {
    if (netplan.Writes() == 0) return;
    EXPECT_EQ(netplan.Check(), "") << netplan.Document().value_or("");
  }

  testing::ScopedConfig config;
  testing::LogCapture log;
  testing::FakeRunner host;
  testing::FakeNetplanHost netplan{host};
  testing::FakeHostInterfaces interfaces{{loopback(), eth0Live()}};
};

TEST_F(NetPlanTest, AMissingDocumentIsCreatedFromTheLiveStateAndReadNextTime) {
  const NetPlanRead first = getNetPlanConfig();
  EXPECT_EQ(first.err, std::nullopt);
  EXPECT_TRUE(first.config.Network.Ethernets.Interface.empty());
  EXPECT_EQ(netplan.Document(),
            "network:\n"
            "  version: 2\n"
            "  renderer: networkd\n"
            "  ethernets:\n"
            "    eth0:\n"
            "      dhcp4: \"false\"\n"
            "      addresses:\n"
            "        - 192.0.2.10/24\n"
            "      gateway4: 192.0.2.1\n"
            "      nameservers:\n"
            "        addresses:\n"
            "          - 1.1.1.1\n"
            "          - 8.8.8.8\n"
            "          - 9.9.9.9\n");
  EXPECT_THAT(host.Commands(), ElementsAre(netplan.CreateCommand(), netplan.RestrictCommand(),
                                           "sudo netplan generate", "sudo netplan apply"));
  EXPECT_THAT(log.Lines(),
              ::testing::IsSupersetOf(
                  {"Creating netplan config", "eth0", "Process network interfaces",
                   "createNetPlanConfig Mask: ffffff00", "createNetPlanConfig IP:192.0.2.10"}));

  const NetPlanRead second = getNetPlanConfig();
  EXPECT_EQ(second.err, std::nullopt);
  ASSERT_EQ(second.config.Network.Ethernets.Interface.count("eth0"), 1u);
  EXPECT_EQ(second.config.Network.Ethernets.Interface.at("eth0").Addresses,
            std::vector<std::string>{"192.0.2.10/24"});
  EXPECT_EQ(host.Count("sudo netplan apply"), 1u);
}

TEST_F(NetPlanTest, AnUndecodableDocumentIsReplaced) {
  netplan.SetDocument("network:\n  ethernets: [eth0]\n  renderer: networkd\n");
  const NetPlanRead read = getNetPlanConfig();
  EXPECT_EQ(read.err, std::nullopt);
  EXPECT_EQ(read.config.Network.Renderer, "networkd");  // as far as it was read
  EXPECT_THAT(netplan.Document().value_or(""), HasSubstr("- 192.0.2.10/24"));
}

// The file's text is read as it is: a "$" is a character like any other, not a line break (which
// here would make the document undecodable and have it replaced from the live state).
TEST_F(NetPlanTest, ADollarSignIsReadAsItStands) {
  const std::string document = std::string(kStaticDocument) + "# costs 10$ - see the notes\n";
  netplan.SetDocument(document);
  const NetPlanRead read = getNetPlanConfig();
  EXPECT_EQ(read.err, std::nullopt);
  EXPECT_THAT(read.config.Network.Ethernets.Interface.at("eth0").Addresses,
              ElementsAre("192.0.2.10/24"));
  EXPECT_THAT(host.Commands(), IsEmpty());
  EXPECT_EQ(netplan.Document(), document);
}

// A document that is there but cannot be read is an error that changes nothing: recreated from the
// live state, a DHCP entry would become static.
TEST_F(NetPlanTest, ADocumentThatCannotBeReadIs701AndNothingChanges) {
  netplan.RemoveDocument();
  std::filesystem::create_directory(netplan.DocumentPath());
  const NetPlanRead read = getNetPlanConfig();
  ASSERT_TRUE(read.err.has_value());
  EXPECT_EQ(read.err->Code, base::StatusExecutingCommandError);
  ASSERT_TRUE(read.err->Err.has_value());
  EXPECT_THAT(read.err->Err->text, HasSubstr("read "));
  EXPECT_THAT(host.Commands(), IsEmpty());
  EXPECT_TRUE(std::filesystem::is_directory(netplan.DocumentPath()));
  std::filesystem::remove(netplan.DocumentPath());
}

// Writing the document back keeps every key the agent does not own, as it was: the entry's own
// (routes, match and set-name, link-local, optional, name-server search), other interfaces' and
// other kinds of devices. The real netplan accepts the result.
TEST_F(NetPlanTest, AChangedEntryKeepsEverythingTheAgentDoesNotOwn) {
  netplan.SetDocument(
      "network:\n"
      "  version: 2\n"
      "  renderer: networkd\n"
      "  ethernets:\n"
      "    eth0:\n"
      "      match:\n"
      "        macaddress: \"02:54:52:00:02:0a\"\n"
      "      set-name: eth0\n"
      "      dhcp4: \"no\"\n"
      "      addresses: [192.0.2.10/24]\n"
      "      gateway4: 192.0.2.1\n"
      "      routes:\n"
      "        - to: 198.51.100.0/24\n"
      "          via: 192.0.2.254\n"
      "          metric: 100\n"
      "      link-local: []\n"
      "      optional: true\n"
      "      nameservers:\n"
      "        search: [lan]\n"
      "        addresses: [192.0.2.1]\n"
      "    eth1:\n"
      "      dhcp4: true\n"
      "  vlans:\n"
      "    vlan10:\n"
      "      id: 10\n"
      "      link: eth0\n"
      "      addresses: [\"203.0.113.7/24\"]\n"
      "  bridges:\n"
      "    br0:\n"
      "      interfaces: [eth1]\n"
      "      parameters:\n"
      "        stp: false\n");
  NetPlanRead read = getNetPlanConfig();
  ASSERT_EQ(read.err, std::nullopt);
  NetworkInterface& eth0 = read.config.Network.Ethernets.Interface.at("eth0");
  eth0.Dhcp4 = "yes";
  eth0.DhcpId = "mac";
  eth0.Addresses.clear();
  eth0.Gateway4.clear();
  EXPECT_EQ(WriteNetPlan(read.config), std::nullopt);
  EXPECT_EQ(netplan.Document(),
            "network:\n"
            "  version: 2\n"
            "  renderer: networkd\n"
            "  ethernets:\n"
            "    eth0:\n"
            "      dhcp4: \"yes\"\n"
            "      dhcp-identifier: mac\n"
            "      addresses: []\n"
            "      nameservers:\n"
            "        addresses:\n"
            "          - 192.0.2.1\n"
            "        search:\n"
            "          - lan\n"
            "      match:\n"
            "        macaddress: \"02:54:52:00:02:0a\"\n"
            "      set-name: eth0\n"
            "      routes:\n"
            "        - to: 198.51.100.0/24\n"
            "          via: 192.0.2.254\n"
            "          metric: 100\n"
            "      link-local: []\n"
            "      optional: true\n"
            "    eth1:\n"
            "      dhcp4: \"true\"\n"
            "      addresses: []\n"
            "      nameservers:\n"
            "        addresses: []\n"
            "  vlans:\n"
            "    vlan10:\n"
            "      id: 10\n"
            "      link: eth0\n"
            "      addresses:\n"
            "        - \"203.0.113.7/24\"\n"
            "  bridges:\n"
            "    br0:\n"
            "      interfaces:\n"
            "        - eth1\n"
            "      parameters:\n"
            "        stp: false\n");
  EXPECT_EQ(netplan.Check(), "");
}

TEST_F(NetPlanTest, AppVersionTwoLeavesTheDocumentToOthers) {
  Configure([](config::AppConfig& c) { c.AppVersion = "2"; });
  for (int i = 0; i < 2; ++i) {
    const NetPlanRead read = getNetPlanConfig();
    EXPECT_EQ(read.err, std::nullopt);
    EXPECT_TRUE(read.config.Network.Ethernets.Interface.empty());
  }
  EXPECT_EQ(netplan.Document(), std::nullopt);
  EXPECT_THAT(host.Commands(), ::testing::IsEmpty());  // the document is read without a process
}

TEST_F(NetPlanTest, AnInterfaceWithoutRouteGetsNoGateway) {
  netplan.SetRouteTable("Iface\tDestination\tGateway \tFlags\n");
  EXPECT_EQ(createNetPlanConfig(), std::nullopt);
  EXPECT_THAT(netplan.Document().value_or(""), Not(HasSubstr("gateway4")));
  EXPECT_THAT(netplan.Document().value_or(""), HasSubstr("- 192.0.2.10/24"));
}

struct CreationFailure {
  const char* name;
  std::vector<network::HostInterface> interfaces;
  std::string networkName;
  std::string message;  // the underlying failure
  friend void PrintTo(const CreationFailure& c, std::ostream* os) { *os << c.name; }
};

class NetPlanCreationFailure : public NetPlanTest,
                               public ::testing::WithParamInterface<CreationFailure> {};

// Without an IPv4 address the document would take the appliance off its network once applied:
// nothing is created, not even an empty file.
TEST_P(NetPlanCreationFailure, Answers701AndWritesNothing) {
  const auto& c = GetParam();
  testing::FakeHostInterfaces live(c.interfaces);
  Configure([&](config::AppConfig& s) { s.NetworkName = c.networkName; });
  const auto err = createNetPlanConfig();
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Code, base::StatusExecutingCommandError);
  ASSERT_TRUE(err->Err.has_value());
  EXPECT_EQ(err->Err->text, c.message);
  EXPECT_TRUE(log.Contains("Error creating netplan config: " + c.message));
  EXPECT_EQ(netplan.Document(), std::nullopt);
  EXPECT_THAT(host.Commands(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NetPlanCreationFailure,
    ::testing::Values(
        CreationFailure{"NoIPv4Address",
                        {{"eth0", {2, 0, 0, 0, 0, 1}, {}}, loopback()},
                        "eth0",
                        "interface eth0 has no IPv4 address with a network mask"},
        CreationFailure{"OnlyLoopbackAddress",
                        {{"eth0", {2, 0, 0, 0, 0, 1}, {testing::IPv4Address({127, 0, 0, 2}, 8)}}},
                        "eth0",
                        "interface eth0 has no IPv4 address with a network mask"},
        CreationFailure{"MaskWithHoles",
                        {{"eth0",
                          {2, 0, 0, 0, 0, 1},
                          {network::InterfaceAddress{{192, 0, 2, 10}, {255, 0, 255, 0}}}}},
                        "eth0",
                        "interface eth0 has no IPv4 address with a network mask"},
        CreationFailure{"InterfaceMissing", {loopback()}, "eth0", "interface eth0 not found"},
        CreationFailure{"NoInterfaceConfigured", {eth0Live()}, "", "no interface configured"}),
    testing::CaseName());

TEST_F(NetPlanTest, AMissingRouteTableFailsTheCreationWithoutEndingTheAgent) {
  netplan.RemoveRouteTable();
  const auto err = createNetPlanConfig();
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Code, base::StatusExecutingCommandError);
  EXPECT_TRUE(err->Err && base::IsMissingFile(*err->Err));
  EXPECT_THAT(log.Lines(),
              Contains(::testing::EndsWith("proc/net/route: no such file or directory")));
  EXPECT_EQ(netplan.Document(), std::nullopt);
}

TEST_F(NetPlanTest, AFailingInterfaceListIsLogged) {
  testing::FakeHostInterfaces broken(base::Fail("getifaddrs: no memory"));
  const auto err = createNetPlanConfig();
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Code, base::StatusExecutingCommandError);
  EXPECT_TRUE(log.Contains("Error getting interfaces: getifaddrs: no memory"));
  EXPECT_EQ(netplan.Document(), std::nullopt);
}

TEST_F(NetPlanTest, ACreationStepThatFailsAnswers701) {
  host.On("sudo netplan apply", testing::Exit(1));
  const NetPlanRead read = getNetPlanConfig();
  ASSERT_TRUE(read.err.has_value());
  EXPECT_EQ(read.err->Code, base::StatusExecutingCommandError);
  EXPECT_EQ(read.err->Err, testing::ExitFailure(1));
}

TEST_F(NetPlanTest, AnEntryWithoutNameServersIsCompletedOnceWithTheFirstTwo) {
  netplan.SetDocument(
      "network:\n  version: 2\n  renderer: networkd\n  ethernets:\n    eth0:\n"
      "      dhcp4: \"no\"\n      addresses: [192.0.2.10/24]\n      gateway4: 192.0.2.1\n");
  Configure([](config::AppConfig& c) { c.Dns = "not-an-address,1.1.1.1,8.8.8.8,9.9.9.9"; });
  const NetPlanRead read = getNetPlanConfig();
  EXPECT_EQ(read.err, std::nullopt);
  EXPECT_THAT(read.config.Network.Ethernets.Interface.at("eth0").NameServers.Addresses,
              ElementsAre("1.1.1.1", "8.8.8.8"));
  EXPECT_THAT(netplan.Document().value_or(""),
              HasSubstr("      nameservers:\n        addresses:\n          - 1.1.1.1\n"
                        "          - 8.8.8.8\n"));
  EXPECT_TRUE(log.Contains("Ignoring \"not-an-address\" of the dns setting: not an IP address"));
  EXPECT_EQ(host.Count("sudo netplan generate && sudo netplan apply"), 1u);

  (void)getNetPlanConfig();
  EXPECT_EQ(netplan.Writes(), 1);
}

TEST_F(NetPlanTest, NothingToCompleteWithOrNoEntryWritesNothing) {
  const std::string withoutServers =
      "network:\n  version: 2\n  renderer: networkd\n  ethernets:\n    eth0:\n"
      "      dhcp4: \"no\"\n      addresses: [192.0.2.10/24]\n";
  netplan.SetDocument(withoutServers);
  Configure([](config::AppConfig& c) { c.Dns = ""; });
  EXPECT_EQ(getNetPlanConfig().err, std::nullopt);
  EXPECT_EQ(netplan.Document(), withoutServers);

  // A document without an entry of the configured interface keeps it that way: an entry with
  // name servers alone would take the interface's address away when applied.
  Configure([](config::AppConfig& c) {
    c.Dns = "1.1.1.1";
    c.NetworkName = "eth1";
  });
  const NetPlanRead read = getNetPlanConfig();
  EXPECT_EQ(read.err, std::nullopt);
  EXPECT_EQ(read.config.Network.Ethernets.Interface.count("eth1"), 0u);
  EXPECT_EQ(netplan.Document(), withoutServers);
  EXPECT_EQ(netplan.Writes(), 0);
}

TEST_F(NetPlanTest, WriteNetPlanWritesAsDataRestrictsAppliesAndRestartsTheInterface) {
  netplan.SetDocument("old");
  EXPECT_EQ(WriteNetPlan(staticConfig()), std::nullopt);
  EXPECT_EQ(netplan.Document(), kStaticDocument);
  EXPECT_THAT(
      host.Commands(),
      ElementsAre("sudo systemctl stop NetworkManager", "sudo systemctl disable NetworkManager",
                  netplan.WriteCommand(), netplan.MoveCommand(), netplan.RestrictCommand(),
                  "sudo pkill dhclient", "sudo netplan generate && sudo netplan apply",
                  "ifconfig eth0 down && ifconfig eth0 up"));
  // The document reaches the privileged program as data on its standard input, never in a line.
  const auto calls = host.Calls();
  EXPECT_FALSE(calls[2].shell);
  EXPECT_EQ(calls[2].input, kStaticDocument);
}

TEST_F(NetPlanTest, WriteNetPlanForDhcpKeepsDhclient) {
  auto c = staticConfig();
  c.Network.Ethernets.Interface["eth0"] = NetworkInterface{"yes", "mac", {}, "", {{"192.0.2.1"}}};
  EXPECT_EQ(WriteNetPlan(c), std::nullopt);
  EXPECT_EQ(host.Count("sudo pkill dhclient"), 0u);
}

struct WriteFailure {
  const char* name;
  // The step that fails, as the fake host words it.
  std::function<std::string(const testing::FakeNetplanHost&)> command;
  base::StatusCode code;
  bool applied;  // whether netplan generate and apply still ran
  friend void PrintTo(const WriteFailure& c, std::ostream* os) { *os << c.name; }
};

class WriteNetPlanFailure : public NetPlanTest,
                            public ::testing::WithParamInterface<WriteFailure> {};

TEST_P(WriteNetPlanFailure, StopsAtTheFailedStep) {
  const auto& c = GetParam();
  netplan.SetDocument(kStaticDocument);
  host.On(c.command(netplan), testing::Exit(1));
  const auto err = WriteNetPlan(staticConfig());
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Code, c.code);
  EXPECT_EQ(err->Err, testing::ExitFailure(1));
  EXPECT_EQ(host.Count("sudo netplan generate && sudo netplan apply"), c.applied ? 1u : 0u);
  EXPECT_EQ(netplan.Document(), kStaticDocument);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WriteNetPlanFailure,
    ::testing::Values(WriteFailure{"Write", [](const auto& n) { return n.WriteCommand(); },
                                   base::StatusIPSettingError, false},
                      WriteFailure{"Rename", [](const auto& n) { return n.MoveCommand(); },
                                   base::StatusIPSettingError, false},
                      WriteFailure{"Restrict", [](const auto& n) { return n.RestrictCommand(); },
                                   base::StatusIPSettingError, false},
                      WriteFailure{"Apply",
                                   [](const auto&) {
                                     return std::string(
                                         "sudo netplan generate && sudo netplan apply");
                                   },
                                   base::StatusExecutingCommandError, true},
                      WriteFailure{"Restart",
                                   [](const auto&) {
                                     return std::string("ifconfig eth0 down && ifconfig eth0 up");
                                   },
                                   base::StatusExecutingCommandError, true}),
    testing::CaseName());

// Without an entry of the configured interface the document is written but not applied.
TEST_F(NetPlanTest, WriteNetPlanWithoutTheConfiguredEntryDoesNotApply) {
  Configure([](config::AppConfig& c) { c.NetworkName = "eth1"; });
  const auto err = WriteNetPlan(staticConfig());
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(*err, base::MakeError(base::StatusUnknownInterface));
  EXPECT_EQ(netplan.Document(), kStaticDocument);
  EXPECT_EQ(host.Count("sudo netplan generate && sudo netplan apply"), 0u);
}

TEST_F(NetPlanTest, ADocumentNetplanRefusesFailsToApply) {
  // The real netplan stands behind "netplan generate" here: a gateway that is no address fails
  // the apply step the way it would on an appliance.
  auto c = staticConfig();
  c.Network.Ethernets.Interface["eth0"].Gateway4 = "gateway.example";
  const auto err = WriteNetPlan(c);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Code, base::StatusExecutingCommandError);
  EXPECT_EQ(host.Count("ifconfig eth0 down && ifconfig eth0 up"), 0u);
  netplan.SetDocument(kStaticDocument);  // what the fixture checks at the end
}

TEST_F(NetPlanTest, AnInterfaceNameWithShellCharactersStaysOneWord) {
  const std::string name = "e;$(x)'";
  testing::FakeHostInterfaces live(
      {{name, {2, 0, 0, 0, 0, 1}, {testing::IPv4Address({192, 0, 2, 10}, 24)}}});
  Configure([&](config::AppConfig& c) { c.NetworkName = name; });
  auto c = staticConfig();
  c.Network.Ethernets.Interface[name] = c.Network.Ethernets.Interface["eth0"];
  // netplan refuses such a name itself; the restart command is what matters here.
  host.On("sudo netplan generate && sudo netplan apply", testing::Output(""));
  EXPECT_EQ(WriteNetPlan(c), std::nullopt);
  EXPECT_EQ(host.Count("ifconfig 'e;$(x)'\\''' down && ifconfig 'e;$(x)'\\''' up"), 1u);
  netplan.SetDocument(kStaticDocument);
}

}  // namespace
}  // namespace trellick::network
