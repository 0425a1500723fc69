// The appliance's addressing, route tuning, machine identity and swap, driven from the LAN: the
// netplan document rewritten and applied by the sandbox's real netplan generate, the agent
// answering on its new address, rto_min on the real routes, and the swap scripts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "appliance_test.h"

namespace trellick::e2e {
namespace {

using ::testing::Contains;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

std::string pair(const std::string& name, const std::string& value) {
  return "\t{\n\t\t\"name\": \"" + name + "\",\n\t\t\"value\": \"" + value + "\"\n\t}";
}

std::string change(const std::string& ip, const std::string& gateway, const std::string& dns1) {
  return R"([{"name": "ip", "value": ")" + ip +
         R"("}, {"name": "mask", "value": "255.255.255.0"}, {"name": "defaultGateway", "value": ")" +
         gateway + R"("}, {"name": "dns1", "value": ")" + dns1 +
         R"("}, {"name": "dhcp", "value": "false"}])";
}

class AddressingTest : public ApplianceTest {
 protected:
  std::string OnAppliance(const std::string& command) {
    return sandbox().Exec(Side::Appliance, {"bash", "-c", command}).out;
  }
  // Waits until `done` holds, checking every half second; false when the time is up.
  static bool WaitUntil(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(500ms);
    }
    return true;
  }
  std::size_t JournalCount(const std::string& line) {
    const auto journal = sandbox().Journal();
    return static_cast<std::size_t>(std::count(journal.begin(), journal.end(), line));
  }
};

TEST_F(AddressingTest, AStaticChangeFromTheLanIsAppliedAndTheAgentAnswersOnTheNewAddress) {
  ASSERT_EQ(sandbox().StartAgent(), "");
  EXPECT_THAT(sandbox().Journal(), Contains("sudo pkill dhclient"));

  const HttpResponse read = sandbox().Http("GET", "/api/ip");
  EXPECT_EQ(read.body, "[\n" + pair("interface", "eth0") + ",\n" + pair("ip", "192.0.2.10") +
                           ",\n" + pair("mask", "255.255.255.0") + ",\n" + pair("dhcp", "false") +
                           ",\n" + pair("dns1", "192.0.2.1") + "\n]");

  // A gateway outside the new network is refused and nothing is written or applied.
  const auto before = sandbox().ReadFile(kNetplanDocument);
  ASSERT_TRUE(before.has_value());
  sandbox().ClearJournal();
  const HttpResponse refused =
      sandbox().Http("POST", "/api/ip", change("192.0.2.20", "198.51.100.1", "192.0.2.53"));
  EXPECT_EQ(refused.body,
            "{\n\t\"error_code\": 305,\n\t\"error_message\": \"Not in the same network\"\n}");
  EXPECT_EQ(sandbox().ReadFile(kNetplanDocument), before);
  for (const auto& line : sandbox().Journal()) EXPECT_THAT(line, Not(HasSubstr("netplan")));

  // The change itself: the answer may be lost with the old address, the document and the live
  // addressing tell.
  (void)sandbox().Http("POST", "/api/ip", change("192.0.2.20", "192.0.2.1", "192.0.2.53"));
  const auto after = sandbox().ReadFile(kNetplanDocument);
  ASSERT_TRUE(after.has_value());
  EXPECT_THAT(*after,
              HasSubstr("      dhcp4: \"no\"\n      addresses:\n        - 192.0.2.20/24\n"
                        "      gateway4: 192.0.2.1\n      nameservers:\n        addresses:\n"
                        "          - 192.0.2.53\n"));
  EXPECT_EQ(OnAppliance("stat -c %a " + std::string(kNetplanDocument)), "600\n");
  EXPECT_THAT(sandbox().Journal(), Contains("sudo netplan generate"));
  EXPECT_THAT(sandbox().Journal(), Contains("netplan apply"));
  EXPECT_THAT(OnAppliance("ip -4 -o addr show dev eth0"), HasSubstr("inet 192.0.2.20/24"));

  ProgramResult ping;
  EXPECT_TRUE(WaitUntil(
      [&] {
        ping =
            sandbox().Exec(Side::Lan, {"curl", "-s", "-m", "5", "http://192.0.2.20:8082/api/ping"});
        return ping.out == "OK";
      },
      30s))
      << ping.out << ping.err;
}

