// Route tuning: which route lines are changed, how the change command is formed, and the periodic
// task.
#include "network/route_tuning.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "captured_lines.h"
#include "config/config.h"
#include "fake_runner.h"
#include "named_cases.h"
#include "scoped_config.h"

namespace trellick::network {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// One route table as `ip route` prints it, and the change commands expected for it in run order;
// an empty list means no line needs a change.
struct RouteCase {
  const char* name;
  std::string table;
  std::vector<std::string> changes;  // the commands run, in order
  friend void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }
};

class RouteLines : public ::testing::TestWithParam<RouteCase> {};

// With rto_min 200ms configured, the read itself is skipped, so only change commands are compared.
// Each change must run without a shell and be logged as "Set ip route" followed by the command.
TEST_P(RouteLines, EachLineWithoutTheValueIsChanged) {
  config::AppConfig settings;
  settings.RtoMin = "200ms";
  testing::ScopedConfig config(settings);
  testing::LogCapture log;
  testing::FakeRunner host;
  host.On("ip route", testing::Output(GetParam().table));
  SetIpParameters();
  std::vector<std::string> changes;
  for (const auto& call : host.Calls()) {
    if (call.command == "ip route") continue;
    EXPECT_FALSE(call.shell) << call.command;  // every word an argument of its own
    changes.push_back(call.command);
  }
  EXPECT_EQ(changes, GetParam().changes);
  for (const auto& change : changes) EXPECT_TRUE(log.Contains("Set ip route " + change)) << change;
}

// A line already holding the value, locked or not, is left alone. Another value is dropped
// together with its lock word, and the configured one is appended at the end. For example,
// "rto_min 50ms mtu lock 1400" becomes "mtu lock 1400 rto_min 200ms". Values compare as durations,
// so 0.2s matches 200ms while 200ms5 does not. Blank lines run nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, RouteLines,
    ::testing::Values(
        RouteCase{"DefaultRoute",
                  "default via 192.168.1.1 dev eth0 proto static\n",
                  {"sudo ip route change default via 192.168.1.1 dev eth0 proto static rto_min "
                   "200ms"}},
        RouteCase{"AlreadyLocked", "default via 192.168.1.1 dev eth0 rto_min lock 200ms\n", {}},
        RouteCase{"AlreadyUnlocked", "192.0.2.0/24 dev eth0 scope link rto_min 200ms \n", {}},
        // The route's own value gives way to the configured one: ip takes no "lock" there.
        RouteCase{"OtherLockedValueIsReplaced",
                  "default via 192.0.2.1 dev eth0 rto_min lock 10ms\n",
                  {"sudo ip route change default via 192.0.2.1 dev eth0 rto_min 200ms"}},
        RouteCase{"OtherValueInTheMiddleIsReplaced",
                  "192.0.2.0/24 dev eth0 scope link rto_min 50ms mtu lock 1400\n",
                  {"sudo ip route change 192.0.2.0/24 dev eth0 scope link mtu lock 1400 rto_min "
                   "200ms"}},
        RouteCase{"TheSameDurationWrittenAnotherWay",
                  "default via 192.0.2.1 dev eth0 rto_min lock 0.2s\n",
                  {}},
        RouteCase{"LongerValueIsNotTheSame",
                  "default via 192.0.2.1 dev eth0 rto_min 200ms5\n",
                  {"sudo ip route change default via 192.0.2.1 dev eth0 rto_min 200ms"}},
        RouteCase{"BlankLinesRunNothing", "\n   \n", {}},
        RouteCase{"EveryLineInOrder",
                  "default via 192.0.2.1 dev eth0 proto static\n"
                  "192.0.2.0/24 dev eth0 proto kernel scope link src 192.0.2.10\n\n",
                  {"sudo ip route change default via 192.0.2.1 dev eth0 proto static rto_min 200ms",
                   "sudo ip route change 192.0.2.0/24 dev eth0 proto kernel scope link src "
                   "192.0.2.10 rto_min 200ms"}}),
    testing::CaseName());

