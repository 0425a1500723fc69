// The discovery responder without a socket: the answer filled from the interface, its route, the
// configuration and the host name; commands it ignores or drops; force-IP; the log-server
// announcement and the pointing of the log shippers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/agent_metrics.h"
#include "captured_lines.h"
#include "config/config.h"
#include "discovery/discovery.h"
#include "fake_host_interfaces.h"
#include "fake_kernel_network.h"
#include "fake_netplan_host.h"
#include "fake_runner.h"
#include "named_cases.h"
#include "scoped_config.h"
#include "scoped_work_dir.h"

namespace trellick::discovery {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Bytes = std::vector<std::uint8_t>;

// The header line of the kernel route table, columns separated by tabs. The route files written
// here begin with it, and the route-line lookup is expected to return it for an empty interface
// name.
constexpr const char* kRouteHeader =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
// The kernel's route table with eth0's default route through 192.0.2.1.
const std::string kRouteTable = std::string(kRouteHeader) +
                                "eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
                                "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n";
// The sender of every tool request. Answers are expected to go back to this address and port.
const UdpAddress kTool{{192, 0, 2, 100}, 50123};

// Eight bytes, the least a discovery command needs. Byte 3 holds command 2, which selects
// discovery, and bytes 6 and 7 carry the identifier. The answer carries the identifier with its
// two bytes in swapped places: the default 0x12, 0x34 comes back as 0x34, 0x12.
Bytes discoveryRequest(std::uint8_t id0 = 0x12, std::uint8_t id1 = 0x34) {
  return {0x42, 0x11, 0x00, 0x02, 0x00, 0x00, id0, id1};
}

// Reads four bytes as a big-endian word: C0 00 02 0A gives 0xC000020A, which is 192.0.2.10. The
// caller must keep at + 4 within the buffer.
std::uint32_t wordAt(const Bytes& b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) |
         (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}
// Takes room bytes starting at at and cuts them at the first NUL. Without a NUL, find returns npos
// and substr keeps the whole field. The caller must keep at + room within the buffer.
std::string textAt(const Bytes& b, std::size_t at, std::size_t room) {
  std::string s(b.begin() + static_cast<std::ptrdiff_t>(at),
                b.begin() + static_cast<std::ptrdiff_t>(at + room));
  return s.substr(0, s.find('\0'));
}

// One datagram the responder handed to its send callback: where it went and its bytes.
struct Sent {
  UdpAddress to;
  Bytes bytes;
};

// Every member is constructed in the order it is declared. The work directory and configuration
// therefore exist before the responder is built, and the sent vector exists before the callback
// that appends to it.
class ResponderTest : public ::testing::Test {
 protected:
  ResponderTest()
      : config(settings()),
        interfaces({{"lo", {}, {testing::IPv4Address({127, 0, 0, 1}, 8)}},
                    {"eth0",
                     {0x00, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f},
                     {testing::IPv4Address({192, 0, 2, 10}, 24)}}}),
        responder([this](const UdpAddress& to, std::span<const std::uint8_t> bytes) {
          // Keeps a copy of the bytes, so the assertions never read the responder's own buffer
          // after the call returns.
          sent.push_back({to, Bytes(bytes.begin(), bytes.end())});
        }) {
    dir.Write("version", "4.2.0\n");
    responder.versionFile = (dir.path() / "version").string();
    responder.HostName = "kesto-1";
    responder.curIP.IP = "192.0.2.10";
    dir.Write("route", kRouteTable);
    responder.routeTable = (dir.path() / "route").string();
  }
  // The part number appears in the answer. The device version "old" is the value the answer keeps
  // when the version file cannot be read.
  static config::AppConfig settings() {
    config::AppConfig s = testing::ApplianceSettings();
    s.PartNumber = "KV8-ONX-16";
    s.DeviceVersion = "old";
    return s;
  }

  testing::ScopedWorkDir dir;
  testing::ScopedConfig config;
  // A FakeHostInterfaces made later in a test stands in for this one while it lives. The mask
  // cases rely on this, and so do the failure cases.
  testing::FakeHostInterfaces interfaces;
  // Records every host command the code under test runs, and answers the ones a test arranges with
  // On.
  testing::FakeRunner host;
  testing::LogCapture log;
  std::vector<Sent> sent;
  // Declared after sent, which its callback appends to, so it is destroyed before that vector.
  detail::Responder responder;
};

// The answer layout traced here is 256 bytes. Bytes 2 and 3 hold reply command 3. The MAC is split
// over bytes 18 to 23. Byte 28 holds the addressing mode, then the IP at 44, the mask at 60 and
// the gateway at 76. Zero-padded text follows: the part number at 112, the version at 144 and the
// host name at 224.
TEST_F(ResponderTest, ADiscoveryCommandIsAnsweredWithTheAppliancesAddressingAndNames) {
  responder.handleDatagram(kTool, discoveryRequest());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to, kTool);
  const Bytes& a = sent[0].bytes;
  ASSERT_EQ(a.size(), 256u);
  EXPECT_EQ(a[2] << 8 | a[3], 3);
  EXPECT_EQ(a[6], 0x34);  // the identifier's bytes exchanged
  EXPECT_EQ(a[7], 0x12);
  // The MAC's first two bytes, 00 1B, sit in bytes 18 and 19. Its remaining four, 2C 3D 4E 5F,
  // follow at byte 20.
  EXPECT_EQ(a[18] << 8 | a[19], 0x001B);
  EXPECT_EQ(wordAt(a, 20), 0x2C3D4E5Fu);
  EXPECT_EQ(wordAt(a, 28), 5u);  // static addressing
  EXPECT_EQ(wordAt(a, 44), 0xC000020Au);
  EXPECT_EQ(wordAt(a, 60), 0xFFFFFF00u);
  EXPECT_EQ(wordAt(a, 76), 0xC0000201u);
  EXPECT_EQ(textAt(a, 112, 32), "KV8-ONX-16");
  EXPECT_EQ(textAt(a, 144, 32), "4.2.0\n");  // the version file's bytes exactly
  EXPECT_EQ(textAt(a, 224, 16), "kesto-1");
  // Answering also stores the version it read into the configuration.
  EXPECT_EQ(config::Config()->DeviceVersion, "4.2.0\n");
  EXPECT_THAT(host.Commands(), IsEmpty());  // every answer is read in-process
  EXPECT_THAT(log.Lines(), IsEmpty());
}

