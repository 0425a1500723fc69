// Discovery from the LAN: the broadcast answer at the requester's port, commands that get none,
// the bound on answers, force-IP, the log-server announcement pointing both shippers at the
// collector, datagrams too short or too long, and a standard GigE Vision tool (aravis) finding the
// appliance.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "appliance_test.h"
#include "eventually.h"

namespace trellick::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint16_t kDiscoveryPort = 3956;
constexpr const char* kAppliance = "192.0.2.10";

Bytes discoveryRequest(std::uint8_t id0, std::uint8_t id1) {
  return {0x42, 0x11, 0x00, 0x02, 0x00, 0x00, id0, id1};
}

Bytes forceIP(Bytes present, Bytes next) {
  Bytes r(64, 0);
  r[0] = 0x42;
  r[3] = 0x04;
  std::copy(present.begin(), present.end(), r.begin() + 24);
  std::copy(next.begin(), next.end(), r.begin() + 28);
  for (std::size_t i = 0; i < 3; ++i) r[44 + i] = 255;
  const Bytes gateway = {192, 0, 2, 1};
  std::copy(gateway.begin(), gateway.end(), r.begin() + 60);
  return r;
}

std::string textAt(const Bytes& b, std::size_t at, std::size_t room) {
  std::string s(b.begin() + static_cast<std::ptrdiff_t>(at),
                b.begin() + static_cast<std::ptrdiff_t>(at + room));
  return s.substr(0, s.find('\0'));
}

class DiscoveryTest : public ApplianceTest {
 protected:
  void StartWithDiscovery() {
    ASSERT_EQ(sandbox().StartAgent(), "");
    ASSERT_TRUE(sandbox().WaitForLog("Start discovery listening")) << sandbox().Log();
    tool_ = sandbox().LanUdp();
    ASSERT_TRUE(tool_.valid()) << tool_.error();
  }
  // Sends a discovery command and gives the next datagram that reaches the tool's port. Datagrams
  // are handled one at a time, so its answer also tells that everything sent before was handled.
  std::optional<Datagram> Discover(std::uint8_t id) {
    if (!tool_.SendTo(kAppliance, kDiscoveryPort, discoveryRequest(0x00, id))) return std::nullopt;
    return tool_.Receive(10s);
  }
  std::size_t JournalCount(const std::string& line) {
    const auto journal = sandbox().Journal();
    return static_cast<std::size_t>(std::count(journal.begin(), journal.end(), line));
  }

  UdpSocket tool_;
};

TEST_F(DiscoveryTest, OneBroadcastAnswerAtTheRequestersPortAndNoneForOtherCommands) {
  StartWithDiscovery();
  // Command 3 first: the next datagram the tool sees must be the answer to the discovery after it.
  ASSERT_TRUE(tool_.SendTo(kAppliance, kDiscoveryPort, {0x42, 0x11, 0x00, 0x03, 0x00, 0x00, 0, 9}));
  const auto answer = Discover(0x07);
  ASSERT_TRUE(answer.has_value()) << sandbox().Log();
  const Bytes& a = answer->bytes;
  ASSERT_EQ(a.size(), 256u);
  EXPECT_EQ(answer->fromAddress, kAppliance);
  EXPECT_NE(answer->fromPort, kDiscoveryPort);  // a fresh socket, not the listener
  EXPECT_EQ(a[3], 0x03);
  EXPECT_EQ(a[6], 0x07);  // the identifier's bytes exchanged
  EXPECT_EQ(a[7], 0x00);
  EXPECT_EQ(Bytes(a.begin() + 18, a.begin() + 24), (Bytes{0x02, 0x54, 0x52, 0x00, 0x02, 0x0a}));
  EXPECT_EQ(a[31], 5);  // static addressing
  EXPECT_EQ(Bytes(a.begin() + 44, a.begin() + 48), (Bytes{192, 0, 2, 10}));
  EXPECT_EQ(Bytes(a.begin() + 60, a.begin() + 64), (Bytes{255, 255, 255, 0}));
  EXPECT_EQ(Bytes(a.begin() + 76, a.begin() + 80), (Bytes{192, 0, 2, 1}));
  EXPECT_EQ(textAt(a, 80, 32), "VELTARONIK");
  EXPECT_EQ(textAt(a, 112, 32), "KV8-ONX-16");
  EXPECT_EQ(textAt(a, 144, 32), "4.2.0\n");
  EXPECT_EQ(textAt(a, 224, 16), sandbox().Info("APPLIANCE_HOSTNAME").substr(0, 16));
  // One answer only: the next datagram is the answer to the next request.
  const auto next = Discover(0x08);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->bytes[6], 0x08);
  EXPECT_THAT(sandbox().Log(), Not(HasSubstr("Error parsing message")));
}

