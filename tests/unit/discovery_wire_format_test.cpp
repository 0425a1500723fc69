// The discovery wire format: every offset and room of the 256-byte answer, texts cut to their
// rooms, the request identifier's exchanged bytes, the force-IP decoder, and the conversions
// between address texts and numbers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "discovery/wire_format.h"
#include "named_cases.h"

namespace trellick::discovery {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes slice(const AckBytes& a, std::size_t from, std::size_t to) {
  return Bytes(a.begin() + static_cast<std::ptrdiff_t>(from),
               a.begin() + static_cast<std::ptrdiff_t>(to));
}
Bytes textBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes zeros(std::size_t n) { return Bytes(n, 0); }

discoveryAckMessage filledAnswer() {
  discoveryAckMessage m = discoveryAckTemplate();
  m.ackID = 0xBEEF;
  m.hiMacAddress = 0x001B;
  m.lowMacAddress = 0x2C3D4E5F;
  m.ipConfigCurrent = 5;
  m.currentIP = 0xC000020A;
  m.currentSubnetMask = 0xFFFFFF00;
  m.defaultGateway = 0xC0000201;
  m.modelName = "KV8-ON";
  m.deviceVersion = "4.2.0";
  m.serialNumber = "kesto-1";
  return m;
}

TEST(DiscoveryAnswer, EveryFieldAtItsOffset) {
  const AckBytes a = filledAnswer().getBytes();
  ASSERT_EQ(a.size(), 256u);
  EXPECT_EQ(slice(a, 0, 16), (Bytes{0x00, 0x00, 0x00, 0x03, 0x00, 0xF8, 0xBE, 0xEF, 0x00, 0x01,
                                    0x00, 0x00, 0x80, 0x00, 0x00, 0x01}));
  EXPECT_EQ(slice(a, 16, 18), zeros(2));
  EXPECT_EQ(slice(a, 18, 24), (Bytes{0x00, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F}));
  EXPECT_EQ(slice(a, 24, 32), (Bytes{0, 0, 0, 7, 0, 0, 0, 5}));
  EXPECT_EQ(slice(a, 32, 44), zeros(12));
  EXPECT_EQ(slice(a, 44, 48), (Bytes{192, 0, 2, 10}));
  EXPECT_EQ(slice(a, 48, 60), zeros(12));
  EXPECT_EQ(slice(a, 60, 64), (Bytes{255, 255, 255, 0}));
  EXPECT_EQ(slice(a, 64, 76), zeros(12));
  EXPECT_EQ(slice(a, 76, 80), (Bytes{192, 0, 2, 1}));
  EXPECT_EQ(slice(a, 80, 90), textBytes("VELTARONIK"));
  EXPECT_EQ(slice(a, 90, 112), zeros(22));
  EXPECT_EQ(slice(a, 112, 118), textBytes("KV8-ON"));
  EXPECT_EQ(slice(a, 118, 144), zeros(26));
  EXPECT_EQ(slice(a, 144, 149), textBytes("4.2.0"));
  EXPECT_EQ(slice(a, 149, 224), zeros(75));  // the rest of the version, and the empty specific text
  EXPECT_EQ(slice(a, 224, 231), textBytes("kesto-1"));
  EXPECT_EQ(slice(a, 231, 256), zeros(25));
}

TEST(DiscoveryAnswer, TheTemplateHoldsTheConstantsAndEmptyTexts) {
  const discoveryAckMessage& t = discoveryAckTemplate();
  EXPECT_EQ(t.status, 0);
  EXPECT_EQ(t.ackType, 3);
  EXPECT_EQ(t.length, 248);
  EXPECT_EQ(t.specVersionMajor, 1);
  EXPECT_EQ(t.specVersionMinor, 0);
  EXPECT_EQ(t.deviceMode, 0x80000001u);
  EXPECT_EQ(t.ipConfigOptions, 7u);
  EXPECT_EQ(t.manufacturerName, "VELTARONIK");
  EXPECT_EQ(t.manufacturerSpecific, "");
  EXPECT_EQ(t.userDefinedName, "");
}

// A text longer than its room is cut; the fields after it keep their offsets.
struct RoomCase {
  const char* name;
  std::function<void(discoveryAckMessage&)> set;
  std::size_t offset;  // of the field
  std::size_t width;   // of the field, zero bytes included
  Bytes want;          // the whole field
  friend void PrintTo(const RoomCase& c, std::ostream* os) { *os << c.name; }
};

class DiscoveryAnswerRooms : public ::testing::TestWithParam<RoomCase> {};

TEST_P(DiscoveryAnswerRooms, TextsKeepToTheirRooms) {
  discoveryAckMessage m = filledAnswer();
  GetParam().set(m);
  const AckBytes a = m.getBytes();
  ASSERT_EQ(a.size(), 256u);
  EXPECT_EQ(slice(a, GetParam().offset, GetParam().offset + GetParam().width), GetParam().want);
  // The neighbours stay where they are.
  EXPECT_EQ(slice(a, 144, 149), textBytes(m.deviceVersion.substr(0, 5)));
  const std::string model = m.modelName.substr(0, 25);
  EXPECT_EQ(slice(a, 112, 112 + model.size()), textBytes(model));
}

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DiscoveryAnswerRooms,
    ::testing::Values(
        RoomCase{"EmptyModel", [](auto& m) { m.modelName.clear(); }, 112, 32, zeros(32)},
        RoomCase{"LongModelCutTo25",
                 [](auto& m) { m.modelName = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123"; }, 112, 32,
                 concat(textBytes("ABCDEFGHIJKLMNOPQRSTUVWXY"), zeros(7))},
        RoomCase{"LongHostNameCutTo16", [](auto& m) { m.serialNumber = "appliance-1234567890"; },
                 224, 32, concat(textBytes("appliance-123456"), zeros(16))},
        RoomCase{"SixteenByteHostNameHasNoZero",
                 [](auto& m) { m.serialNumber = "0123456789abcdef"; }, 224, 16,
                 textBytes("0123456789abcdef")},
        RoomCase{"LongManufacturerCutTo27",
                 [](auto& m) { m.manufacturerName = std::string(40, 'M'); }, 80, 32,
                 concat(textBytes(std::string(27, 'M')), zeros(5))},
        RoomCase{"LongVersionCutTo23", [](auto& m) { m.deviceVersion = std::string(30, '9'); }, 144,
                 32, concat(textBytes(std::string(23, '9')), zeros(9))},
        RoomCase{"LongSpecificCutTo24",
                 [](auto& m) { m.manufacturerSpecific = std::string(60, 's'); }, 176, 48,
                 concat(textBytes(std::string(24, 's')), zeros(24))},
        RoomCase{"LongUserNameCutTo16", [](auto& m) { m.userDefinedName = std::string(20, 'u'); },
                 240, 16, textBytes(std::string(16, 'u'))}),
    testing::CaseName());

TEST(DiscoveryAnswer, TheRequestIdentifierComesBackWithItsBytesExchanged) {
  const Bytes request = {0x42, 0x11, 0x00, 0x02, 0x00, 0x00, 0x12, 0x34};
  EXPECT_EQ(getUInt16(request, 2, false), kDiscoveryCmd);
  discoveryAckMessage m = discoveryAckTemplate();
  m.ackID = getUInt16(request, 6, true);
  const AckBytes a = m.getBytes();
  EXPECT_EQ(a[6], 0x34);
  EXPECT_EQ(a[7], 0x12);
}

TEST(GetUInt16, HighByteFirstOrReversedAndNothingPastTheEnd) {
  const Bytes m = {0x01, 0x02, 0x03};
  EXPECT_EQ(getUInt16(m, 0, false), 0x0102);
  EXPECT_EQ(getUInt16(m, 0, true), 0x0201);
  EXPECT_EQ(getUInt16(m, 1, false), 0x0203);
  EXPECT_EQ(getUInt16(m, 2, false), 0);
  EXPECT_EQ(getUInt16(Bytes{}, 0, true), 0);
}

struct IpCase {
  const char* name;
  std::string text;
  std::uint32_t want;
  friend void PrintTo(const IpCase& c, std::ostream* os) { *os << c.name; }
};
class IpToInt : public ::testing::TestWithParam<IpCase> {};
TEST_P(IpToInt, Converts) { EXPECT_EQ(ipToInt(GetParam().text), GetParam().want); }
INSTANTIATE_TEST_SUITE_P(
    Cases, IpToInt,
    ::testing::Values(IpCase{"Dotted", "10.1.2.3", 0x0A010203},
                      IpCase{"Broadcast", "255.255.255.255", 0xFFFFFFFF},
                      IpCase{"IPv6", "2001:db8::1", 0}, IpCase{"Empty", "", 0},
                      IpCase{"PartNotANumber", "10.x.2.3", 0x0A000203},
                      IpCase{"ThreeParts", "10.1.2", 0}, IpCase{"FiveParts", "10.1.2.3.4", 0},
                      IpCase{"PartOver255KeptTo32Bits", "300.1.2.3", 0x2C010203},
                      IpCase{"SignedPart", "10.-1.2.3", 0x0A000203},
                      IpCase{"EmptyPart", "10..2.3", 0x0A000203}),
    testing::CaseName());

struct MacCase {
  const char* name;
  std::string text;
  MacWords want;
  friend void PrintTo(const MacCase& c, std::ostream* os) { *os << c.name; }
};
class GetMac : public ::testing::TestWithParam<MacCase> {};
TEST_P(GetMac, SplitsIntoHighAndLow) { EXPECT_EQ(getMac(GetParam().text), GetParam().want); }
INSTANTIATE_TEST_SUITE_P(
    Cases, GetMac,
    ::testing::Values(MacCase{"LowerCase", "00:1b:2c:3d:4e:5f", {0x001B, 0x2C3D4E5F}},
                      MacCase{"UpperCase", "02:54:52:00:02:0A", {0x0254, 0x5200020A}},
                      MacCase{"Empty", "", {0, 0}}, MacCase{"FiveGroups", "00:1b:2c:3d:4e", {0, 0}},
                      MacCase{"EightGroups", "00:1b:2c:3d:4e:5f:60:71", {0, 0}},
                      MacCase{"GroupNotHex", "00:zz:2c:3d:4e:5f", {0x0000, 0x2C3D4E5F}},
                      MacCase{"GroupTooLong", "00:1b:2c:3d:4e:5ff", {0x001B, 0x2C3D4E00}}),
    testing::CaseName());

TEST(MaskToInt, FourBytesOnly) {
  EXPECT_EQ(maskToInt(Bytes{255, 255, 255, 0}), 0xFFFFFF00u);
  EXPECT_EQ(maskToInt(Bytes{255, 255, 0, 0}), 0xFFFF0000u);
  EXPECT_EQ(maskToInt(Bytes(16, 0xFF)), 0u);  // an IPv6 mask
  EXPECT_EQ(maskToInt(Bytes{}), 0u);
}

Bytes forceIPRequest() {
  Bytes r(64, 0);
  const Bytes head = {0x42, 0x01, 0x00, 0x04, 0x00, 0x38, 0xAB, 0xCD,
                      0x00, 0x00, 0x00, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F};
  std::copy(head.begin(), head.end(), r.begin());
  const auto put = [&r](std::size_t at, Bytes b) { std::copy(b.begin(), b.end(), r.begin() + at); };
  put(24, {0x0A, 0x00, 0x00, 0x05});
  put(28, {192, 0, 2, 20});
  put(44, {255, 255, 255, 128});
  put(60, {192, 0, 2, 1});
  return r;
}

TEST(GetIPMessage, DecodesEveryFieldFromItsOffset) {
  const ipMessage m = getIPMessage(forceIPRequest());
  EXPECT_EQ(m.gvcpFlag, 0x4201);
  EXPECT_EQ(m.cmd, kForceIPCmd);
  EXPECT_EQ(m.length, 0x38);
  EXPECT_EQ(m.reqID, 0xABCD);
  EXPECT_EQ(m.macHi, 0x001B);
  EXPECT_EQ(m.macLow, 0x2C3D4E5Fu);
  EXPECT_EQ(m.oldStaticIP, "10.0.0.5");
  EXPECT_EQ(m.staticIP, "192.0.2.20");
  EXPECT_EQ(m.staticSubnetMask, "255.255.255.128");
  EXPECT_EQ(m.staticGateway, "192.0.2.1");
  EXPECT_FALSE(m.dhcpEnabled);
}

TEST(GetIPMessage, AnyNonZeroDhcpWordMeansDhcp) {
  Bytes r = forceIPRequest();
  r[58] = 0x01;  // 00 00 01 00
  EXPECT_TRUE(getIPMessage(r).dhcpEnabled);
  r[58] = 0x00;
  r[56] = 0x80;
  EXPECT_TRUE(getIPMessage(r).dhcpEnabled);
}

TEST(GetIPMessage, ZeroBytesGiveTheZeroAddressAndBytesPast64AreIgnored) {
  Bytes r = forceIPRequest();
  std::fill(r.begin() + 24, r.begin() + 28, 0);
  r.resize(256, 0xFF);
  const ipMessage m = getIPMessage(r);
  EXPECT_EQ(m.oldStaticIP, "0.0.0.0");
  EXPECT_EQ(m.staticGateway, "192.0.2.1");
  // A shorter request is never read past its end: the missing bytes read as zero.
  EXPECT_EQ(getIPMessage(Bytes(r.begin(), r.begin() + 30)).staticIP, "192.0.0.0");
}

}  // namespace
}  // namespace trellick::discovery