// With DHCP set, the addressing mode is 7 instead of 5. With the version file missing, the answer
// falls back to the configured device version.
TEST_F(ResponderTest, TheAnswerTellsDhcpAndKeepsTheLastVersionWhenTheFileIsGone) {
  responder.curIP.DHCP = true;
  responder.versionFile = (dir.path() / "missing").string();
  responder.handleDatagram(kTool, discoveryRequest());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(wordAt(sent[0].bytes, 28), 7u);
  EXPECT_EQ(textAt(sent[0].bytes, 144, 32), "old");
}

TEST_F(ResponderTest, AnAddressWithoutMaskGetsItsClassMaskAndAnIPv6AddressGivesZeros) {
  struct Case {
    network::InterfaceAddress address;
    std::uint32_t ip;
    std::uint32_t mask;
  };
  const Case cases[] = {
      {{{10, 1, 2, 3}, {}}, 0x0A010203, 0xFF000000},
      {{{172, 16, 0, 9}, {}}, 0xAC100009, 0xFFFF0000},
      {{{192, 0, 2, 10}, {}}, 0xC000020A, 0xFFFFFF00},
      {{Bytes(16, 0x20), Bytes(16, 0xFF)}, 0, 0},
  };
  for (const Case& c : cases) {
    // Each case replaces the host's interfaces with a single eth0 that has no MAC, so the answer's
    // hardware-address word is zero.
    testing::FakeHostInterfaces only({{"eth0", {}, {c.address}}});
    // Cleared so each case checks only its own answer.
    sent.clear();
    responder.handleDatagram(kTool, discoveryRequest());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(wordAt(sent[0].bytes, 44), c.ip);
    EXPECT_EQ(wordAt(sent[0].bytes, 60), c.mask);
    EXPECT_EQ(wordAt(sent[0].bytes, 20), 0u);  // no hardware address
  }
}

// Command 3 is the answer's own command, so an answer that comes back to the responder draws
// nothing. Commands 2 and 4 are not in this list because they select discovery and force-IP.
TEST_F(ResponderTest, OtherCommandsAreIgnoredWithoutALogLine) {
  for (std::uint8_t cmd : {0, 1, 3, 5, 0xFF}) {
    responder.handleDatagram(kTool, Bytes{0x42, 0x11, 0x00, cmd, 0x00, 0x00, 0x00, 0x01});
  }
  EXPECT_THAT(sent, IsEmpty());
  EXPECT_THAT(host.Commands(), IsEmpty());
  EXPECT_THAT(log.Lines(), IsEmpty());
}

// Twenty-five requests at one instant let the burst of kAnswersPerSecond through and drop five.
// Fifty milliseconds later, one of two is answered and the other dropped, six in all. The count is
// logged only by the first request after the minute that began at the first drop.
TEST_F(ResponderTest, AnswersAreBoundedAndTheDroppedRequestsReportedOnceTheMinuteIsOver) {
  // The responder's clock reads now by reference, so time moves only when the test moves it.
  auto now = AnswerLimit::Clock::time_point{} + std::chrono::hours(1);
  responder.clock = [&now] { return now; };
  for (int i = 0; i < 25; ++i) responder.handleDatagram(kTool, discoveryRequest());
  EXPECT_EQ(sent.size(), static_cast<std::size_t>(kAnswersPerSecond));
  EXPECT_THAT(log.Lines(), IsEmpty());  // the count waits for its minute
  ASSERT_EQ(responder.answers.ReportDue(), now + std::chrono::minutes(1));

  // Within the minute, the rate lets one more answer out every 50 ms.
  now += std::chrono::milliseconds(50);
  responder.handleDatagram(kTool, discoveryRequest());
  responder.handleDatagram(kTool, discoveryRequest());
  EXPECT_EQ(sent.size(), static_cast<std::size_t>(kAnswersPerSecond) + 1);
  EXPECT_THAT(log.Lines(), IsEmpty());

  // The next request after the minute brings the one line, and is answered.
  now += std::chrono::minutes(1);
  responder.handleDatagram(kTool, discoveryRequest());
  // Five drops in the burst and one at 50 ms make the six reported.
  EXPECT_THAT(log.Lines(), ElementsAre("Discovery: 6 requests dropped in the last minute: answers "
                                       "are limited to 20 a second"));
  EXPECT_EQ(sent.size(), static_cast<std::size_t>(kAnswersPerSecond) + 2);
  // Taking the report clears the due time until a new drop occurs.
  EXPECT_EQ(responder.answers.ReportDue(), std::nullopt);
}

// Forty ignored command-3 datagrams and forty seven-byte discovery datagrams, which are too short
// to be answered, use none of the bound. All twenty full requests that follow are answered, and no
// drop is recorded.
TEST_F(ResponderTest, OnlyDiscoveryAnswersCountAgainstTheBound) {
  auto now = AnswerLimit::Clock::time_point{} + std::chrono::hours(1);
  responder.clock = [&now] { return now; };
  for (int i = 0; i < 40; ++i) {
    responder.handleDatagram(kTool, Bytes{0x42, 0x11, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01});
    responder.handleDatagram(kTool, Bytes{0x42, 0x11, 0x00, 0x02, 0x00, 0x00, 0x12});  // short
  }
  for (int i = 0; i < kAnswersPerSecond; ++i) responder.handleDatagram(kTool, discoveryRequest());
  EXPECT_EQ(sent.size(), static_cast<std::size_t>(kAnswersPerSecond));
  EXPECT_EQ(responder.answers.ReportDue(), std::nullopt);
}