TEST_F(DiscoveryTest,
       ShortOversizedAndForeignDatagramsChangeNothingAndForceIPOnThePresentAddressApplies) {
  StartWithDiscovery();
  const auto document = sandbox().ReadFile(kNetplanDocument);
  Bytes tooShortForceIP = forceIP({192, 0, 2, 10}, {192, 0, 2, 30});
  tooShortForceIP.resize(63);
  Bytes oversizedForceIP = forceIP({192, 0, 2, 11}, {192, 0, 2, 30});
  oversizedForceIP.resize(1400, 0xAB);
  Bytes oversizedDiscovery = discoveryRequest(0x00, 0x21);
  oversizedDiscovery.resize(1000, 0xCD);
  for (const Bytes& b :
       {Bytes{0x42}, Bytes{0x42, 0x11, 0x00}, Bytes{0x42, 0x11, 0x00, 0x02, 0, 0, 9},
        tooShortForceIP, oversizedForceIP}) {
    ASSERT_TRUE(tool_.SendTo(kAppliance, kDiscoveryPort, b));
  }
  ASSERT_TRUE(tool_.SendTo(kAppliance, kDiscoveryPort, oversizedDiscovery));
  const auto cut = tool_.Receive(10s);
  ASSERT_TRUE(cut.has_value()) << sandbox().Log();
  EXPECT_EQ(cut->bytes.size(), 256u);
  EXPECT_EQ(cut->bytes[6], 0x21);

  const auto after = Discover(0x22);
  ASSERT_TRUE(after.has_value()) << sandbox().Log();
  EXPECT_EQ(after->bytes[6], 0x22);
  EXPECT_EQ(sandbox().ReadFile(kNetplanDocument), document);
  for (const auto& line : sandbox().Journal()) EXPECT_THAT(line, Not(HasSubstr("netplan")));
  const auto messages = sandbox().LogMessages();
  EXPECT_EQ(
      std::count_if(messages.begin(), messages.end(),
                    [](const std::string& m) { return m.find("too short") != std::string::npos; }),
      4);

  // Force-IP naming another address changes nothing, nor does one onto an address no host may
  // have (the gateway's own, the network's or its broadcast address, 0.0.0.0), which is logged;
  // naming the present one rewrites the document.
  ASSERT_TRUE(tool_.SendTo(kAppliance, kDiscoveryPort, forceIP({192, 0, 2, 11}, {192, 0, 2, 30})));
  for (const Bytes& next :
       {Bytes{192, 0, 2, 1}, Bytes{192, 0, 2, 0}, Bytes{192, 0, 2, 255}, Bytes{0, 0, 0, 0}}) {
    ASSERT_TRUE(tool_.SendTo(kAppliance, kDiscoveryPort, forceIP({192, 0, 2, 10}, next)));
  }
  ASSERT_TRUE(Discover(0x31).has_value()) << sandbox().Log();
  EXPECT_EQ(sandbox().ReadFile(kNetplanDocument), document);
  EXPECT_EQ(JournalCount("sudo netplan apply"), 0u);
  const auto refusals = sandbox().LogMessages();
  EXPECT_THAT(refusals, ::testing::Contains(
                            "Force-IP to 192.0.2.1, mask 255.255.255.0, gateway 192.0.2.1, "
                            "dhcp=false refused: invalid gateway: 192.0.2.1 is the interface's "
                            "own address"));
  EXPECT_EQ(std::count_if(refusals.begin(), refusals.end(),
                          [](const std::string& m) {
                            return m.starts_with("Force-IP to ") &&
                                   m.find(" refused: ") != std::string::npos;
                          }),
            4);

  ASSERT_TRUE(tool_.SendTo(kAppliance, kDiscoveryPort, forceIP({192, 0, 2, 10}, {192, 0, 2, 30})));
  EXPECT_TRUE(Eventually(
      [&] {
        return sandbox().ReadFile(kNetplanDocument).value_or("").find("192.0.2.30/24") !=
               std::string::npos;
      },
      30s))
      << sandbox().ReadFile(kNetplanDocument).value_or("");
  EXPECT_THAT(sandbox().ReadFile(kNetplanDocument).value_or(""), Not(HasSubstr("192.0.2.10/24")));
}