// A configured text and the milliseconds expected from it, or none when the text must be refused.
struct DurationCase {
  const char* name;
  const char* value;
  std::optional<std::uint64_t> milliseconds;
  friend void PrintTo(const DurationCase& c, std::ostream* os) { *os << c.name; }
};

class RtoMinValue : public ::testing::TestWithParam<DurationCase> {};

// As ip reads the value: whole milliseconds, rounded up; seconds and milliseconds in any letter
// case; nothing ip would refuse.
TEST_P(RtoMinValue, InMilliseconds) {
  EXPECT_EQ(detail::RtoMinMilliseconds(GetParam().value), GetParam().milliseconds);
}

// Fractions round up, so 0.5ms gives 1 and 0.0000001s also gives 1. Microseconds, a unit alone,
// two points, a sign, an inner blank, empty text and values too large are refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, RtoMinValue,
    ::testing::Values(
        DurationCase{"Milliseconds", "200ms", 200}, DurationCase{"NoUnit", "200", 200},
        DurationCase{"Seconds", "0.2s", 200},
        DurationCase{"AsIpPrintsASecondAndAHalf", "1.5s", 1500},
        DurationCase{"LongUnits", "1500msecs", 1500}, DurationCase{"UpperCase", "2SEC", 2000},
        DurationCase{"LeadingPoint", ".5s", 500}, DurationCase{"RoundedUp", "0.5ms", 1},
        DurationCase{"RoundedUpBelowAMicrosecond", "0.0000001s", 1}, DurationCase{"Zero", "0ms", 0},
        DurationCase{"Microseconds", "500us", {}}, DurationCase{"UnitAlone", "ms", {}},
        DurationCase{"TwoPoints", "1.2.3", {}}, DurationCase{"Negative", "-5ms", {}},
        DurationCase{"Blank", "5 ms", {}}, DurationCase{"Empty", "", {}},
        DurationCase{"Huge", "99999999999999999s", {}}),
    testing::CaseName());

// 0.01S is 10 ms, so the route printed with rto_min lock 10ms already matches and is skipped. The
// 50ms route is changed, and its command carries the configured text 0.01S rather than ip's
// printed form.
TEST(SetIpParameters, AConfiguredValueInAnotherUnitMatchesTheRoutesAsIpPrintsThem) {
  config::AppConfig settings;
  settings.RtoMin = "0.01S";
  testing::ScopedConfig config(settings);
  testing::FakeRunner host;
  host.On("ip route", testing::Output("default via 192.0.2.1 dev eth0 rto_min lock 10ms\n"
                                      "192.0.2.0/24 dev eth0 scope link rto_min lock 50ms\n"));
  SetIpParameters();
  EXPECT_THAT(host.Commands(),
              ElementsAre("ip route",
                          "sudo ip route change 192.0.2.0/24 dev eth0 scope link rto_min 0.01S"));
}

// The route line is split on blanks into separate argv entries, so "e;reboot$(x)" reaches ip as
// one argument and no shell reads it.
TEST(SetIpParameters, AShellCharacterInALineStaysInsideOneArgument) {
  config::AppConfig settings;
  settings.RtoMin = "10ms";
  testing::ScopedConfig config(settings);
  testing::FakeRunner host;
  host.On("ip route", testing::Output("default via 192.0.2.1 dev e;reboot$(x) proto static\n"));
  SetIpParameters();
  const auto calls = host.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_THAT(calls[1].argv,
              ElementsAre("sudo", "ip", "route", "change", "default", "via", "192.0.2.1", "dev",
                          "e;reboot$(x)", "proto", "static", "rto_min", "10ms"));
}