// At each step, requests are made at one instant and the test counts how many are admitted.
struct LimitStep {
  std::chrono::milliseconds at;  // from the start
  int requests;
  int admitted;
};

// The limit holds a burst of 20 and refills at one answer per 50 ms, never beyond the burst. At 0
// ms, 20 of 30 are admitted. At 49 ms, no full answer has been earned, so none. At 50 ms one is
// admitted. From 50 to 1000 ms, 19 are earned. After the 9 s pause the refill is capped at 20.
TEST(AnswerLimit, LetsABurstThenTheSteadyRateThroughAndAFullBurstAfterAPause) {
  AnswerLimit limit(20, std::chrono::minutes(1));
  const auto start = AnswerLimit::Clock::time_point{} + std::chrono::hours(1);
  const LimitStep steps[] = {
      {std::chrono::milliseconds(0), 30, 20},
      {std::chrono::milliseconds(49), 1, 0},
      {std::chrono::milliseconds(50), 2, 1},
      {std::chrono::milliseconds(1000), 30, 19},  // one answer every 50 ms in between
      {std::chrono::milliseconds(10000), 30, 20},
  };
  for (const LimitStep& step : steps) {
    int admitted = 0;
    // Every Admit call is made at the same instant, start + step.at.
    for (int i = 0; i < step.requests; ++i) admitted += limit.Admit(start + step.at) ? 1 : 0;
    EXPECT_EQ(admitted, step.admitted) << "at " << step.at.count() << " ms";
  }
  // The report falls due a minute after the first drop and counts every drop until then.
  EXPECT_EQ(limit.ReportDue(), start + std::chrono::minutes(1));
  // The report is not due yet at 59 s, so nothing is taken.
  EXPECT_EQ(limit.TakeReport(start + std::chrono::seconds(59)), std::nullopt);
  // Drops of 10, 1, 1, 11 and 10, all within the minute after the first one, add up to 33.
  EXPECT_EQ(limit.TakeReport(start + std::chrono::minutes(1)), 10u + 1u + 1u + 11u + 10u);
  EXPECT_EQ(limit.ReportDue(), std::nullopt);
  // No drop has happened since the report was taken, so no later report exists.
  EXPECT_EQ(limit.TakeReport(start + std::chrono::minutes(5)), std::nullopt);
}

// Each datagram too short for its command costs one log line and draws no answer. The line gives
// the datagram's length and the sender's address without its port.
TEST_F(ResponderTest, DatagramsTooShortForTheirCommandAreDroppedWithOneLine) {
  // Command 4, force-IP, in byte 3, but only 63 of the 64 bytes it requires.
  Bytes forceIP(63, 0x00);
  forceIP[3] = 0x04;  // force-IP needs 64
  const Bytes shortOnes[] = {
      {0x42},
      {0x42, 0x11, 0x00},
      {0x42, 0x11, 0x00, 0x02, 0x00, 0x00, 0x12},  // discovery needs 8
      forceIP,
  };
  for (const Bytes& b : shortOnes) responder.handleDatagram(kTool, b);
  EXPECT_THAT(sent, IsEmpty());
  EXPECT_THAT(host.Commands(), IsEmpty());
  ASSERT_EQ(log.Lines().size(), 4u);
  EXPECT_EQ(log.Lines()[3],
            "Discovery datagram of 63 bytes from 192.0.2.100 dropped: too short for its command");
}

// Each case names itself for the test name through PrintTo. It may replace the host's interfaces
// and the route table, and it gives the start of the log line expected.
struct FailureCase {
  const char* name;
  // The host's interfaces for the case; nothing keeps the fixture's.
  std::function<std::unique_ptr<testing::FakeHostInterfaces>()> interfaces;
  const char* routeTable;  // nullptr: no route table
  const char* line;
  friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }
};

class ResponderFailure : public ResponderTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ResponderFailure, IsLoggedAndNothingIsSent) {
  // Held for the whole test so the replacing interfaces stay in effect through handleDatagram.
  // With no factory, replaced is null and the fixture's interfaces remain.
  const auto replaced = GetParam().interfaces ? GetParam().interfaces() : nullptr;
  if (GetParam().routeTable != nullptr) {
    dir.Write("route", GetParam().routeTable);
  } else {
    // With the route file removed, reading the table fails, and the log line starts with the open
    // error.
    std::filesystem::remove(dir.path() / "route");
  }
  responder.handleDatagram(kTool, discoveryRequest());
  EXPECT_THAT(sent, IsEmpty());
  // StartsWith, because the end of the line, such as the open error's text, varies.
  EXPECT_THAT(log.Lines(), ::testing::Contains(::testing::StartsWith(GetParam().line)));
}

const char* const kGoodRoute = "eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, ResponderFailure,
    ::testing::Values(
        FailureCase{
            "InterfacesUnlisted",
            [] {
              // Listing the interfaces fails; the logged line carries this error text nested
              // inside its own.
              return std::make_unique<testing::FakeHostInterfaces>(base::Fail("getifaddrs: boom"));
            },
            kGoodRoute, "Error parsing message: Error getting network interface: getifaddrs: boom"},
        FailureCase{"InterfaceMissing",
                    [] {
                      // Only eth1 exists, so no interface by the name the responder looks for is
                      // found.
                      return std::make_unique<testing::FakeHostInterfaces>(
                          std::vector<network::HostInterface>{{"eth1", {}, {}}});
                    },
                    kGoodRoute, "Error parsing message: Current interface not found"},
        FailureCase{"NoAddresses",
                    [] {
                      // eth0 has a MAC but no addresses at all.
                      return std::make_unique<testing::FakeHostInterfaces>(
                          std::vector<network::HostInterface>{{"eth0", {1, 2, 3, 4, 5, 6}, {}}});
                    },
                    kGoodRoute,
                    "Error parsing message: Error getting addresses from network interface"},
        FailureCase{"RouteTableUnreadable", nullptr, nullptr, "Error parsing message: open "},
        FailureCase{"RouteLineTooShort", nullptr, "eth0\t0\n",
                    "Error parsing message: Error getting route"},
        // No line of the interface: an empty line has no gateway column either.
        FailureCase{"NoRouteOfTheInterface", nullptr, "eth1\t00000000\t010200C0\t0003\n",
                    "Error parsing message: Error getting route"}),
    testing::CaseName());