TEST_F(DiscoveryTest, ALogServerAnnouncementPointsBothShippersAtTheCollectorOnce) {
  StartWithDiscovery();
  // The collector sends from the management tool's address.
  UdpSocket collector = UdpSocket::Open(sandbox().LanNamespace(), 0, "192.0.2.100");
  ASSERT_TRUE(collector.valid()) << collector.error();
  const std::string announcement = "log-server 5044";
  ASSERT_TRUE(collector.SendTo(kAppliance, kDiscoveryPort,
                               Bytes(announcement.begin(), announcement.end())));
  ASSERT_TRUE(Discover(0x41).has_value()) << sandbox().Log();
  const std::string line = "  hosts: [\"192.0.2.100:5045\"]";
  EXPECT_THAT(sandbox().ReadFile("/etc/filebeat/filebeat.yml").value_or(""),
              HasSubstr(line + "\n"));
  EXPECT_THAT(sandbox().ReadFile("/etc/journalbeat/journalbeat.yml").value_or(""),
              HasSubstr(line + "\n"));
  // The commented-out outputs keep their own hosts lines.
  EXPECT_THAT(sandbox().ReadFile("/etc/filebeat/filebeat.yml").value_or(""),
              HasSubstr("#hosts: [\"localhost:9200\"]"));
  EXPECT_EQ(JournalCount("systemctl restart filebeat"), 1u);
  EXPECT_EQ(JournalCount("systemctl restart journalbeat"), 1u);

  // Another collector (from the gateway's address) is not heard.
  UdpSocket other = UdpSocket::Open(sandbox().LanNamespace(), 0, "192.0.2.1");
  ASSERT_TRUE(other.valid()) << other.error();
  const std::string second = "log-server 6000";
  ASSERT_TRUE(other.SendTo(kAppliance, kDiscoveryPort, Bytes(second.begin(), second.end())));
  ASSERT_TRUE(Discover(0x42).has_value()) << sandbox().Log();
  EXPECT_THAT(sandbox().ReadFile("/etc/filebeat/filebeat.yml").value_or(""),
              HasSubstr(line + "\n"));
  EXPECT_EQ(JournalCount("systemctl restart filebeat"), 1u);
  EXPECT_EQ(JournalCount("systemctl restart journalbeat"), 1u);
}

