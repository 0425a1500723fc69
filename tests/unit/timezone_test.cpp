#include "time/timezone.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/command.h"
#include "captured_lines.h"
#include "fake_runner.h"
#include "named_cases.h"

namespace trellick::time {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kListZones = "timedatectl list-timezones | tr '\\n' ' '";

TEST(ListTimeZones, OneShellGivesEveryOffsetMatchedBackByPosition) {
  testing::FakeRunner host;
  testing::LogCapture log;
  host.On(kListZones, testing::Output("Europe/Berlin Asia/Kolkata America/Sao_Paulo Etc/UTC "));
  const std::string offsets =
      "/bin/bash -c 'TZ=\"Europe/Berlin\" date \"+%z\" && TZ=\"Asia/Kolkata\" date \"+%z\" && "
      "TZ=\"America/Sao_Paulo\" date \"+%z\" && TZ=\"Etc/UTC\" date \"+%z\"' | tr '\\n' ','";
  host.On(offsets, testing::Output("+0100,+0530,-0300,+0000,"));

  auto zones = ListTimeZones();
  ASSERT_TRUE(zones.ok()) << zones.error().text;
  // Zones under Etc/ keep their full name in the list.
  EXPECT_THAT(*zones, ElementsAre("Europe/Berlin (GMT+01:00)", "Asia/Kolkata (GMT+05:30)",
                                  "America/Sao_Paulo (GMT-03:00)", "Etc/UTC (GMT+00:00)"));
  EXPECT_THAT(host.Commands(), ElementsAre(kListZones, offsets));
  EXPECT_THAT(log.Lines(), IsEmpty());  // read-only queries are not logged
}

TEST(ListTimeZones, ShortPiecesAreSkippedButStillCountForThePosition) {
  testing::FakeRunner host;
  host.On(kListZones, testing::Output("A/One  B/Two C/Three D/Four "));
  host.When([](const testing::Call& c) { return c.command.starts_with("/bin/bash -c 'TZ="); },
            testing::Output("+0100,,+0530,oops,-0300,-0400,+0500"));

  auto zones = ListTimeZones();
  ASSERT_TRUE(zones.ok());
  // Piece 1 is empty and piece 3 too short: B/Two and D/Four get no label. Piece 4 lies past the
  // last zone and ends the walk.
  EXPECT_THAT(*zones, ElementsAre("A/One (GMT+01:00)", "C/Three (GMT+05:30)"));
}

TEST(ListTimeZones, NamesOutsideTheZoneAlphabetAreLeftOutOfTheShellLine) {
  testing::FakeRunner host;
  testing::LogCapture log;
  host.On(kListZones, testing::Output("Europe/Berlin $(reboot) Bad\"Quote It's UTC -n "));
  const std::string offsets =
      "/bin/bash -c 'TZ=\"Europe/Berlin\" date \"+%z\" && TZ=\"UTC\" date \"+%z\"' | tr '\\n' ','";
  host.On(offsets, testing::Output("+0100,+0000,"));

  auto zones = ListTimeZones();
  ASSERT_TRUE(zones.ok()) << zones.error().text;
  EXPECT_THAT(*zones, ElementsAre("Europe/Berlin (GMT+01:00)", "UTC (GMT+00:00)"));
  EXPECT_THAT(host.Commands(), ElementsAre(kListZones, offsets));
  EXPECT_TRUE(log.Contains("Time zone \"$(reboot)\" left out: not a zone name"));
}

TEST(ListTimeZones, NoZonesGiveAnEmptyList) {
  testing::FakeRunner host;
  host.On(kListZones, testing::Output(""));
  auto zones = ListTimeZones();
  ASSERT_TRUE(zones.ok());
  EXPECT_THAT(*zones, IsEmpty());
}

TEST(ListTimeZones, EitherCommandFailingGivesItsError) {
  {
    testing::FakeRunner host;
    host.On(kListZones, testing::Exit(1));
    auto zones = ListTimeZones();
    ASSERT_FALSE(zones.ok());
    EXPECT_EQ(zones.error().text, "exit status 1");
    EXPECT_EQ(host.Commands().size(), 1u);
  }
  {
    testing::FakeRunner host;
    host.On(kListZones, testing::Output("Europe/Berlin "));
    host.When([](const testing::Call& c) { return c.command.starts_with("/bin/bash"); },
              testing::Exit(2));
    auto zones = ListTimeZones();
    ASSERT_FALSE(zones.ok());
    EXPECT_EQ(zones.error().text, "exit status 2");
  }
}

struct CurrentZoneCase {
  const char* name;
  const char* file;
  const char* dateCommand;
  const char* offset;
  const char* label;
  friend void PrintTo(const CurrentZoneCase& c, std::ostream* os) { *os << c.name; }
};

class CurrentZone : public ::testing::TestWithParam<CurrentZoneCase> {};

TEST_P(CurrentZone, GivesTheLabel) {
  const auto& c = GetParam();
  testing::FakeRunner host;
  testing::LogCapture log;
  host.On("cat /etc/timezone", testing::Output(c.file));
  host.On(c.dateCommand, testing::Output(c.offset));
  auto label = GetCurrentTimeZone();
  ASSERT_TRUE(label.ok()) << base::DescribeError(label.error());
  EXPECT_EQ(*label, c.label);
  EXPECT_THAT(host.Commands(), ElementsAre("cat /etc/timezone", c.dateCommand));
  EXPECT_THAT(log.Lines(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Labels, CurrentZone,
    ::testing::Values(CurrentZoneCase{"HalfHourOffset", "Asia/Kolkata\n",
                                      "TZ='Asia/Kolkata' date '+%z'", "+0530\n",
                                      "Asia/Kolkata (GMT+05:30)"},
                      CurrentZoneCase{"NegativeOffset", "America/Sao_Paulo\n",
                                      "TZ='America/Sao_Paulo' date '+%z'", "-0300\n",
                                      "America/Sao_Paulo (GMT-03:00)"},
                      CurrentZoneCase{"EtcUtcIsUtc", "Etc/UTC\n", "TZ='UTC' date '+%z'", "+0000\n",
                                      "UTC (GMT+00:00)"},
                      CurrentZoneCase{"EtcGmtKeepsItsSign", "Etc/GMT+3\n", "TZ='GMT+3' date '+%z'",
                                      "-0300\n", "GMT+3 (GMT-03:00)"},
                      CurrentZoneCase{"NoLineFeeds", "Europe/Berlin",
                                      "TZ='Europe/Berlin' date '+%z'", "+0200",
                                      "Europe/Berlin (GMT+02:00)"}),
    testing::CaseName());

TEST(GetCurrentTimeZone, FailuresGiveTheirCodes) {
  {
    testing::FakeRunner host;
    host.On("cat /etc/timezone", testing::Exit(1));
    auto label = GetCurrentTimeZone();
    ASSERT_FALSE(label.ok());
    EXPECT_EQ(label.error(),
              base::MakeError(base::StatusTimeZoneGettingError, testing::ExitFailure(1)));
  }
  {
    testing::FakeRunner host;
    host.On("cat /etc/timezone", testing::Output("Nowhere/Land\n"));
    host.On("TZ='Nowhere/Land' date '+%z'", testing::Exit(1));
    auto label = GetCurrentTimeZone();
    ASSERT_FALSE(label.ok());
    EXPECT_EQ(label.error(),
              base::MakeError(base::StatusLocationGettingError, testing::ExitFailure(1)));
  }
  {
    testing::FakeRunner host;
    host.On("cat /etc/timezone", testing::Output("Europe/Berlin\n"));
    host.On("TZ='Europe/Berlin' date '+%z'", testing::Output("+01\n"));
    auto label = GetCurrentTimeZone();
    ASSERT_FALSE(label.ok());
    EXPECT_EQ(label.error(), base::MakeError(base::StatusLocationGettingError));
  }
}

TEST(GetCurrentTimeZone, AQuoteInTheZoneFileStaysInsideTheQuotes) {
  testing::FakeRunner host;
  host.On("cat /etc/timezone", testing::Output("x'; reboot; '\n"));
  (void)GetCurrentTimeZone();
  const std::string quoted = R"(x'\''; reboot; '\'')";
  EXPECT_THAT(host.Commands(), ElementsAre("cat /etc/timezone", "TZ='" + quoted + "' date '+%z'"));
  // bash reads the name back as one value.
  const auto run = base::SystemProcessRunner().Run(
      {{"bash", "-c", "printf '%s' '" + quoted + "'"}, base::Capture::Stdout, std::nullopt});
  EXPECT_EQ(run.output, "x'; reboot; '");
}

TEST(GetCurrentTimeZone, ReadsTheZoneFileGiven) {
  testing::FakeRunner host;
  host.On("cat /tmp/zone", testing::Output("Europe/Berlin\n"));
  host.On("TZ='Europe/Berlin' date '+%z'", testing::Output("+0100\n"));
  auto label = GetCurrentTimeZone("/tmp/zone");
  ASSERT_TRUE(label.ok());
  EXPECT_EQ(*label, "Europe/Berlin (GMT+01:00)");
}

TEST(SynchronizeTime, ReportsTheClockStatus) {
  constexpr const char* kStatus = "timedatectl | grep \"System clock synchronized\"";
  {
    testing::FakeRunner host;
    testing::LogCapture log;
    host.On(kStatus, testing::Output("System clock synchronized: yes\n"));
    EXPECT_EQ(SynchronizeTime(), std::nullopt);
    EXPECT_TRUE(log.Contains(std::string("Executing command: ") + kStatus));
  }
  {
    testing::FakeRunner host;
    host.On(kStatus, testing::Output("System clock synchronized: no\n"));
    EXPECT_EQ(SynchronizeTime(), base::MakeError(base::StatusNtpSettingError));
  }
  {
    // No such line: grep fails, which is 701 rather than 505.
    testing::FakeRunner host;
    host.On(kStatus, testing::Exit(1));
    EXPECT_EQ(SynchronizeTime(),
              base::MakeError(base::StatusExecutingCommandError, testing::ExitFailure(1)));
  }
}

TEST(PrevTimeZone, KeepsTheLastValueSet) {
  SetPrevTimeZone("Europe/Berlin (GMT+01:00)");
  EXPECT_EQ(prevTimeZone(), "Europe/Berlin (GMT+01:00)");
  SetPrevTimeZone("");
  EXPECT_EQ(prevTimeZone(), "");
}

}  // namespace
}  // namespace trellick::time