// As grep IFACE | head -n 1 | tr '\t' ' ' printed: the first line that mentions the interface
// anywhere, tabs made blanks.
TEST(RouteLineOf, IsTheFirstLineThatNamesTheInterface) {
  testing::ScopedWorkDir dir;
  dir.Write("route", std::string(kRouteHeader) +
                         "eth10\t00000000\t0A00000A\t0003\n"
                         "eth1\t00000000\t0B00000B\t0003\n"
                         "eth1\t000200C0\t00000000\t0001\n");
  const std::string table = (dir.path() / "route").string();
  // The match is a substring match: "eth10" contains "eth1", so eth10's line comes first. The
  // line's tabs become blanks and its line feed is dropped.
  EXPECT_EQ(*detail::routeLineOf(table, "eth1"), "eth10 00000000 0A00000A 0003");  // as grep
  // An interface named on no line gives an empty line, not an error. The gateway lookup then fails
  // on that line.
  EXPECT_EQ(*detail::routeLineOf(table, "eth2"), "");
  // An empty name is in every line, the header's first, as for grep ''.
  EXPECT_THAT(*detail::routeLineOf(table, ""), ::testing::StartsWith("Iface Destination Gateway "));
  // Only a table that cannot be read is an error.
  EXPECT_FALSE(detail::routeLineOf((dir.path() / "missing").string(), "eth1").ok());
}

// The third column's bytes, 01 01 A8 C0, are read in reverse order as C0.A8.01.01, giving
// 0xC0A80101, which is 192.168.1.1.
TEST(GatewayOfRouteLine, ReadsTheThirdColumnLowestByteFirst) {
  EXPECT_EQ(*detail::gatewayOfRouteLine("eth0 00000000 0101A8C0 0003"), 0xC0A80101u);
  EXPECT_EQ(*detail::gatewayOfRouteLine("eth0 00000000 00000000 0003"), 0u);
  // A column that is not hex reads as zero rather than failing.
  EXPECT_EQ(*detail::gatewayOfRouteLine("eth0 00000000 nothex 0003"), 0u);
  // Three columns are enough; nothing past the gateway column is needed.
  EXPECT_EQ(*detail::gatewayOfRouteLine("eth0 0 0101A8C0"), 0xC0A80101u);
  // Fewer than three columns is an error.
  EXPECT_FALSE(detail::gatewayOfRouteLine("eth0 00000000").ok());
  // Columns are split at single blanks: two blanks make an empty column.
  EXPECT_EQ(*detail::gatewayOfRouteLine("eth0  00000000 0101A8C0"), 0u);
}

// ---- Force-IP
// -------------------------------------------------------------------------------------

constexpr const char* kDocument = testing::kStaticEth0Document;

// A 64-byte force-IP datagram. The present address sits at byte 24 and the new one at 28, with the
// mask at 44 and the gateway at 60, the same offsets the answer uses for IP, mask and gateway.
// Byte 1 stays zero, unlike the discovery requests' 0x11, and such requests are still applied.
Bytes forceIP(network::IPv4 present, network::IPv4 next) {
  Bytes r(64, 0);
  r[0] = 0x42;
  r[3] = 0x04;
  r[11] = 0x99;  // another device's MAC: plays no part
  std::copy(present.begin(), present.end(), r.begin() + 24);
  std::copy(next.begin(), next.end(), r.begin() + 28);
  const network::IPv4 mask = {255, 255, 255, 0}, gateway = {192, 0, 2, 1};
  std::copy(mask.begin(), mask.end(), r.begin() + 44);
  std::copy(gateway.begin(), gateway.end(), r.begin() + 60);
  return r;
}

TEST_F(ResponderTest, ForceIPNamingThePresentAddressIsAppliedAndNeverAnswered) {
  testing::StdoutCapture out;
  testing::FakeNetplanHost netplan(host);
  netplan.SetDocument(kDocument);
  Bytes request = forceIP({192, 0, 2, 10}, {192, 0, 2, 20});
  request.resize(256, 0xEE);  // bytes past 64 are ignored
  responder.handleDatagram(kTool, request);
  EXPECT_THAT(netplan.Document().value_or(""), ::testing::HasSubstr("- 192.0.2.20/24\n"));
  EXPECT_THAT(sent, IsEmpty());
}

TEST_F(ResponderTest, ForceIPNamingAnotherAddressChangesNothing) {
  testing::FakeNetplanHost netplan(host);
  netplan.SetDocument(kDocument);
  responder.handleDatagram(kTool, forceIP({192, 0, 2, 11}, {192, 0, 2, 20}));
  responder.handleDatagram(kTool, forceIP({0, 0, 0, 0}, {192, 0, 2, 20}));
  EXPECT_EQ(netplan.Document(), kDocument);
  EXPECT_THAT(host.Commands(), IsEmpty());
  EXPECT_THAT(sent, IsEmpty());
}

