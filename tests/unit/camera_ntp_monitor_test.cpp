// What a camera pass works out before it contacts any camera: the camera list, the appliance's
// address and zone, the fallback zone and chrony, with the host behind the fake runner. Passes
// against cameras are in the component tests.
#include "cameras/camera_ntp_monitor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "captured_lines.h"
#include "fake_runner.h"
#include "named_cases.h"
#include "scoped_work_dir.h"

namespace trellick::cameras {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kOffset = "date +%z | tr -d '\\r\\n'";
constexpr const char* kDefaultInterface = "sudo scripts/get-network-interface.sh";

// ---- The fallback zone ----

struct OffsetCase {
  const char* name;
  testing::Outcome date;
  std::string want;  // the zone, or the error's text
  bool ok;
  friend void PrintTo(const OffsetCase& c, std::ostream* os) { *os << c.name; }
};

class GetCameraGMTTimezoneTest : public ::testing::TestWithParam<OffsetCase> {};

TEST_P(GetCameraGMTTimezoneTest, NamesTheFixedOffsetZone) {
  testing::FakeRunner host;
  testing::LogCapture log;
  host.On(kOffset, GetParam().date);
  auto zone = getCameraGMTTimezone();
  if (GetParam().ok) {
    ASSERT_TRUE(zone.ok()) << zone.error().text;
    EXPECT_EQ(*zone, GetParam().want);
  } else {
    ASSERT_FALSE(zone.ok()) << *zone;
    EXPECT_EQ(zone.error().text, GetParam().want);
  }
  EXPECT_THAT(host.Commands(), ElementsAre(kOffset));
  // A failed query is not logged by the runner that runs it.
  if (GetParam().date.exitStatus == 0) {
    EXPECT_THAT(log.Lines(), IsEmpty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Offsets, GetCameraGMTTimezoneTest,
    ::testing::Values(OffsetCase{"East", testing::Output("+0300"), "Etc/GMT-3", true},
                      OffsetCase{"West", testing::Output("-0500"), "Etc/GMT+5", true},
                      OffsetCase{"Zero", testing::Output("+0000"), "Etc/GMT0", true},
                      OffsetCase{"NegativeZero", testing::Output("-0000"), "Etc/GMT0", true},
                      OffsetCase{"FarEast", testing::Output("+1400"), "Etc/GMT-14", true},
                      OffsetCase{"SurroundingSpace", testing::Output(" -1000 "), "Etc/GMT+10",
                                 true},
                      OffsetCase{"HalfHour", testing::Output("+0530"),
                                 "timezone offset must be whole hour, got +0530", false},
                      OffsetCase{"NoSign", testing::Output("0300"),
                                 "unexpected timezone offset format: \"0300\"", false},
                      OffsetCase{"TooLong", testing::Output("+03000"),
                                 "unexpected timezone offset format: \"+03000\"", false},
                      OffsetCase{"ControlCharacter", testing::Output("\x01+030"),
                                 "unexpected timezone offset format: \"\\x01+030\"", false},
                      OffsetCase{"HourNotANumber", testing::Output("+x300"),
                                 "invalid timezone hour: parsing \"x3\": invalid syntax", false},
                      OffsetCase{"SignedHour", testing::Output("+-300"),
                                 "invalid timezone hour: parsing \"-3\": invalid syntax", false},
                      OffsetCase{"MinutesNotANumber", testing::Output("+03:0"),
                                 "invalid timezone minutes: parsing \":0\": invalid syntax", false},
                      OffsetCase{"NoOutput", testing::Output(""),
                                 "failed to get timezone offset from system", false},
                      OffsetCase{"CommandFails", testing::Exit(1, "+0300"),
                                 "failed to get timezone offset from system", false}),
    testing::CaseName());

// ---- The appliance's address ----

InterfaceAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d,
                    bool hasPrefix = true) {
  return InterfaceAddress{{a, b, c, d}, hasPrefix};
}
InterfaceAddress v6(std::vector<std::uint8_t> bytes) {
  return InterfaceAddress{std::move(bytes), true};
}
const std::vector<std::uint8_t> kMapped = {0, 0, 0,    0,    0,   0,  0,   0,
                                           0, 0, 0xff, 0xff, 198, 51, 100, 9};
const std::vector<std::uint8_t> kLinkLocal = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

struct AddressCase {
  const char* name;
  std::vector<InterfaceAddress> addresses;
  std::string want;
  bool ok;
  friend void PrintTo(const AddressCase& c, std::ostream* os) { *os << c.name; }
};

class GetHostIPTest : public ::testing::TestWithParam<AddressCase> {};

TEST_P(GetHostIPTest, TakesTheFirstIPv4ThatIsNotLoopback) {
  testing::FakeRunner host;
  testing::StdoutCapture out;
  host.On(kDefaultInterface, testing::Output(" eth0\n"));
  std::vector<std::string> asked;
  auto ip = getHostIPFromDefaultInterface([&](const std::string& name) {
    asked.push_back(name);
    return base::Result<std::vector<InterfaceAddress>>(GetParam().addresses);
  });
  EXPECT_THAT(asked, ElementsAre("eth0"));
  if (GetParam().ok) {
    ASSERT_TRUE(ip.ok()) << ip.error().text;
    EXPECT_EQ(*ip, GetParam().want);
  } else {
    ASSERT_FALSE(ip.ok()) << *ip;
    EXPECT_EQ(ip.error().text, GetParam().want);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Interfaces, GetHostIPTest,
    ::testing::Values(
        AddressCase{"First", {v4(192, 0, 2, 10), v4(192, 0, 2, 11)}, "192.0.2.10", true},
        AddressCase{"SkipsLoopbackAndIPv6",
                    {v4(127, 0, 0, 1), v4(127, 9, 9, 9), v6(kLinkLocal), v4(203, 0, 113, 5)},
                    "203.0.113.5",
                    true},
        AddressCase{"SkipsAddressWithoutPrefix",
                    {v4(192, 0, 2, 10, false), v4(192, 0, 2, 11)},
                    "192.0.2.11",
                    true},
        AddressCase{"MappedIPv4", {v6(kLinkLocal), v6(kMapped)}, "198.51.100.9", true},
        AddressCase{"OnlyLoopback", {v4(127, 0, 0, 1)}, "no IPv4 found on interface eth0", false},
        AddressCase{"None", {}, "no IPv4 found on interface eth0", false}),
    testing::CaseName());

TEST(GetHostIP, FailuresOfTheInterfaceStepsAreGivenUnchanged) {
  testing::FakeRunner host;
  testing::StdoutCapture out;
  const InterfaceAddressLister unused = [](const std::string&) {
    ADD_FAILURE() << "no interface to list";
    return base::Result<std::vector<InterfaceAddress>>(std::vector<InterfaceAddress>{});
  };

  host.On(kDefaultInterface, testing::Output(" \n"));
  auto ip = getHostIPFromDefaultInterface(unused);
  ASSERT_FALSE(ip.ok());
  EXPECT_EQ(ip.error().text, "empty default interface");

  host.On(kDefaultInterface, testing::Exit(2));
  ip = getHostIPFromDefaultInterface(unused);
  ASSERT_FALSE(ip.ok());
  EXPECT_EQ(ip.error(), testing::ExitFailure(2));

  host.On(kDefaultInterface, testing::Output("eth0\n"));
  ip = getHostIPFromDefaultInterface(
      [](const std::string&) -> base::Result<std::vector<InterfaceAddress>> {
        return base::Fail("interface gone");
      });
  ASSERT_FALSE(ip.ok());
  EXPECT_EQ(ip.error().text, "interface gone");
}

// ---- Files ----

TEST(ReadCameraList, ReadsNameAndURIOfEveryCameraInFileOrder) {
  testing::ScopedWorkDir dir;
  dir.Write("pipeline.json",
            R"({"version": 3, "CAMS": [{"Name": "Entrance", "URI": "192.0.2.64", "fps": 25},
                {"name": "Bay", "uri": "http://192.0.2.65/", "stream": {"x": 1}}, {}]})");
  auto cams = readCameraList("pipeline.json");
  ASSERT_TRUE(cams.ok()) << cams.error().text;
  ASSERT_EQ(cams->size(), 3u);
  EXPECT_EQ((*cams)[0].Name, "Entrance");
  EXPECT_EQ((*cams)[0].URI, "192.0.2.64");
  EXPECT_EQ((*cams)[1].Name, "Bay");
  EXPECT_EQ((*cams)[1].URI, "http://192.0.2.65/");
  EXPECT_EQ((*cams)[2].URI, "");
}

struct ListCase {
  const char* name;
  std::string content;  // of the file; none when empty
  std::string error;    // the error's text, empty when the list is empty
  friend void PrintTo(const ListCase& c, std::ostream* os) { *os << c.name; }
};

class ReadCameraListTest : public ::testing::TestWithParam<ListCase> {};

TEST_P(ReadCameraListTest, GivesNoCamerasOrTheError) {
  testing::ScopedWorkDir dir;
  if (!GetParam().content.empty()) dir.Write("pipeline.json", GetParam().content);
  auto cams = readCameraList("pipeline.json");
  if (GetParam().error.empty()) {
    ASSERT_TRUE(cams.ok()) << cams.error().text;
    EXPECT_THAT(*cams, IsEmpty());
  } else {
    ASSERT_FALSE(cams.ok());
    EXPECT_THAT(cams.error().text, ::testing::HasSubstr(GetParam().error));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, ReadCameraListTest,
    ::testing::Values(ListCase{"NoCamsKey", R"({"recording": {}})", ""},
                      ListCase{"NullCams", R"({"cams": null})", ""},
                      ListCase{"EmptyCams", R"({"cams": []})", ""},
                      ListCase{"Missing", "", "open pipeline.json: no such file or directory"},
                      ListCase{"NotJSON", "{\"cams\": [", "parse error"},
                      ListCase{"URIOfWrongType", R"({"cams": [{"name": "a", "uri": 64}]})", "uri"},
                      ListCase{"NameOfWrongType", R"({"cams": [{"name": 1, "uri": "a"}]})", "name"},
                      ListCase{"CamsOfWrongType", R"({"cams": {"name": "a"}})", "cams"}),
    testing::CaseName());

TEST(GetHostTimezoneName, TrimmedContentOfTheZoneFile) {
  testing::ScopedWorkDir dir;
  dir.Write("timezone", "  Europe/Berlin\n");
  auto zone = getHostTimezoneName("timezone");
  ASSERT_TRUE(zone.ok()) << zone.error().text;
  EXPECT_EQ(*zone, "Europe/Berlin");

  dir.Write("timezone", " \n\t");
  zone = getHostTimezoneName("timezone");
  ASSERT_FALSE(zone.ok());
  EXPECT_EQ(zone.error().text, "empty timezone");

  zone = getHostTimezoneName("missing");
  ASSERT_FALSE(zone.ok());
  EXPECT_EQ(zone.error().text, "open missing: no such file or directory");
}

// ---- chrony ----

TEST(EnsureChronyServiceRunning, ActiveChronyIsLeftAloneSilently) {
  testing::FakeRunner host;
  testing::LogCapture log;
  host.On("systemctl is-active chrony", testing::Output("active\n"));
  ensureChronyServiceRunning();
  EXPECT_THAT(host.Commands(), ElementsAre("systemctl is-active chrony"));
  EXPECT_THAT(log.Lines(), IsEmpty());
}

TEST(EnsureChronyServiceRunning, StoppedChronyIsEnabledAndStarted) {
  constexpr const char* kStart = "sudo systemctl enable chrony && sudo systemctl start chrony";
  testing::FakeRunner host;
  testing::LogCapture log;
  host.On("systemctl is-active chrony", testing::Exit(3, "inactive\n"));
  ensureChronyServiceRunning();
  EXPECT_THAT(host.Commands(), ElementsAre("systemctl is-active chrony", kStart));
  EXPECT_THAT(log.Lines(),
              ElementsAre("Error: exit status 3", std::string("Executing command: ") + kStart,
                          "Camera NTP: chrony service was started"));

  host.On(kStart, testing::Exit(1));
  testing::LogCapture second;
  ensureChronyServiceRunning();
  EXPECT_THAT(second.Lines(),
              ElementsAre("Error: exit status 3", std::string("Executing command: ") + kStart,
                          "Error: exit status 1",
                          "Camera NTP: failed to start chrony service: exit status 1"));
}

TEST(EnsureChronyServiceRunning, AnActiveStatusMustBeExactlyActive) {
  testing::FakeRunner host;
  testing::LogCapture log;
  host.On("systemctl is-active chrony", testing::Output("activating\n"));
  ensureChronyServiceRunning();
  EXPECT_EQ(host.Count("sudo systemctl enable chrony && sudo systemctl start chrony"), 1u);
}

TEST(ResolveCameraTimezone, HostZoneOnlyWhenOfferedExactly) {
  const std::set<std::string> offered = {"Europe/Berlin", "Etc/GMT-1"};
  EXPECT_EQ(resolveCameraTimezone("Europe/Berlin", "Etc/GMT-1", offered), "Europe/Berlin");
  EXPECT_EQ(resolveCameraTimezone("europe/berlin", "Etc/GMT-1", offered), "Etc/GMT-1");
  EXPECT_EQ(resolveCameraTimezone("Asia/Tokyo", "Etc/GMT-9", offered), "Etc/GMT-9");
  EXPECT_EQ(resolveCameraTimezone("Asia/Tokyo", "Etc/GMT-9", {}), "Etc/GMT-9");
}

}  // namespace
}  // namespace trellick::cameras