TEST_F(AddressingTest, RoutesGainRtoMinAndTheMachineIdentityFollowsEth0) {
  // A route that carries another value (ip shows it locked) is changed to the configured 10 ms.
  OnAppliance("ip route change default via 192.0.2.1 dev eth0 rto_min 50ms");
  ASSERT_THAT(OnAppliance("ip route show default"), HasSubstr("rto_min lock 50ms"));
  ASSERT_EQ(sandbox().StartAgent(), "");
  // The identity of eth0's MAC 02:54:52:00:02:0a replaces the appliance's own.
  EXPECT_EQ(sandbox().ReadFile("/etc/machine-id"), "02545200020a02545200020a02545200\n");
  EXPECT_THAT(sandbox().Stdout(), HasSubstr("Machine ID doesn't match\n"));

  // The first pass ran during start-up, on every route (ip shows the value locked).
  const std::string routes = OnAppliance("ip route show");
  EXPECT_THAT(routes, HasSubstr("default via 192.0.2.1 dev eth0"));
  for (const auto& line : {std::string("default"), std::string("192.0.2.0/24")}) {
    EXPECT_THAT(OnAppliance("ip route show " + line), ContainsRegex("rto_min (lock )?10ms"))
        << routes;
  }
  EXPECT_THAT(sandbox().Log(), Not(HasSubstr("Failed to set ip route")));
  // A route added later gains it at the next pass, within a minute.
  OnAppliance("ip route add 198.51.100.0/24 via 192.0.2.1 dev eth0");
  EXPECT_TRUE(WaitUntil(
      [&] {
        return OnAppliance("ip route show 198.51.100.0/24").find("10ms") != std::string::npos;
      },
      75s))
      << OnAppliance("ip route show");

  // A second start finds the identity in place and leaves it. Its rto_min, written as seconds,
  // is the 10 ms every route carries: no route is changed.
  sandbox().StopAgent();
  const std::string config = "/opt/trellick/config/config.json";
  std::string settings = sandbox().ReadFile(config).value_or("");
  const std::string milliseconds = "\"rtoMin\": \"10ms\"";
  const auto at = settings.find(milliseconds);
  ASSERT_NE(at, std::string::npos) << settings;
  settings.replace(at, milliseconds.size(), "\"rtoMin\": \"0.01s\"");
  ASSERT_TRUE(sandbox().WriteFile(config, settings, "600"));
  sandbox().ClearJournal();
  ASSERT_EQ(sandbox().StartAgent(), "");
  EXPECT_THAT(sandbox().Stdout(), HasSubstr("Machine ID match\n"));
  EXPECT_EQ(sandbox().ReadFile("/etc/machine-id"), "02545200020a02545200020a02545200\n");
  for (const auto& line : sandbox().Journal()) EXPECT_THAT(line, Not(HasSubstr("ip route change")));
}

// A document whose entries are all of other interfaces is no dead end: discovery keeps listening
// and answers once a full address change has given eth0 its entry, and the document's other
// entries and devices stay. The real netplan generate accepts the result.
TEST_F(AddressingTest, AnInterfaceWithoutAnEntryGetsOneFromAFullChange) {
  ASSERT_TRUE(sandbox().WriteFile(kNetplanDocument,
                                  "network:\n  version: 2\n  renderer: networkd\n  ethernets:\n"
                                  "    eth1:\n      dhcp4: true\n      optional: true\n"
                                  "  vlans:\n    vlan10:\n      id: 10\n      link: eth1\n",
                                  "600"));
  ASSERT_EQ(sandbox().StartAgent(), "");
  ASSERT_TRUE(sandbox().WaitForLog("Start discovery listening")) << sandbox().Log();
  UdpSocket tool = sandbox().LanUdp();
  ASSERT_TRUE(tool.valid()) << tool.error();
  const std::vector<std::uint8_t> discover = {0x42, 0x11, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01};
  ASSERT_TRUE(tool.SendTo("192.0.2.10", 3956, discover));
  EXPECT_FALSE(tool.Receive(3s).has_value());
  EXPECT_THAT(sandbox().Http("GET", "/api/ip").body, HasSubstr("\"error_code\": 301"));

  const HttpResponse changed =
      sandbox().Http("POST", "/api/ip", change("192.0.2.10", "192.0.2.1", "192.0.2.53"));
  EXPECT_EQ(changed.body, "{\n\t\"error_code\": 0\n}") << sandbox().Log();
  const std::string document = sandbox().ReadFile(kNetplanDocument).value_or("");
  EXPECT_THAT(document, HasSubstr("    eth0:\n      dhcp4: \"no\"\n      addresses:\n"
                                  "        - 192.0.2.10/24\n      gateway4: 192.0.2.1\n"));
  EXPECT_THAT(document, HasSubstr("      optional: true\n"));
  EXPECT_THAT(document, HasSubstr("  vlans:\n    vlan10:\n      id: 10\n      link: eth1\n"));
  EXPECT_THAT(sandbox().Journal(), Contains("sudo netplan generate"));

  ASSERT_TRUE(tool.SendTo("192.0.2.10", 3956, discover));
  const auto answer = tool.Receive(10s);
  ASSERT_TRUE(answer.has_value()) << sandbox().Log();
  EXPECT_EQ(answer->bytes.size(), 256u);
  EXPECT_FALSE(sandbox().AgentExit().has_value());
}