// A force-IP onto an address that no host may have, or whose gateway is unusable, changes nothing
// and says so: the appliance must never claim the router's address or cut itself off.
TEST_F(ResponderTest, ForceIPOntoAnAddressNoHostMayHaveIsRefusedWithALogLine) {
  testing::StdoutCapture out;
  testing::FakeNetplanHost netplan(host);
  netplan.SetDocument(kDocument);
  const struct {
    network::IPv4 next;
    const char* reason;
  } cases[] = {
      {{192, 0, 2, 1}, "invalid gateway: 192.0.2.1 is the interface's own address"},
      {{192, 0, 2, 0}, "invalid address: 192.0.2.0 is the network address of 192.0.2.0/24"},
      {{192, 0, 2, 255}, "invalid address: 192.0.2.255 is the broadcast address of 192.0.2.0/24"},
      {{0, 0, 0, 0}, "Not in the same network"},
      {{127, 0, 0, 1}, "Not in the same network"},
      {{224, 0, 0, 1}, "Not in the same network"},
  };
  for (const auto& c : cases) {
    const std::string next = network::FormatIPv4(c.next);
    // Names the address in any failure from this case.
    SCOPED_TRACE(next);
    responder.handleDatagram(kTool, forceIP({192, 0, 2, 10}, c.next));
    EXPECT_TRUE(
        log.Contains("Force-IP to " + next +
                     ", mask 255.255.255.0, gateway 192.0.2.1, dhcp=false refused: " + c.reason));
  }
  EXPECT_EQ(netplan.Document(), kDocument);
  EXPECT_THAT(host.Commands(), IsEmpty());
  EXPECT_THAT(sent, IsEmpty());
}

// A document without an entry for the configured interface does not end the responder: it answers
// no discovery command until the entry exists, and a force-IP naming the live address creates it.
TEST_F(ResponderTest, WithoutAnEntryTheResponderGoesOnAndAForceIPCreatesIt) {
  testing::StdoutCapture out;
  testing::FakeNetplanHost netplan(host);
  testing::FakeKernelNetwork kernel({{"eth0", {"192.0.2.10", "255.255.255.0"}}});
  const std::string others =
      "network:\n  version: 2\n  renderer: networkd\n  ethernets:\n    eth1:\n"
      "      dhcp4: \"yes\"\n      addresses: []\n      nameservers:\n        addresses: []\n";
  netplan.SetDocument(others);
  // Cleared, so the address can only come from refreshAddressing.
  responder.curIP = {};

  responder.refreshAddressing();
  // Called twice to show the error line is not repeated.
  responder.refreshAddressing();
  EXPECT_EQ(responder.curIP.IP, "192.0.2.10");
  const auto lines = log.Lines();
  // Said once, not before every datagram.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Error listening UDP: can't get local IP"), 1);
  responder.handleDatagram(kTool, discoveryRequest());
  EXPECT_THAT(sent, IsEmpty());

  responder.handleDatagram(kTool, forceIP({192, 0, 2, 10}, {192, 0, 2, 20}));
  EXPECT_THAT(netplan.Document().value_or(""), ::testing::HasSubstr("    eth0:\n"));
  EXPECT_THAT(netplan.Document().value_or(""), ::testing::HasSubstr("    eth1:\n"));
  // The next discovery command finds the entry (read again, not as it was when its wait began).
  responder.handleDatagram(kTool, discoveryRequest());
  EXPECT_EQ(sent.size(), 1u);
  EXPECT_TRUE(log.Contains("Discovery answers again: the addressing is read"));
}

// ---- The log-server announcement and the shippers -----------------------------------------------

constexpr const char* kFilebeatKey =
    "sudo grep -n \"output.logstash\" /etc/filebeat/filebeat.yml | cut -d: -f1";
// Finds the line numbers of the output.logstash key in the journalbeat file.
constexpr const char* kJournalbeatKey =
    "sudo grep -n \"output.logstash\" /etc/journalbeat/journalbeat.yml | cut -d: -f1";
std::string filebeatHosts(int n) {
  return "sudo tail -n +" + std::to_string(n) +
         " /etc/filebeat/filebeat.yml | grep -in \"hosts:\" | head -n 1";
}
// Differs from filebeatHosts: here grep itself also runs under sudo, and the expected commands
// must match this text exactly.
std::string journalbeatHosts(int n) {
  return "sudo tail -n +" + std::to_string(n) +
         " /etc/journalbeat/journalbeat.yml | sudo grep -in \"hosts:\" | head -n 1";
}
// The sed command that replaces the whole numbered line with a single-entry hosts list naming
// target.
std::string filebeatEdit(int line, const std::string& target) {
  return "sudo sed -i '" + std::to_string(line) + "s/.*/  hosts: [\\\"" + target +
         "\\\"]/' /etc/filebeat/filebeat.yml";
}
std::string journalbeatEdit(int line, const std::string& target) {
  return "sudo sed -i '" + std::to_string(line) + "s/.*/  hosts: [\\\"" + target +
         "\\\"]/' /etc/journalbeat/journalbeat.yml";
}

// Both files as the appliance ships them: the key on line 27 (filebeat) and 20 (journalbeat), the
// hosts line two lines further.
void shippedFiles(testing::FakeRunner& host) {
  host.On(kFilebeatKey, testing::Output("27\n"));
  host.On(filebeatHosts(27), testing::Output("3:  hosts: [\"localhost:5044\"]\n"));
  host.On(kJournalbeatKey, testing::Output("20\n"));
  host.On(journalbeatHosts(20), testing::Output("3:  hosts: [\"localhost:5044\"]\n"));
}