// The failure is logged with the full command and exit status, and the loop goes on to the next
// line.
TEST(SetIpParameters, AFailingChangeIsLoggedAndTheNextLineStillRuns) {
  config::AppConfig settings;
  settings.RtoMin = "10ms";
  testing::ScopedConfig config(settings);
  testing::LogCapture log;
  testing::FakeRunner host;
  host.On("ip route", testing::Output("default via 192.0.2.1 dev eth0 linkdown\n"
                                      "192.0.2.0/24 dev eth0 scope link\n"));
  host.On("sudo ip route change default via 192.0.2.1 dev eth0 linkdown rto_min 10ms",
          testing::Exit(2));
  SetIpParameters();
  EXPECT_TRUE(
      log.Contains("Failed to set ip route sudo ip route change default via 192.0.2.1 dev "
                   "eth0 linkdown rto_min 10ms: exit status 2"));
  EXPECT_EQ(host.Count("sudo ip route change 192.0.2.0/24 dev eth0 scope link rto_min 10ms"), 1u);
}

// A failed table read runs no change. With an empty AppConfig the table is still read, but nothing
// is changed.
TEST(SetIpParameters, AnUnreadableTableOrNoValueRunsNothing) {
  config::AppConfig settings;
  settings.RtoMin = "10ms";
  testing::ScopedConfig config(settings);
  testing::FakeRunner host;
  host.On("ip route", testing::Exit(1));
  SetIpParameters();
  EXPECT_THAT(host.Commands(), ElementsAre("ip route"));

  config.Set(config::AppConfig{});
  host.On("ip route", testing::Output("default via 192.0.2.1 dev eth0\n"));
  SetIpParameters();
  EXPECT_THAT(host.Commands(), ElementsAre("ip route", "ip route"));
}

// Times in seconds from the clock's zero: tick is when the pass was due, now is when it ended,
// next is the expected start of the following pass.
struct TickCase {
  const char* name;
  int tick;  // seconds
  int now;
  int next;
  friend void PrintTo(const TickCase& c, std::ostream* os) { *os << c.name; }
};

class Ticks : public ::testing::TestWithParam<TickCase> {};

// With a 60s period, the cases show the rule. If a grid point tick + k·60 lies after tick but not
// after now, the latest such point is chosen. Otherwise the choice is tick + 60. For example, tick
// 60 and now 210 give 180, which is already due; now 61 gives 120.
TEST_P(Ticks, AtMostOnePending) {
  using clock = std::chrono::steady_clock;
  const clock::time_point zero{};
  const auto& c = GetParam();
  EXPECT_EQ(detail::NextTick(zero + std::chrono::seconds(c.tick),
                             zero + std::chrono::seconds(c.now), 60s),
            zero + std::chrono::seconds(c.next));
}

INSTANTIATE_TEST_SUITE_P(Cases, Ticks,
                         ::testing::Values(TickCase{"ShortPass", 60, 61, 120},
                                           TickCase{"PassEndsOnTheNextTick", 60, 120, 120},
                                           // Ticks at 120 and 180 fell during the pass: the latest
                                           // runs at once, the next stays on the grid.
                                           TickCase{"LongPass", 60, 210, 180},
                                           TickCase{"VeryLongPass", 60, 3630, 3600}),
                         testing::CaseName());

// The period is shrunk to 5ms so three passes come quickly, and the 30s deadline bounds the wait.
// Leaving the inner scope destroys the jthread, which joins it, before the shared period is
// restored.
TEST(RunSetIpParameters, OnePassBeforeReturningThenPeriodicallyUntilStopped) {
  config::AppConfig settings;
  settings.RtoMin = "10ms";
  testing::ScopedConfig config(settings);
  testing::FakeRunner host;
  const auto period = detail::routeTuningPeriod();
  detail::routeTuningPeriod() = 5ms;
  {
    std::jthread task = RunSetIpParameters();
    EXPECT_GE(host.Count("ip route"), 1u);  // the first pass ran in the caller
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (host.Count("ip route") < 3 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_GE(host.Count("ip route"), 3u);
    task.request_stop();
  }
  detail::routeTuningPeriod() = period;
}

}  // namespace
}  // namespace trellick::network
