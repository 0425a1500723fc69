#include "host/board.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stop_token>

#include "captured_lines.h"
#include "fake_runner.h"
#include "named_cases.h"

namespace trellick::host {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const std::string kChipId = "cat /sys/module/tegra_fuse/parameters/tegra_chip_id | tr -d '\r\n'";
const std::string kModel = "cat /proc/device-tree/model | tr -d '\r\n'";

struct DeviceCase {
  const char* name;
  testing::Outcome chip;
  std::optional<testing::Outcome> model;  // absent: the model must not be read
  std::optional<std::string> type;        // absent: error 701
  std::optional<base::Failure> cause;
  std::vector<std::string> printed;
  friend void PrintTo(const DeviceCase& c, std::ostream* os) { *os << c.name; }
};

class GetDeviceTypeTest : public ::testing::TestWithParam<DeviceCase> {};

TEST_P(GetDeviceTypeTest, TellsTheModuleFamilyApart) {
  const DeviceCase& c = GetParam();
  testing::FakeRunner host;
  testing::StdoutCapture out;
  host.On(kChipId, c.chip);
  if (c.model) host.On(kModel, *c.model);

  const auto type = GetDeviceType();

  if (c.type) {
    ASSERT_TRUE(type.ok()) << type.error().Code;
    EXPECT_EQ(*type, *c.type);
  } else {
    ASSERT_FALSE(type.ok()) << *type;
    EXPECT_EQ(type.error().Code, base::StatusExecutingCommandError);
    EXPECT_EQ(type.error().Err, c.cause);
  }
  if (c.model) {
    EXPECT_THAT(host.Commands(), ElementsAre(kChipId, kModel));
  } else {
    EXPECT_THAT(host.Commands(), ElementsAre(kChipId));
  }
  EXPECT_EQ(out.Lines(), c.printed);
}

INSTANTIATE_TEST_SUITE_P(
    Boards, GetDeviceTypeTest,
    ::testing::Values(
        DeviceCase{"Tegra210ChipId", testing::Output("33"), std::nullopt, "33", std::nullopt, {}},
        DeviceCase{"ChipIdWinsOverAnOrinModel",
                   testing::Output("25"),
                   std::nullopt,
                   "25",
                   std::nullopt,
                   {}},
        // The device tree ends its strings with a NUL byte.
        DeviceCase{"OrinFromTheModel",
                   testing::Output(""),
                   testing::Output(std::string("NVIDIA Jetson AGX Orin Developer Kit\0", 37)),
                   "orin",
                   std::nullopt,
                   {"result:NVIDIA Jetson AGX Orin Developer Kit"}},
        DeviceCase{"FailedChipQueryFallsBackToTheModel",
                   testing::Exit(1),
                   testing::Output("NVIDIA Jetson Orin NX Engineering Reference Developer Kit"),
                   "orin",
                   std::nullopt,
                   {"result:NVIDIA Jetson Orin NX Engineering Reference Developer Kit"}},
        DeviceCase{"ModelWithoutOrinIsAnErrorWithoutCause",
                   testing::Output(""),
                   testing::Output("NVIDIA Jetson Nano Developer Kit"),
                   std::nullopt,
                   std::nullopt,
                   {"result:NVIDIA Jetson Nano Developer Kit"}},
        DeviceCase{"OrinIsCaseSensitive",
                   testing::Output(""),
                   testing::Output("NVIDIA Jetson AGX ORIN"),
                   std::nullopt,
                   std::nullopt,
                   {"result:NVIDIA Jetson AGX ORIN"}},
        DeviceCase{"FailedModelQueryIsTheCause",
                   testing::Output(""),
                   testing::Exit(2),
                   std::nullopt,
                   testing::ExitFailure(2),
                   {}}),
    testing::CaseName());

const std::string kFanQuery = "sudo nvfancontrol -q";
const std::string kFanStop = "sudo systemctl stop nvfancontrol";
const std::string kFanProfile =
    "sed -i 's/FAN_DEFAULT_PROFILE.*/FAN_DEFAULT_PROFILE cool/g' /etc/nvfancontrol.conf";
const std::string kFanStatus = "sudo rm /var/lib/nvfancontrol/status";
const std::string kFanStart = "sudo systemctl start nvfancontrol";

TEST(SetOrinFan, CoolProfileAlreadyInForceChangesNothing) {
  testing::FakeRunner host;
  testing::StdoutCapture out;
  host.On(kFanQuery, testing::Output("FAN_1:FAN_PROFILE:cool\nFAN_1:FAN_GOVERNOR:pid\n"));
  SetOrinFan();
  EXPECT_THAT(host.Commands(), ElementsAre(kFanQuery));
  EXPECT_THAT(out.Lines(), IsEmpty());
}

TEST(SetOrinFan, OtherProfileIsReplacedStepByStepWhateverEachGives) {
  testing::FakeRunner host;
  testing::StdoutCapture out;
  host.On(kFanQuery, testing::Output("FAN_1:FAN_PROFILE:quiet\n"));
  host.On(kFanStop, testing::Exit(1));
  host.On(kFanStatus, testing::Exit(1));
  SetOrinFan();
  EXPECT_THAT(host.Commands(),
              ElementsAre(kFanQuery, kFanStop, kFanProfile, kFanStatus, kFanStart));
  EXPECT_THAT(out.Lines(), ElementsAre("sudo systemctl stop nvfancontrol failed",
                                       "sudo rm /var/lib/nvfancontrol/status failed"));
}

TEST(SetOrinFan, EveryStepHasItsFailureLine) {
  testing::FakeRunner host;
  testing::StdoutCapture out;
  host.On(kFanQuery, testing::Output(""));
  host.When([](const testing::Call& c) { return c.command != kFanQuery; }, testing::Exit(1));
  SetOrinFan();
  EXPECT_THAT(out.Lines(), ElementsAre(kFanStop + " failed", kFanProfile + " failed",
                                       kFanStatus + " failed", kFanStart + " failed"));
}

TEST(SetOrinFan, FailedQueryStops) {
  testing::FakeRunner host;
  testing::StdoutCapture out;
  host.On(kFanQuery, testing::Exit(1));
  SetOrinFan();
  EXPECT_THAT(host.Commands(), ElementsAre(kFanQuery));
  EXPECT_THAT(out.Lines(), ElementsAre("sudo nvfancontrol -q failed"));
}

TEST(ConfigureOrin, SetsTheFanAndTheSystemClockThenHandsOverTheClockTask) {
  testing::FakeRunner host;
  testing::StdoutCapture out;
  host.On(kFanQuery, testing::Output("FAN_1:FAN_PROFILE:cool\n"));
  host.On("sudo hwclock --hctosys", testing::Exit(1));

  std::jthread clock = ConfigureOrin();

  EXPECT_TRUE(clock.joinable());
  EXPECT_THAT(host.Commands(), ElementsAre(kFanQuery, "sudo hwclock --hctosys"));
  EXPECT_THAT(out.Lines(), ElementsAre("sudo hwclock --hctosys failed"));
  clock.request_stop();
  clock.join();
  EXPECT_EQ(host.Count("sudo hwclock --systohc"), 0u) << "the first copy comes a period later";
}

TEST(RunOrinClock, CopiesTheSystemClockEveryPeriodUntilStopped) {
  testing::FakeRunner host;
  testing::StdoutCapture out;
  std::stop_source stop;
  int ticks = 0;
  host.Handle([&](const testing::Call& call) -> std::optional<testing::Outcome> {
    if (call.command == "sudo hwclock --systohc" && ++ticks == 3) stop.request_stop();
    return testing::Exit(1);
  });

  RunOrinClock(stop.get_token(), 1ms);

  EXPECT_EQ(ticks, 3);
  EXPECT_THAT(host.Commands(), ElementsAre("sudo hwclock --systohc", "sudo hwclock --systohc",
                                           "sudo hwclock --systohc"));
  EXPECT_EQ(out.Lines(), std::vector<std::string>(3, "sudo hwclock --systohc failed"));
}

}  // namespace
}  // namespace trellick::host
