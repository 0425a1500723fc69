// The discovery answer as the GigE Vision tools read it: the responder's answer, written into a
// capture file as the broadcast the appliance sends, decoded by Wireshark's own GVCP dissector
// (tshark), field by field.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "base/command.h"
#include "config/config.h"
#include "discovery/discovery.h"
#include "fake_host_interfaces.h"
#include "fake_runner.h"
#include "scoped_config.h"
#include "scoped_work_dir.h"

namespace trellick::discovery {
namespace {

using ::testing::HasSubstr;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint16_t kToolPort = 50123;

void putLE32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void putLE16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void putBE16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}

// A classic pcap file with one Ethernet frame: the answer broadcast from 192.0.2.10 to the tool's
// port, from an ephemeral port.
Bytes captureOf(const Bytes& answer) {
  Bytes udp;
  putBE16(udp, 40001);
  putBE16(udp, kToolPort);
  putBE16(udp, static_cast<std::uint16_t>(8 + answer.size()));
  putBE16(udp, 0);  // no checksum
  udp.insert(udp.end(), answer.begin(), answer.end());

  Bytes ip = {0x45, 0x00};
  putBE16(ip, static_cast<std::uint16_t>(20 + udp.size()));
  for (std::uint8_t b : {0, 0, 0x40, 0, 64, 17, 0, 0, 192, 0, 2, 10, 255, 255, 255, 255}) {
    ip.push_back(b);
  }
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < 20; i += 2) sum += (ip[i] << 8) | ip[i + 1];
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  ip[10] = static_cast<std::uint8_t>(~sum >> 8);
  ip[11] = static_cast<std::uint8_t>(~sum);

  Bytes frame = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02,
                 0x54, 0x52, 0x00, 0x02, 0x0a, 0x08, 0x00};
  frame.insert(frame.end(), ip.begin(), ip.end());
  frame.insert(frame.end(), udp.begin(), udp.end());

  Bytes file;
  putLE32(file, 0xa1b2c3d4);
  putLE16(file, 2);
  putLE16(file, 4);
  putLE32(file, 0);
  putLE32(file, 0);
  putLE32(file, 65535);
  putLE32(file, 1);  // Ethernet
  putLE32(file, 1767225600);
  putLE32(file, 0);
  putLE32(file, static_cast<std::uint32_t>(frame.size()));
  putLE32(file, static_cast<std::uint32_t>(frame.size()));
  file.insert(file.end(), frame.begin(), frame.end());
  return file;
}

bool haveTshark() {
  return base::RunProgram({"sh", "-c", "command -v tshark"}).err == std::nullopt;
}

TEST(DiscoveryAnswerDissected, EveryFieldReadsAsTheGvcpDissectorDecodesIt) {
  if (!haveTshark()) {
    const char* ci = std::getenv("CI");
    if (ci != nullptr && std::string(ci) == "true")
      FAIL() << "tshark is missing (tools/install-deps)";
    GTEST_SKIP() << "tshark is not installed (tools/install-deps installs it)";
  }
  testing::ScopedWorkDir dir;
  Bytes answer;
  {
    config::AppConfig settings = testing::ApplianceSettings();
    settings.PartNumber = "KV8-ONX-16";
    testing::ScopedConfig config(settings);
    testing::FakeHostInterfaces interfaces({{"eth0",
                                             {0x02, 0x54, 0x52, 0x00, 0x02, 0x0a},
                                             {testing::IPv4Address({192, 0, 2, 10}, 24)}}});
    testing::FakeRunner host;
    dir.Write("route", "eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n");
    dir.Write("version", "4.2.0");
    detail::Responder responder([&answer](const UdpAddress&, std::span<const std::uint8_t> bytes) {
      answer.assign(bytes.begin(), bytes.end());
    });
    responder.versionFile = (dir.path() / "version").string();
    responder.routeTable = (dir.path() / "route").string();
    responder.HostName = "kesto-appliance1";
    responder.handleDatagram({{192, 0, 2, 100}, kToolPort},
                             Bytes{0x42, 0x11, 0x00, 0x02, 0x00, 0x00, 0x12, 0x34});
  }
  ASSERT_EQ(answer.size(), 256u);

  const Bytes file = captureOf(answer);
  const auto path = dir.path() / "answer.pcap";
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  const auto decoded = base::RunProgram({"tshark", "-n", "-r", path.string(), "-d",
                                         "udp.port==" + std::to_string(kToolPort) + ",gvcp", "-V"});
  ASSERT_EQ(decoded.err, std::nullopt) << decoded.output;
  const std::string& out = decoded.output;
  EXPECT_THAT(out, HasSubstr("Acknowledge: DISCOVERY_ACK (0x0003)"));
  EXPECT_THAT(out, HasSubstr("Status: GEV_STATUS_SUCCESS (0x0000)"));
  EXPECT_THAT(out, HasSubstr("Payload Length: 0x00f8 (248)"));
  EXPECT_THAT(out, HasSubstr("Request ID: 0x3412"));
  EXPECT_THAT(out, HasSubstr("= Version Major: 0x0001"));
  EXPECT_THAT(out, HasSubstr("= Version Minor: 0x0000"));
  EXPECT_THAT(out, HasSubstr("Device Mode: 0x80000001"));
  EXPECT_THAT(out, HasSubstr("Device MAC Address: 02:54:52:00:02:0a"));
  EXPECT_THAT(out, HasSubstr("Supported IP Configuration: 0x00000007"));
  EXPECT_THAT(out, HasSubstr("Current IP Configuration: 0x00000005"));
  EXPECT_THAT(out, HasSubstr("Current IP: 192.0.2.10\n"));
  EXPECT_THAT(out, HasSubstr("Subnet Mask: 255.255.255.0\n"));
  EXPECT_THAT(out, HasSubstr("Default Gateway: 192.0.2.1\n"));
  EXPECT_THAT(out, HasSubstr("Manufacturer Name: VELTARONIK\n"));
  EXPECT_THAT(out, HasSubstr("Model Name: KV8-ONX-16\n"));
  EXPECT_THAT(out, HasSubstr("Device Version: 4.2.0\n"));
  EXPECT_THAT(out, HasSubstr("Manufacturer Specific Info: \n"));
  EXPECT_THAT(out, HasSubstr("Serial Number: kesto-appliance1\n"));
  EXPECT_THAT(out, HasSubstr("User-defined Name: \n"));
  // Nothing is left over or flagged as malformed.
  EXPECT_THAT(out, ::testing::Not(HasSubstr("Malformed")));
}

}  // namespace
}  // namespace trellick::discovery
