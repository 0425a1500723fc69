// The metrics registry and the exposition text: series by label values, their bounds, and the
// format's escaping and numbers.
#include "base/metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "base/agent_metrics.h"

namespace trellick::base::metrics {
namespace {

using ::testing::HasSubstr;

std::string textOf(const Registry& registry) { return registry.Text(); }

// Families print in the order they were made, and series within one family are sorted by label
// values (/a before /b, though added later); adds to one label set sum to 2. Help text escapes a
// backslash as two and a line feed as \n, and a family with no series still prints its HELP and
// TYPE lines.
TEST(MetricsText, FamiliesInOrderWithHelpTypeAndSeriesSortedByLabels) {
  Registry registry;
  Family requests(registry, "t_requests_total", "Requests, by route\\status.\nSecond line.",
                  Type::Counter, {"route", "status"});
  Family up(registry, "t_up", "Up.", Type::Gauge);
  Family unused(registry, "t_unused_total", "Never counted.", Type::Counter, {"kind"});
  requests.Add({"/b", "2xx"});
  requests.Add({"/a", "4xx"}, 2);
  requests.Add({"/b", "2xx"});
  up.Set({}, 1);
  EXPECT_EQ(textOf(registry),
            "# HELP t_requests_total Requests, by route\\\\status.\\nSecond line.\n"
            "# TYPE t_requests_total counter\n"
            "t_requests_total{route=\"/a\",status=\"4xx\"} 2\n"
            "t_requests_total{route=\"/b\",status=\"2xx\"} 2\n"
            "# HELP t_up Up.\n"
            "# TYPE t_up gauge\n"
            "t_up 1\n"
            "# HELP t_unused_total Never counted.\n"
            "# TYPE t_unused_total counter\n");
}

TEST(MetricsText, LabelValuesAreEscapedMadeValidUtf8AndCut) {
  Registry registry;
  Family f(registry, "t_info", "Info.", Type::Gauge, {"name"});
  // Quote, backslash and line feed are escaped while the tab is kept as it is; below, each invalid
  // byte is replaced on its own, so two bad bytes give two replacements.
  f.Set({"a\"b\\c\nd\te"}, 1);
  f.Set({"bad \xff\xfe end"}, 1);
  const std::string text = textOf(registry);
  EXPECT_THAT(text, HasSubstr("t_info{name=\"a\\\"b\\\\c\\nd\te\"} 1\n"));
  EXPECT_THAT(text, HasSubstr("t_info{name=\"bad \xEF\xBF\xBD\xEF\xBF\xBD end\"} 1\n"));

  // A long value keeps whole characters only: "é" takes two bytes.
  Family cut(registry, "t_cut", "Cut.", Type::Gauge, {"name"});
  std::string accents;
  for (std::size_t i = 0; i < kMaxLabelValue; ++i) accents += "\xC3\xA9";  // é
  cut.Set({"a" + accents}, 1);
  // Looking up the uncut value finds the series, so lookups cut values the same way storage does.
  ASSERT_TRUE(cut.Value({"a" + accents}));
  std::string kept = "a";
  // The cut keeps at most kMaxLabelValue bytes without splitting a character: 1 + 2k must not
  // exceed it, so k is (kMaxLabelValue - 1) / 2; for a bound of 64, that is 31 é and 63 bytes.
  for (std::size_t i = 0; i < (kMaxLabelValue - 1) / 2; ++i) kept += "\xC3\xA9";
  EXPECT_THAT(textOf(registry), HasSubstr("t_cut{name=\"" + kept + "\"} 1\n"));
}

TEST(MetricsText, NumbersReadBackExactly) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {0, "0"},
      {42, "42"},
      {-3, "-3"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {1767225600.25, "1767225600.25"},
      {9007199254740992.0, "9007199254740992"},
      {1e300, "1e+300"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  // Each text parses back to the same double: whole numbers carry no decimal point, 2^53 is
  // written in full, 1e300 in exponent form, and NaN and the infinities use the exposition
  // spellings.
  for (const auto& c : cases) EXPECT_EQ(detail::FormatValue(c.value), c.text) << c.text;
}

TEST(MetricsFamily, CountersOnlyGrowAndGaugesTakeTheLastValue) {
  Registry registry;
  Family counter(registry, "t_total", "T.", Type::Counter);
  Family gauge(registry, "t_gauge", "G.", Type::Gauge);
  // A family has no value until a series exists; Ensure creates one at 0 and leaves an existing
  // one as it is.
  EXPECT_EQ(counter.Value(), std::nullopt);
  counter.Ensure({});
  EXPECT_EQ(counter.Value(), 0);
  counter.Add();
  counter.Add({}, 2.5);
  // A negative amount and NaN are ignored for a counter, so the total is 1 + 2.5 = 3.5.
  counter.Add({}, -1);
  counter.Add({}, std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(counter.Value(), 3.5);
  counter.Ensure({});
  EXPECT_EQ(counter.Value(), 3.5);
  gauge.Set({}, 7);
  gauge.Set({}, -2);
  EXPECT_EQ(gauge.Value(), -2);
}

TEST(MetricsFamily, LabelSetsBeyondTheBoundAreCountedAsOther) {
  Registry registry;
  Family f(registry, "t_total", "T.", Type::Counter, {"camera", "kind"});
  // These fill the bound; new label sets after it go to the series with every label set to other,
  // giving 3 + 1 = 4.
  for (std::size_t i = 0; i < kMaxSeries; ++i) f.Add({"cam" + std::to_string(i), "x"});
  f.Add({"cam0", "x"});  // a known series still counts as itself
  f.Add({"late", "x"}, 3);
  f.Add({"later", "y"});
  EXPECT_EQ(f.Value({"cam0", "x"}), 2);
  EXPECT_EQ(f.Value({"late", "x"}), std::nullopt);
  EXPECT_EQ(f.Value({"other", "other"}), 4);
  std::string text;
  f.AppendTo(text);
  // The lines are kMaxSeries series, the other series, and the HELP and TYPE lines.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'),
            static_cast<std::ptrdiff_t>(kMaxSeries + 1 + 2));
}

TEST(MetricsFamily, RetainOnlyKeepsTheListedAndSetOnlyKeepsOne) {
  Registry registry;
  Family f(registry, "t_total", "T.", Type::Counter, {"camera", "address", "kind"});
  const std::string longName(kMaxLabelValue + 10, 'n');
  f.Add({"Entrance", "http://a", "unreachable"});
  f.Add({"Entrance", "http://a", "other"});
  f.Add({"Entrance", "http://b", "other"});
  f.Add({longName, "", "other"});
  f.Add({"Gone", "http://c", "other"});
  // Each retained entry gives the leading label values; series whose first values match are kept
  // whatever their last label, and an empty list drops every series.
  f.RetainOnly({{"Entrance", "http://a"}, {longName, ""}});
  EXPECT_TRUE(f.Value({"Entrance", "http://a", "unreachable"}));
  EXPECT_TRUE(f.Value({"Entrance", "http://a", "other"}));
  EXPECT_TRUE(f.Value({longName, "", "other"})) << "a cut value is compared cut";
  EXPECT_FALSE(f.Value({"Entrance", "http://b", "other"}));
  EXPECT_FALSE(f.Value({"Gone", "http://c", "other"}));
  f.RetainOnly({});
  EXPECT_FALSE(f.Value({"Entrance", "http://a", "other"}));

  Family info(registry, "t_info", "I.", Type::Gauge, {"host", "port"});
  // SetOnly replaces every series of the family with the one given.
  info.SetOnly({"192.0.2.100", "5045"}, 1);
  info.SetOnly({"192.0.2.101", "6001"}, 1);
  EXPECT_FALSE(info.Value({"192.0.2.100", "5045"}));
  EXPECT_EQ(info.Value({"192.0.2.101", "6001"}), 1);
}

TEST(MetricsFamily, CountsFromManyThreadsAreAllKept) {
  Registry registry;
  Family f(registry, "t_total", "T.", Type::Counter, {"thread"});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&f, t] {
      std::string scraped;
      for (int i = 0; i < 10000; ++i) {
        f.Add({"shared"});
        f.Add({std::to_string(t)});
        // Scraping while counting must not lose adds: 4 threads × 10000 adds to the shared series
        // give 40000.
        if (i % 1000 == 0) f.AppendTo(scraped);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(f.Value({"shared"}), 40000);
  for (int t = 0; t < 4; ++t) EXPECT_EQ(f.Value({std::to_string(t)}), 10000);
}

TEST(AgentMetrics, TheAnswerHoldsTheProcessFiguresAndEveryFamily) {
  const std::string text = Exposition();
  // Series with labels such as outcome timeout and result refused appear although nothing in this
  // test counts them.
  for (const char* line :
       {"# TYPE trellick_build_info gauge\ntrellick_build_info{version=\"",
        "# TYPE trellick_process_cpu_seconds_total counter\ntrellick_process_cpu_seconds_total ",
        "\ntrellick_process_threads ", "\ntrellick_process_open_fds ",
        "\ntrellick_process_resident_memory_bytes ", "\ntrellick_process_max_fds ",
        "\ntrellick_host_commands_total{outcome=\"timeout\"} ",
        "\ntrellick_discovery_force_ip_total{result=\"refused\"} ",
        "# TYPE trellick_clock_check_timestamp_seconds gauge\n"}) {
    EXPECT_THAT(text, HasSubstr(line));
  }
  // The start time must lie within the last hour and not in the future.
  const double started = *Agent().startTime.Value();
  EXPECT_GT(started, UnixNow() - 3600);
  EXPECT_LE(started, UnixNow());
  EXPECT_GE(*Agent().threads.Value(), 1);
}

}  // namespace
}  // namespace trellick::base::metrics