// The string's bytes, without a terminating NUL.
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The sender's address and the announced port go into the configuration. Both shippers are then
// pointed at the port plus one: key lookup, hosts lookup, edit at 29 for filebeat and 22 for
// journalbeat, then a restart, filebeat first. Once one announcement has been heard, later ones
// change nothing in that run.
TEST_F(ResponderTest, AnAnnouncementPointsBothShippersAtTheSenderOnceARun) {
  shippedFiles(host);
  responder.handleDatagram({{192, 168, 1, 50}, 40000}, text("log-server 5044"));
  EXPECT_EQ(config::Config()->LogsHost, "192.168.1.50");
  EXPECT_EQ(config::Config()->LogsPort, 5044);
  EXPECT_THAT(
      host.Commands(),
      ElementsAre(kFilebeatKey, filebeatHosts(27), filebeatEdit(29, "192.168.1.50:5045"),
                  "sudo systemctl restart filebeat", kJournalbeatKey, journalbeatHosts(20),
                  journalbeatEdit(22, "192.168.1.50:5045"), "sudo systemctl restart journalbeat"));
  EXPECT_EQ(responder.shippers.filebeatIP(), "192.168.1.50:5045");
  EXPECT_EQ(responder.shippers.journalbeatIP(), "192.168.1.50:5045");

  // A second collector in the same run is not heard.
  const auto before = host.Commands().size();
  responder.handleDatagram({{192, 168, 1, 51}, 40000}, text("log-server 6000"));
  EXPECT_EQ(host.Commands().size(), before);
  EXPECT_EQ(config::Config()->LogsHost, "192.168.1.50");
  EXPECT_EQ(config::Config()->LogsPort, 5044);
  // An announcement draws no answer datagram.
  EXPECT_THAT(sent, IsEmpty());
}

// A logsPort of zero means the announcement is not heard. target is the host and port the edits
// are expected to write.
struct AnnouncementCase {
  const char* name;
  std::string datagram;
  std::int64_t logsPort;  // 0: not heard
  std::string target;
  bool refused = false;  // not heard, with a log line
  friend void PrintTo(const AnnouncementCase& c, std::ostream* os) { *os << c.name; }
};

class Announcement : public ResponderTest,
                     public ::testing::WithParamInterface<AnnouncementCase> {};

// The text is trimmed and split at single blanks. The first word must start with the key, and
// exactly two parts must remain, otherwise the announcement is silently ignored. A second part
// that is not a port from 1 to 65534 is refused with a line. A heard announcement sets the
// configuration and edits both files.
TEST_P(Announcement, IsParsed) {
  shippedFiles(host);
  responder.handleDatagram({{192, 168, 1, 50}, 40000}, text(GetParam().datagram));
  if (GetParam().logsPort == 0) {
    EXPECT_THAT(host.Commands(), IsEmpty());
    EXPECT_EQ(config::Config()->LogsHost, "");
    EXPECT_EQ(config::Config()->LogsPort, 0);
    if (GetParam().refused) {
      EXPECT_THAT(log.Lines(), ElementsAre("Log-server announcement from 192.168.1.50 refused: its "
                                           "port must be 1 to 65534"));
    } else {
      EXPECT_THAT(log.Lines(), IsEmpty());
    }
    return;
  }
  EXPECT_EQ(config::Config()->LogsHost, "192.168.1.50");
  EXPECT_EQ(config::Config()->LogsPort, GetParam().logsPort);
  EXPECT_THAT(host.Commands(), ::testing::Contains(filebeatEdit(29, GetParam().target)));
  EXPECT_THAT(host.Commands(), ::testing::Contains(journalbeatEdit(22, GetParam().target)));
  EXPECT_THAT(log.Lines(), ::testing::Not(::testing::Contains(::testing::HasSubstr("parsing"))));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Announcement,
    ::testing::Values(
        AnnouncementCase{"Port", "log-server 5044", 5044, "192.168.1.50:5045"},
        // What "echo log-server 5044 | nc -u" sends: white space around the text is trimmed.
        AnnouncementCase{"PortWithLineFeed", "log-server 5044\n", 5044, "192.168.1.50:5045"},
        AnnouncementCase{"PortWithCarriageReturnAndLineFeed", "log-server 5044\r\n", 5044,
                         "192.168.1.50:5045"},
        AnnouncementCase{"AnyWordStartingWithTheKey", "log-serverX 5044", 5044,
                         "192.168.1.50:5045"},
        AnnouncementCase{"HighestPort", "log-server 65534", 65534, "192.168.1.50:65535"},
        AnnouncementCase{"KeyAlone", "log-server", 0, ""},
        AnnouncementCase{"KeyAndLineFeed", "log-server\n", 0, ""},
        AnnouncementCase{"ThreeParts", "log-server 5044 x", 0, ""},
        AnnouncementCase{"TwoBlanks", "log-server  5044", 0, ""},
        // Only ports whose next one is a port too: the shippers get the port plus one.
        AnnouncementCase{"NotANumber", "log-server abc", 0, "", true},
        AnnouncementCase{"PortZero", "log-server 0", 0, "", true},
        AnnouncementCase{"NegativePort", "log-server -2", 0, "", true},
        AnnouncementCase{"LastPort", "log-server 65535", 0, "", true},
        AnnouncementCase{"PastTheLastPort", "log-server 70000", 0, "", true}),
    testing::CaseName());

// A refused announcement does not count as the one heard in this run.
TEST_F(ResponderTest, ARefusedAnnouncementLeavesTheNextOneHeard) {
  shippedFiles(host);
  responder.handleDatagram({{192, 168, 1, 50}, 40000}, text("log-server -2"));
  responder.handleDatagram({{192, 168, 1, 50}, 40000}, text("log-server 5044\n"));
  EXPECT_EQ(config::Config()->LogsPort, 5044);
  EXPECT_EQ(responder.shippers.filebeatIP(), "192.168.1.50:5045");
  EXPECT_EQ(responder.shippers.journalbeatIP(), "192.168.1.50:5045");
}

