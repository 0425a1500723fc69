// Metrics in memory for Prometheus: counters and gauges, each a family of series told apart by
// their label values, and the text exposition format (version 0.0.4) they are written in.
//
// Every operation is thread-safe and cheap (one short lock per family): tasks count where they
// decide, and a scrape writes what they counted. A family holds a bounded number of series, so
// that label values taken from files (application and camera names) can never make the answer
// grow without end.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trellick::base::metrics {

// The label values of one series, in the order of the family's label names.
using Labels = std::initializer_list<std::string_view>;
using LabelValues = std::vector<std::string>;

// The label value that stands for every value beyond those a family keeps apart.
inline constexpr std::string_view kOther = "other";
// Series one family keeps apart; a further label set is counted in the series whose every label
// is "other".
inline constexpr std::size_t kMaxSeries = 500;
// Bytes of a label value that are kept; a longer value is cut (at a character boundary).
inline constexpr std::size_t kMaxLabelValue = 200;

enum class Type { Counter, Gauge };

class Family;

// The families of one exposition, in the order they were made. Families register themselves when
// they are made and live as long as the registry.
class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Every family in the exposition format.
  std::string Text() const;

 private:
  friend class Family;
  std::vector<const Family*> families_;
};

class Family {
 public:
  // `name` and the label names must be valid Prometheus names; counters end in "_total". The
  // family joins `registry`, which must not be in use by another thread yet.
  Family(Registry& registry, std::string_view name, std::string_view help, Type type,
         std::vector<std::string_view> labelNames = {});
  Family(const Family&) = delete;
  Family& operator=(const Family&) = delete;

  // Adds `by` (not negative) to a series, which starts at 0.
  void Add(Labels labels = {}, double by = 1);
  // Sets a series to `value`.
  void Set(Labels labels, double value);
  // Makes the series exist, at 0 when it is new: a counter that is known before its first
  // increment lets rate() and increase() see that increment.
  void Ensure(Labels labels);
  // Drops every series except this one, and sets it (an info metric that names what is in use).
  void SetOnly(Labels labels, double value);
  // Drops every series whose first label values are none of `keep` (label values as given to Add,
  // the same number in each): the series of applications and cameras no longer listed.
  void RetainOnly(const std::vector<LabelValues>& keep);
  // Drops every series.
  void Clear();

  // The value of a series, if it exists (label values as given to Add and Set).
  std::optional<double> Value(Labels labels = {}) const;
  const std::string& Name() const { return name_; }

  // Appends the family in the exposition format: its HELP and TYPE lines, then one line per
  // series in the order of their label values.
  void AppendTo(std::string& out) const;

 private:
  // The series key of the label values: one value per label name, each made valid UTF-8 and cut
  // to kMaxLabelValue bytes.
  LabelValues keyOf(Labels labels) const;
  template <class Values>
  LabelValues keyOf(const Values& values, std::size_t count) const;
  // The series of `key`, made when new (in the overflow series when the family is full). The lock
  // is held.
  double& seriesOf(LabelValues key);

  const std::string name_;
  const std::string help_;
  const Type type_;
  const std::vector<std::string> labelNames_;
  mutable std::mutex m_;
  std::map<LabelValues, double> series_;
};

namespace detail {
// A label value as the format writes it between double quotes: backslash, double quote and line
// feed escaped.
std::string EscapeLabelValue(std::string_view value);
// A HELP text: backslash and line feed escaped.
std::string EscapeHelp(std::string_view help);
// A sample value: integers without a fraction, other numbers in their shortest form, "NaN",
// "+Inf" and "-Inf".
std::string FormatValue(double value);
}  // namespace detail

}  // namespace trellick::base::metrics