// What a collector sends with "echo log-server 5044 | nc -u" ends in a line feed; a port that is
// not one, or whose next one is not, changes nothing; a shipper line an earlier run left damaged is
// repaired.
TEST_F(DiscoveryTest, AnnouncementsFromAShellAreHeardBadPortsRefusedAndDamagedLinesRepaired) {
  const std::string filebeat = "/etc/filebeat/filebeat.yml";
  std::string damaged = sandbox().ReadFile(filebeat).value_or("");
  const std::string shipped = "  hosts: [\"localhost:5044\"]\n";
  ASSERT_NE(damaged.find(shipped), std::string::npos);
  damaged.replace(damaged.find(shipped), shipped.size(), "  hosts: [\"192.0.2.100:-1\"]\n");
  ASSERT_TRUE(sandbox().WriteFile(filebeat, damaged));
  const auto journalbeat = sandbox().ReadFile("/etc/journalbeat/journalbeat.yml");
  StartWithDiscovery();
  UdpSocket collector = UdpSocket::Open(sandbox().LanNamespace(), 0, "192.0.2.100");
  ASSERT_TRUE(collector.valid()) << collector.error();
  const auto announce = [&](const std::string& text) {
    return collector.SendTo(kAppliance, kDiscoveryPort, Bytes(text.begin(), text.end()));
  };

  ASSERT_TRUE(announce("log-server -2"));
  ASSERT_TRUE(announce("log-server 65535\n"));
  ASSERT_TRUE(Discover(0x51).has_value()) << sandbox().Log();
  EXPECT_EQ(sandbox().ReadFile(filebeat), damaged);
  EXPECT_EQ(sandbox().ReadFile("/etc/journalbeat/journalbeat.yml"), journalbeat);
  EXPECT_EQ(JournalCount("systemctl restart filebeat"), 0u);
  EXPECT_EQ(JournalCount("systemctl restart journalbeat"), 0u);
  const auto messages = sandbox().LogMessages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(),
                       "Log-server announcement from 192.0.2.100 refused: its port must be 1 to "
                       "65534"),
            2);

  ASSERT_TRUE(announce("log-server 5044\n"));
  ASSERT_TRUE(Discover(0x52).has_value()) << sandbox().Log();
  const std::string line = "  hosts: [\"192.0.2.100:5045\"]\n";
  EXPECT_THAT(sandbox().ReadFile(filebeat).value_or(""), HasSubstr(line));
  EXPECT_THAT(sandbox().ReadFile(filebeat).value_or(""), Not(HasSubstr(":-1")));
  EXPECT_THAT(sandbox().ReadFile("/etc/journalbeat/journalbeat.yml").value_or(""), HasSubstr(line));
  EXPECT_EQ(JournalCount("systemctl restart filebeat"), 1u);
  EXPECT_EQ(JournalCount("systemctl restart journalbeat"), 1u);
}

// Every answer is a broadcast to the whole segment: a burst of requests (whose sender anyone can
// forge) gets at most 20 answers a second.
TEST_F(DiscoveryTest, ABurstOfRequestsGetsAtMostTwentyAnswersASecond) {
  StartWithDiscovery();
  constexpr int kRequests = 100;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRequests; ++i) {
    ASSERT_TRUE(tool_.SendTo(kAppliance, kDiscoveryPort,
                             discoveryRequest(0x00, static_cast<std::uint8_t>(i))));
  }
  int answers = 0;
  auto last = start;
  while (tool_.Receive(3s)) {
    ++answers;
    last = std::chrono::steady_clock::now();
  }
  // However fast or slow the appliance was, it answered no more than a burst of 20 and 20 a second
  // over the time the test saw it answering.
  const double seconds = std::chrono::duration<double>(last - start).count();
  EXPECT_GE(answers, 20) << sandbox().Log();
  EXPECT_LE(answers, 20 + static_cast<int>(20 * seconds) + 1) << seconds << " s";
}

TEST_F(DiscoveryTest, AravisListsTheApplianceWhenTheAnswerAlsoGoesStraightToTheTool) {
  if (RunProgram({"sh", "-c", "command -v arv-tool-0.8"}).exitStatus != 0) {
    if (Sandbox::MustRun()) FAIL() << "arv-tool-0.8 is missing (tools/install-deps)";
    GTEST_SKIP() << "arv-tool-0.8 is not installed (aravis-tools-cli)";
  }
  const std::string resources = "/opt/trellick/resources/config.json";
  std::string config = sandbox().ReadFile(resources).value_or("");
  ASSERT_EQ(config.substr(0, 2), "{\n");
  config.insert(2, "\t\"discoveryUnicastAnswer\": true,\n");
  ASSERT_TRUE(sandbox().WriteFile(resources, config));
  StartWithDiscovery();

  // The listing names the device (manufacturer, model, host name) and its address; aravis's own
  // log tells the MAC it read from the answer.
  const ProgramResult listed = sandbox().Exec(Side::Lan, {"arv-tool-0.8", "-d", "all:3"});
  const std::string hostName = sandbox().Info("APPLIANCE_HOSTNAME").substr(0, 16);
  EXPECT_THAT(listed.out, HasSubstr("VELTARONIK-KV8-ONX-16-" + hostName + " (192.0.2.10)\n"))
      << listed.out << listed.err;
  EXPECT_THAT(listed.out + listed.err, HasSubstr("MAC '02:54:52:00:02:0a'"));
}

}  // namespace
}  // namespace trellick::e2e