// Port 65535 is refused because the shippers would get 65536. Nothing runs, and one line is
// logged. After the port is changed to 5044 and the call made again, both shippers point at port
// 5045.
TEST_F(ResponderTest, AConfiguredLogServerPointsTheShippersAtTheStartWhenItsPortIsOne) {
  shippedFiles(host);
  config::AppConfig s = settings();
  s.LogsHost = "192.0.2.50";
  s.LogsPort = 65535;
  config.Set(s);
  responder.pointShippersAtConfiguredServer();
  EXPECT_THAT(host.Commands(), IsEmpty());
  EXPECT_THAT(log.Lines(),
              ElementsAre("Configured log server port 65535 refused: it must be 1 to 65534"));

  s.LogsPort = 5044;
  config.Set(s);
  responder.pointShippersAtConfiguredServer();
  EXPECT_EQ(responder.shippers.filebeatIP(), "192.0.2.50:5045");
  EXPECT_EQ(responder.shippers.journalbeatIP(), "192.0.2.50:5045");
}

// The whole string must be a decimal integer, with an optional sign. Zero stands for anything
// else: a trailing line feed, an empty string, hex, or a value too large. Negative values are
// returned as they are, and the range check refuses them afterwards.
TEST(AnnouncedPort, DecimalIntegersOnly) {
  EXPECT_EQ(detail::announcedPort("5044"), 5044);
  EXPECT_EQ(detail::announcedPort("+5044"), 5044);
  EXPECT_EQ(detail::announcedPort("-3"), -3);
  EXPECT_EQ(detail::announcedPort("5044\n"), 0);
  EXPECT_EQ(detail::announcedPort(""), 0);
  EXPECT_EQ(detail::announcedPort("0x10"), 0);
  EXPECT_EQ(detail::announcedPort("99999999999999999999"), 0);
}

// With a log server already configured, an announcement runs no command and leaves the configured
// host in place.
TEST_F(ResponderTest, AConfiguredLogServerIsNeverReplaced) {
  config::AppConfig s = settings();
  s.LogsHost = "192.0.2.50";
  s.LogsPort = 5044;
  config.Set(s);
  responder.handleDatagram({{192, 168, 1, 50}, 40000}, text("log-server 6000"));
  EXPECT_THAT(host.Commands(), IsEmpty());
  EXPECT_EQ(config::Config()->LogsHost, "192.0.2.50");
}

TEST_F(ResponderTest, MetricsCountCommandsAnswersForceIPAndTheLogCollector) {
  testing::StdoutCapture out;
  testing::FakeNetplanHost netplan(host);
  netplan.SetDocument(kDocument);
  shippedFiles(host);
  auto& m = base::metrics::Agent();
  // Reads a labelled counter, zero when the counter has no value yet. Each count is taken before
  // and after, so values left by earlier tests do not matter.
  const auto count = [](const base::metrics::Family& f, base::metrics::Labels labels = {}) {
    return f.Value(labels).value_or(0);
  };
  std::map<std::string, double> before;
  for (const char* c : {"discovery", "force_ip", "log_server", "other"}) {
    before[c] = count(m.discoveryRequests, {c});
  }
  for (const char* r : {"applied", "refused", "ignored"}) before[r] = count(m.forceIP, {r});
  const double answers = count(m.discoveryAnswers);

  // From here on, two datagrams carry command 2 (one full, one four bytes long) and two are
  // "other": command 9 and a single byte with no command. There are three force-IPs (applied,
  // ignored, refused) and one announcement. Only the full discovery request is answered.
  responder.handleDatagram(kTool, discoveryRequest());
  // Too short for its command: counted, not answered.
  responder.handleDatagram(kTool, Bytes{0x42, 0x11, 0x00, 0x02});
  responder.handleDatagram(kTool, Bytes{0x42, 0x11, 0x00, 0x09, 0, 0, 0, 1});
  responder.handleDatagram(kTool, Bytes{0x42});
  // One for this appliance, one for another, one this appliance refuses (a gateway outside the
  // new network).
  responder.handleDatagram(kTool, forceIP({192, 0, 2, 10}, {192, 0, 2, 20}));
  responder.curIP.IP = "192.0.2.20";
  responder.handleDatagram(kTool, forceIP({192, 0, 2, 11}, {192, 0, 2, 30}));
  responder.handleDatagram(kTool, forceIP({192, 0, 2, 20}, {10, 0, 0, 5}));
  responder.handleDatagram({{192, 168, 1, 50}, 40000}, text("log-server 5044"));

  EXPECT_EQ(count(m.discoveryRequests, {"discovery"}), before["discovery"] + 2);
  EXPECT_EQ(count(m.discoveryRequests, {"other"}), before["other"] + 2);
  EXPECT_EQ(count(m.discoveryRequests, {"force_ip"}), before["force_ip"] + 3);
  EXPECT_EQ(count(m.discoveryRequests, {"log_server"}), before["log_server"] + 1);
  EXPECT_EQ(count(m.discoveryAnswers), answers + 1);
  EXPECT_EQ(count(m.forceIP, {"applied"}), before["applied"] + 1);
  EXPECT_EQ(count(m.forceIP, {"ignored"}), before["ignored"] + 1);
  EXPECT_EQ(count(m.forceIP, {"refused"}), before["refused"] + 1);
  // The collector is labelled with the announced host and the shippers' port, 5045.
  EXPECT_EQ(m.logCollector.Value({"192.168.1.50", "5045"}), 1);
}

// arrange sets up the fake host's outputs. commands is the exact sequence expected to run, and
// remembered is filebeatIP afterwards, empty when nothing was written.
struct ShipperCase {
  const char* name;
  std::function<void(testing::FakeRunner&)> arrange;
  std::vector<std::string> commands;
  std::string remembered;
  friend void PrintTo(const ShipperCase& c, std::ostream* os) { *os << c.name; }
};

class FilebeatShipper : public ::testing::TestWithParam<ShipperCase> {};