// An address change writes back every key of the document the agent does not own, as it was: the
// entry's own routes, match and set-name, link-local, optional and name-server search, and other
// devices. The real netplan generate accepts the result, and the kept route is applied.
TEST_F(AddressingTest, AnAddressChangeKeepsWhatTheAgentDoesNotOwn) {
  ASSERT_TRUE(sandbox().WriteFile(kNetplanDocument,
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
                                  "      link-local: []\n"
                                  "      optional: true\n"
                                  "      nameservers:\n"
                                  "        search: [lan]\n"
                                  "        addresses: [192.0.2.1]\n"
                                  "  bridges:\n"
                                  "    br0:\n"
                                  "      interfaces: []\n"
                                  "      parameters:\n"
                                  "        stp: false\n",
                                  "600"));
  ASSERT_EQ(sandbox().StartAgent(), "");
  const HttpResponse changed =
      sandbox().Http("POST", "/api/ip", change("192.0.2.10", "192.0.2.1", "192.0.2.53"));
  EXPECT_EQ(changed.body, "{\n\t\"error_code\": 0\n}") << sandbox().Log();
  EXPECT_EQ(sandbox().ReadFile(kNetplanDocument),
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
            "          - 192.0.2.53\n"
            "        search:\n"
            "          - lan\n"
            "      match:\n"
            "        macaddress: \"02:54:52:00:02:0a\"\n"
            "      set-name: eth0\n"
            "      routes:\n"
            "        - to: 198.51.100.0/24\n"
            "          via: 192.0.2.254\n"
            "      link-local: []\n"
            "      optional: true\n"
            "  bridges:\n"
            "    br0:\n"
            "      interfaces: []\n"
            "      parameters:\n"
            "        stp: false\n");
  EXPECT_THAT(sandbox().Journal(), Contains("sudo netplan generate"));
  EXPECT_THAT(OnAppliance("ip route show 198.51.100.0/24"), HasSubstr("via 192.0.2.254 dev eth0"));
}

