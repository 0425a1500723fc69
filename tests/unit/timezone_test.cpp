#include "time/timezone.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/agent_metrics.h"
#include "base/command.h"
#include "base/text.h"
#include "captured_lines.h"
#include "fake_runner.h"
#include "named_cases.h"
#include "scoped_work_dir.h"

namespace trellick::time {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kListZones = "timedatectl list-timezones | tr '\\n' ' '";

// A moment in winter and one in summer of the northern hemisphere.
const auto kJanuary = std::chrono::system_clock::from_time_t(1768435200);  // 2026-01-15 00:00 UTC
const auto kJuly = std::chrono::system_clock::from_time_t(1784073600);     // 2026-07-15 00:00 UTC

TEST(ListTimeZones, OffsetsComeFromTheTzDatabaseWithoutAProcess) {
  testing::FakeRunner host;
  testing::LogCapture log;
  host.On(kListZones, testing::Output("Europe/Berlin Asia/Kolkata America/Sao_Paulo Etc/UTC "));

  auto zones = ListTimeZones();
  ASSERT_TRUE(zones.ok()) << zones.error().text;
  EXPECT_EQ(zones->size(), 4u);
  EXPECT_THAT(host.Commands(), ElementsAre(kListZones));  // no date, no shell per zone
  EXPECT_THAT(log.Lines(), IsEmpty());                    // read-only queries are not logged

  auto names = ListTimeZoneNames();
  ASSERT_TRUE(names.ok());
  // Zones under Etc/ keep their full name in the list; each label follows daylight saving time
  // at the moment it is made.
  auto winter = LabelTimeZones(*names, kJanuary);
  ASSERT_TRUE(winter.ok());
  EXPECT_THAT(*winter, ElementsAre("Europe/Berlin (GMT+01:00)", "Asia/Kolkata (GMT+05:30)",
                                   "America/Sao_Paulo (GMT-03:00)", "Etc/UTC (GMT+00:00)"));
  auto summer = LabelTimeZones(*names, kJuly);
  ASSERT_TRUE(summer.ok());
  EXPECT_THAT(*summer, ElementsAre("Europe/Berlin (GMT+02:00)", "Asia/Kolkata (GMT+05:30)",
                                   "America/Sao_Paulo (GMT-03:00)", "Etc/UTC (GMT+00:00)"));
}

// Every zone of the host's tz database gets, in-process, the offset `TZ=zone date +%z` prints, at
// several moments (date is asked for the same moments with -d @SECONDS).
TEST(ZoneOffset, EveryZoneOfTheHostEqualsDate) {
  auto listed = base::SystemProcessRunner().Run(
      {{"bash", "-c",
        "awk '$1 == \"Z\" { print $2 } $1 == \"L\" { print $3 }' /usr/share/zoneinfo/tzdata.zi | "
        "LC_ALL=C sort -u"},
       base::Capture::Stdout,
       std::nullopt});
  ASSERT_FALSE(listed.err.has_value()) << listed.err->text;
  std::vector<std::string> names;
  for (auto& name : base::SplitAt(listed.output, '\n')) {
    if (!name.empty()) names.push_back(std::move(name));
  }
  ASSERT_GT(names.size(), 300u);

  const auto now =
      std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  for (const auto when : {std::chrono::system_clock::time_point(now), kJanuary, kJuly}) {
    const auto seconds = std::chrono::system_clock::to_time_t(when);
    // In shells of 100 zones each, so that none nears the runner's time limit on a busy machine.
    std::string output;
    for (std::size_t first = 0; first < names.size(); first += 100) {
      std::string script;
      for (std::size_t i = first; i < names.size() && i < first + 100; ++i) {
        script += "TZ='" + names[i] + "' date -d @" + std::to_string(seconds) + " '+%z'\n";
      }
      auto dates = base::SystemProcessRunner().Run(
          {{"bash", "-c", script}, base::Capture::Stdout, std::nullopt});
      ASSERT_FALSE(dates.err.has_value()) << dates.err->text;
      output += dates.output;
    }
    const auto offsets = base::SplitAt(output, '\n');
    ASSERT_GE(offsets.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
      const auto offset = ZoneOffset(names[i], when);
      ASSERT_TRUE(offset.has_value()) << names[i];
      EXPECT_EQ(*offset, offsets[i]) << names[i] << " at " << seconds;
    }
  }
}

TEST(ZoneOffset, NamesOutsideTheDatabaseAreLeftToDate) {
  EXPECT_EQ(ZoneOffset("Nowhere/Land"), std::nullopt);
  EXPECT_EQ(ZoneOffset("GMT+3"), std::nullopt);  // a POSIX rule for date, not a database file
  EXPECT_EQ(ZoneOffset("Fixed/UTC+01:00"), std::nullopt);
  EXPECT_EQ(ZoneOffset(""), std::nullopt);
  EXPECT_EQ(ZoneOffset("Europe"), std::nullopt);  // a directory of the database
  // Only files inside the database are read.
  for (const char* outside : {"/etc/localtime", "../../../etc/localtime", "Europe/../Europe/Berlin",
                              "Europe//Berlin", "./UTC"}) {
    EXPECT_EQ(ZoneOffset(outside), std::nullopt) << outside;
  }
  ASSERT_TRUE(ZoneOffset("Europe/Berlin").has_value());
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
  host.On(kListZones,
          testing::Output("Nowhere/Land $(reboot) Bad\"Quote Asia/Kolkata It's Mars/Base -n "));
  // Only the zones the tz database lacks are asked of date, in one shell.
  const std::string offsets =
      "/bin/bash -c 'TZ=\"Nowhere/Land\" date \"+%z\" && TZ=\"Mars/Base\" date \"+%z\"' | "
      "tr '\\n' ','";
  host.On(offsets, testing::Output("+0000,-0300,"));

  auto zones = ListTimeZones();
  ASSERT_TRUE(zones.ok()) << zones.error().text;
  EXPECT_THAT(*zones, ElementsAre("Nowhere/Land (GMT+00:00)", "Asia/Kolkata (GMT+05:30)",
                                  "Mars/Base (GMT-03:00)"));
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
    host.On(kListZones, testing::Output("Nowhere/Land "));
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
  const char* dateCommand;  // empty: the tz database knows the zone and no process starts
  const char* dateOutput;
  const char* label;
  friend void PrintTo(const CurrentZoneCase& c, std::ostream* os) { *os << c.name; }
};

class CurrentZone : public ::testing::TestWithParam<CurrentZoneCase> {};

TEST_P(CurrentZone, GivesTheLabel) {
  const auto& c = GetParam();
  testing::ScopedWorkDir dir;
  dir.Write("timezone", c.file);
  testing::FakeRunner host;
  testing::LogCapture log;
  if (*c.dateCommand != '\0') host.On(c.dateCommand, testing::Output(c.dateOutput));
  auto label = GetCurrentTimeZone((dir.path() / "timezone").string());
  ASSERT_TRUE(label.ok()) << base::DescribeError(label.error());
  EXPECT_EQ(*label, c.label);
  if (*c.dateCommand != '\0') {
    EXPECT_THAT(host.Commands(), ElementsAre(c.dateCommand));
  } else {
    EXPECT_THAT(host.Commands(), IsEmpty());
  }
  EXPECT_THAT(log.Lines(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Labels, CurrentZone,
    ::testing::Values(
        CurrentZoneCase{"HalfHourOffset", "Asia/Kolkata\n", "", "", "Asia/Kolkata (GMT+05:30)"},
        CurrentZoneCase{"NegativeOffset", "America/Sao_Paulo\n", "", "",
                        "America/Sao_Paulo (GMT-03:00)"},
        CurrentZoneCase{"EtcUtcIsUtc", "Etc/UTC\n", "", "", "UTC (GMT+00:00)"},
        CurrentZoneCase{"NoLineFeed", "Asia/Kolkata", "", "", "Asia/Kolkata (GMT+05:30)"},
        // Etc/GMT+3 loses its Etc/, and GMT+3 is no file of the database: date reads it as a
        // rule three hours west of GMT.
        CurrentZoneCase{"EtcGmtKeepsItsSign", "Etc/GMT+3\n", "TZ='GMT+3' date '+%z'", "-0300\n",
                        "GMT+3 (GMT-03:00)"},
        CurrentZoneCase{"UnknownZoneAsksDate", "Nowhere/Land\n", "TZ='Nowhere/Land' date '+%z'",
                        "+0000\n", "Nowhere/Land (GMT+00:00)"}),
    testing::CaseName());

TEST(GetCurrentTimeZone, FailuresGiveTheirCodes) {
  testing::ScopedWorkDir dir;
  const std::string file = (dir.path() / "timezone").string();
  {
    testing::FakeRunner host;
    auto label = GetCurrentTimeZone(file);  // no such file
    ASSERT_FALSE(label.ok());
    EXPECT_EQ(label.error().Code, base::StatusTimeZoneGettingError);
    EXPECT_THAT(host.Commands(), IsEmpty());
  }
  dir.Write("timezone", "Nowhere/Land\n");
  {
    testing::FakeRunner host;
    host.On("TZ='Nowhere/Land' date '+%z'", testing::Exit(1));
    auto label = GetCurrentTimeZone(file);
    ASSERT_FALSE(label.ok());
    EXPECT_EQ(label.error(),
              base::MakeError(base::StatusLocationGettingError, testing::ExitFailure(1)));
  }
  {
    testing::FakeRunner host;
    host.On("TZ='Nowhere/Land' date '+%z'", testing::Output("+01\n"));
    auto label = GetCurrentTimeZone(file);
    ASSERT_FALSE(label.ok());
    EXPECT_EQ(label.error(), base::MakeError(base::StatusLocationGettingError));
  }
}

TEST(GetCurrentTimeZone, AQuoteInTheZoneFileStaysInsideTheQuotes) {
  testing::ScopedWorkDir dir;
  dir.Write("timezone", "x'; reboot; '\n");
  testing::FakeRunner host;
  (void)GetCurrentTimeZone((dir.path() / "timezone").string());
  const std::string quoted = R"(x'\''; reboot; '\'')";
  EXPECT_THAT(host.Commands(), ElementsAre("TZ='" + quoted + "' date '+%z'"));
  // bash reads the name back as one value.
  const auto run = base::SystemProcessRunner().Run(
      {{"bash", "-c", "printf '%s' '" + quoted + "'"}, base::Capture::Stdout, std::nullopt});
  EXPECT_EQ(run.output, "x'; reboot; '");
}

TEST(SynchronizeTime, ReportsTheClockStatus) {
  constexpr const char* kStatus = "timedatectl";  // its line is picked in-process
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
    // The whole status: only its own line counts ("yes" elsewhere does not), as grep picked it.
    testing::FakeRunner host;
    host.On(kStatus, testing::Output("               Local time: Fri 2026-12-18 01:30:00 UTC\n"
                                     "System clock synchronized: no\n"
                                     "              NTP service: active\n"
                                     "          RTC in local TZ: yes\n"));
    EXPECT_EQ(SynchronizeTime(), base::MakeError(base::StatusNtpSettingError));
    EXPECT_EQ(host.Calls().at(0).argv, std::vector<std::string>{"timedatectl"});
    EXPECT_FALSE(host.Calls().at(0).shell);
  }
  {
    // No such line: grep fails, which is 701 rather than 505.
    testing::FakeRunner host;
    host.On(kStatus, testing::Exit(1));
    EXPECT_EQ(SynchronizeTime(),
              base::MakeError(base::StatusExecutingCommandError, testing::ExitFailure(1)));
  }
}

TEST(SynchronizeTime, TheMetricsKeepWhatTheLastCheckFoundAndWhen) {
  constexpr const char* kStatus = "timedatectl";  // its line is picked in-process
  const auto& m = base::metrics::Agent();
  testing::FakeRunner host;
  testing::LogCapture log;
  const struct {
    testing::Outcome outcome;
    double synchronized;
  } checks[] = {{testing::Output("System clock synchronized: yes\n"), 1},
                {testing::Output("System clock synchronized: no\n"), 0},
                {testing::Output("System clock synchronized: yes\n"), 1},
                {testing::Exit(1), 0}};
  for (const auto& c : checks) {
    host.On(kStatus, c.outcome);
    const double before = base::metrics::UnixNow();
    (void)SynchronizeTime();
    EXPECT_EQ(m.clockSynchronized.Value({"system"}), c.synchronized);
    EXPECT_GE(m.clockCheckTime.Value({"system"}).value_or(0), before);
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