// Any step that fails, is ambiguous or finds nothing ends the sequence and leaves nothing
// remembered. This covers a key on two lines, no key, a failing key command, no hosts line and a
// failing edit. A failing restart, though, still leaves the target remembered.
TEST_P(FilebeatShipper, RunsItsCommandsInOrder) {
  testing::FakeRunner host;
  testing::LogCapture log;
  GetParam().arrange(host);
  LogShippers shippers;
  // The port passed is already the shippers' port; no one is added here.
  shippers.checkFilebeatConfig("192.0.2.100", 5045);
  EXPECT_EQ(host.Commands(), GetParam().commands);
  EXPECT_EQ(shippers.filebeatIP(), GetParam().remembered);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FilebeatShipper,
    ::testing::Values(
        ShipperCase{"Rewritten",
                    [](auto& h) {
                      h.On(kFilebeatKey, testing::Output(" 12 \n"));
                      h.On(filebeatHosts(12),
                           testing::Output("5:  hosts: [\"10.0.0.9:5044\", \"10.0.0.8:5044\"]\n"));
                    },
                    {kFilebeatKey, filebeatHosts(12), filebeatEdit(16, "192.0.2.100:5045"),
                     "sudo systemctl restart filebeat"},
                    "192.0.2.100:5045"},
        ShipperCase{"KeyOnTwoLines",
                    [](auto& h) { h.On(kFilebeatKey, testing::Output("12\n40\n")); },
                    {kFilebeatKey},
                    ""},
        ShipperCase{
            "NoKey", [](auto& h) { h.On(kFilebeatKey, testing::Output("")); }, {kFilebeatKey}, ""},
        ShipperCase{"KeyCommandFails",
                    [](auto& h) { h.On(kFilebeatKey, testing::Exit(2)); },
                    {kFilebeatKey},
                    ""},
        // A target that does not read as an address and port is rewritten all the same: a host
        // name, or the port an earlier run wrote damaged.
        ShipperCase{"HostNameTarget",
                    [](auto& h) {
                      h.On(kFilebeatKey, testing::Output("12\n"));
                      h.On(filebeatHosts(12),
                           testing::Output("3:  hosts: [\"logs.example.com:5044\"]\n"));
                    },
                    {kFilebeatKey, filebeatHosts(12), filebeatEdit(14, "192.0.2.100:5045"),
                     "sudo systemctl restart filebeat"},
                    "192.0.2.100:5045"},
        ShipperCase{"DamagedPort",
                    [](auto& h) {
                      h.On(kFilebeatKey, testing::Output("12\n"));
                      h.On(filebeatHosts(12), testing::Output("3:  hosts: [\"192.0.2.100:-1\"]\n"));
                    },
                    {kFilebeatKey, filebeatHosts(12), filebeatEdit(14, "192.0.2.100:5045"),
                     "sudo systemctl restart filebeat"},
                    "192.0.2.100:5045"},
        ShipperCase{"NoHostsLine",
                    [](auto& h) { h.On(kFilebeatKey, testing::Output("12\n")); },
                    {kFilebeatKey, filebeatHosts(12)},
                    ""},
        ShipperCase{"EditFails",
                    [](auto& h) {
                      h.On(kFilebeatKey, testing::Output("12\n"));
                      h.On(filebeatHosts(12), testing::Output("1:  hosts: [\"localhost:5044\"]\n"));
                      h.On(filebeatEdit(12, "192.0.2.100:5045"), testing::Exit(1));
                    },
                    {kFilebeatKey, filebeatHosts(12), filebeatEdit(12, "192.0.2.100:5045")},
                    ""},
        ShipperCase{"RestartFailureIgnored",
                    [](auto& h) {
                      h.On(kFilebeatKey, testing::Output("12\n"));
                      h.On(filebeatHosts(12), testing::Output("1:  hosts: [\"localhost:5044\"]\n"));
                      // The restart's exit status is not checked; the target is still remembered.
                      h.On("sudo systemctl restart filebeat", testing::Exit(1));
                    },
                    {kFilebeatKey, filebeatHosts(12), filebeatEdit(12, "192.0.2.100:5045"),
                     "sudo systemctl restart filebeat"},
                    "192.0.2.100:5045"}),
    testing::CaseName());

// The first hosts read names localhost, so the file is rewritten and filebeat restarted: four
// commands. Every later read names the target that was just written.
TEST(LogShippers, ATargetWrittenByThisProcessIsNotWrittenAgain) {
  testing::FakeRunner host;
  host.On(kFilebeatKey, testing::Output("12\n"));
  // Answers the first hosts read with the first output and later reads with the second.
  host.OnSequence(filebeatHosts(12), {testing::Output("1:  hosts: [\"localhost:5044\"]\n"),
                                      testing::Output("1:  hosts: [\"192.0.2.100:5045\"]\n")});
  LogShippers shippers;
  shippers.checkFilebeatConfig("192.0.2.100", 5045);
  ASSERT_EQ(host.Count("sudo systemctl restart filebeat"), 1u);
  // The same target again: nothing runs.
  shippers.checkFilebeatConfig("192.0.2.100", 5045);
  EXPECT_EQ(host.Commands().size(), 4u);
  // Another target, while the file still names the one written: left as it is.
  shippers.checkFilebeatConfig("192.0.2.101", 5045);
  EXPECT_EQ(host.Count("sudo systemctl restart filebeat"), 1u);
  EXPECT_EQ(shippers.filebeatIP(), "192.0.2.100:5045");
}

// A host containing a quote, slash or semicolon, which could change the sed expression, is refused
// before any command runs. An empty host is refused the same way. Each refusal logs one line.
TEST(LogShippers, AHostThatCouldChangeTheEditIsRefusedBeforeAnythingRuns) {
  testing::FakeRunner host;
  testing::LogCapture log;
  LogShippers shippers;
  shippers.checkJournalBeatConfig("x/' /etc/passwd; '", 5045);
  shippers.checkJournalBeatConfig("", 5045);
  EXPECT_THAT(host.Commands(), IsEmpty());
  EXPECT_EQ(log.Lines().size(), 2u);
}

}  // namespace
}  // namespace trellick::discovery