// POST /api/config with a gateway that no route can use (0.0.0.0, the appliance's own address, the
// network's broadcast, a multicast address, an address off the network) is refused before the
// first host command. A default route without a gateway (what a gateway of 0.0.0.0 used to leave)
// keeps the settings readable, and a new gateway repairs it.
TEST_F(AddressingTest, AnImpossibleGatewayChangesNothingAndAGatewaylessRouteIsRepairable) {
  sandbox().SetState("timezones", "UTC\nEtc/UTC\nEurope/Berlin\n");
  ASSERT_EQ(sandbox().StartAgent(), "");
  const std::string route = OnAppliance("ip route show default");
  const auto chrony = sandbox().ReadFile("/etc/chrony/chrony.conf");
  sandbox().ClearJournal();
  for (const char* gateway :
       {"0.0.0.0", "192.0.2.10", "192.0.2.255", "224.0.0.1", "198.51.100.1"}) {
    const HttpResponse refused = sandbox().Http(
        "POST", "/api/config",
        std::string(R"([{"name": "defaultGateway", "value": ")") + gateway + R"("}])");
    EXPECT_THAT(refused.body, HasSubstr("\"error_code\": 303")) << gateway;
    EXPECT_THAT(refused.body, HasSubstr("invalid gateway: ")) << gateway;
  }
  // Nothing a change of the settings does has run (the agent's periodic upkeep may meanwhile).
  for (const auto& line : sandbox().Journal()) {
    for (const char* change : {"timesyncd", "chrony.conf", "restart chrony", "restart cron",
                               "ip route", "set-timezone"}) {
      EXPECT_THAT(line, Not(HasSubstr(change))) << line;
    }
  }
  EXPECT_EQ(OnAppliance("ip route show default"), route);
  EXPECT_EQ(sandbox().ReadFile("/etc/chrony/chrony.conf"), chrony);

  OnAppliance("ip route replace default dev eth0");
  const HttpResponse read = sandbox().Http("GET", "/api/config");
  EXPECT_THAT(read.body, ::testing::StartsWith("[\n"));
  EXPECT_THAT(read.body, HasSubstr(pair("defaultGateway", "")));
  EXPECT_THAT(read.body, HasSubstr("\"name\": \"timezone\""));
  const HttpResponse repaired = sandbox().Http(
      "POST", "/api/config", R"([{"name": "defaultGateway", "value": "192.0.2.1"}])");
  EXPECT_EQ(repaired.body, "") << sandbox().Log();
  EXPECT_THAT(OnAppliance("ip route show default"), HasSubstr("default via 192.0.2.1 dev eth0"));
}

TEST_F(AddressingTest, SwapIsSwitchedAndResizedAndRefusalsChangeNothing) {
  ASSERT_EQ(sandbox().StartAgent(), "");
  const std::string config = "/opt/trellick/config/config.json";

  HttpResponse on = sandbox().Http("GET", "/api/set-swap?swap=1&size=16");
  EXPECT_EQ(on.body, R"({"error":"","status":"Success"})");
  EXPECT_EQ(on.Header("Content-Type"), "application/json");
  EXPECT_EQ(JournalCount("sudo scripts/enable-swap.sh 16"), 1u);
  EXPECT_THAT(sandbox().State("swaps").value_or(""), HasSubstr("/swapfile"));
  EXPECT_THAT(sandbox().ReadFile(config).value_or(""), HasSubstr("\t\"swapEnabled\": true,\n"));
  EXPECT_THAT(sandbox().ReadFile(config).value_or(""), HasSubstr("\t\"swapSize\": 16,\n"));

  // A new size while on: the old swap goes first.
  sandbox().ClearJournal();
  EXPECT_EQ(sandbox().Http("POST", "/api/set-swap?swap=1&size=32").body,
            R"({"error":"","status":"Success"})");
  const auto journal = sandbox().Journal();
  const auto off = std::find(journal.begin(), journal.end(), "sudo scripts/disable-swap.sh");
  const auto bigger = std::find(journal.begin(), journal.end(), "sudo scripts/enable-swap.sh 32");
  EXPECT_LT(off, bigger);
  EXPECT_NE(bigger, journal.end());
  EXPECT_EQ(OnAppliance("stat -c %s /swapfile"), std::to_string(32 * 1024 * 1024) + "\n");

  // Refusals run no script and leave the settings as they are.
  const auto saved = sandbox().ReadFile(config);
  sandbox().ClearJournal();
  EXPECT_EQ(sandbox().Http("GET", "/api/set-swap?swap=1&size=abc").body,
            R"({"error":"invalid size parameter","status":"Failed"})");
  EXPECT_EQ(sandbox().Http("GET", "/api/set-swap?swap=1&size=1000000000").body,
            R"({"error":"invalid size parameter","status":"Failed"})");
  EXPECT_EQ(sandbox().Http("GET", "/api/set-swap?size=64").body,
            R"({"error":"invalid parameter value","status":"Failed"})");
  EXPECT_EQ(sandbox().ReadFile(config), saved);
  for (const auto& line : sandbox().Journal()) EXPECT_THAT(line, Not(HasSubstr("swap")));

  // Off keeps the size.
  EXPECT_EQ(sandbox().Http("GET", "/api/set-swap?swap=0").body,
            R"({"error":"","status":"Success"})");
  EXPECT_THAT(sandbox().ReadFile(config).value_or(""), HasSubstr("\t\"swapEnabled\": false,\n"));
  EXPECT_THAT(sandbox().ReadFile(config).value_or(""), HasSubstr("\t\"swapSize\": 32,\n"));
  EXPECT_THAT(sandbox().State("swaps").value_or(""), Not(HasSubstr("/swapfile")));
}

}  // namespace
}  // namespace trellick::e2e
