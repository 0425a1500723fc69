/*
 * Keeps counter and gauge values per label set in each Family's ordered map, guarded by that
 * family's mutex, and renders every registered family as Prometheus text. Label values are
 * normalized by keyOf before the lock is taken: padded or cut to the label count, made valid UTF-8
 * and shortened to kMaxLabelValue bytes. Lookups, updates and RetainOnly therefore all compare the
 * same form. Once kMaxSeries keys exist, seriesOf folds new label sets into one all-"other"
 * series. Registry::Text walks the families in construction order, and each AppendTo writes its
 * lines through the detail escaping and formatting helpers.
 */
#include "base/metrics.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <set>
#include <utility>

#include "base/json.h"

namespace trellick::base::metrics {

namespace detail {

namespace {

// Backslash and line feed escaped, and the double quote where the text stands between quotes.
std::string escapeText(std::string_view text, bool quoted) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '\\' || (quoted && c == '"')) {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string EscapeLabelValue(std::string_view value) { return escapeText(value, true); }

std::string EscapeHelp(std::string_view help) { return escapeText(help, false); }

std::string FormatValue(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Whole numbers that a double holds exactly are written as integers (a count, a time stamp in
  // whole seconds); the rest in the shortest form that reads back to the same double.
  if (value == std::trunc(value) && std::fabs(value) < 9007199254740992.0) {
    // A negative zero passes the whole-number test and is written as 0.
    const auto res = std::to_chars(buf, buf + sizeof buf, static_cast<std::int64_t>(value));
    return std::string(buf, res.ptr);
  }
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, res.ptr);
}

}  // namespace detail

namespace {

// At most `limit` bytes of valid UTF-8 text, never ending inside a character.
std::string cutLabelValue(std::string_view value, std::size_t limit) {
  std::string text = json::ToValidUtf8(value);
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

}  // namespace

// Each family takes its own lock only while it writes, so different families are not captured at
// one common instant.
std::string Registry::Text() const {
  std::string out;
  out.reserve(16384);
  for (const Family* family : families_) family->AppendTo(out);
  return out;
}

Family::Family(Registry& registry, std::string_view name, std::string_view help, Type type,
               std::vector<std::string_view> labelNames)
    : name_(name), help_(help), type_(type), labelNames_(labelNames.begin(), labelNames.end()) {
  // Only the pointer is kept, so the family must outlive every later Text call.
  registry.families_.push_back(this);
}

template <class Values>
LabelValues Family::keyOf(const Values& values, std::size_t count) const {
  LabelValues key;
  key.reserve(count);
  for (const auto& value : values) {
    // Values beyond count are ignored, and the resize below pads a short list with empty strings:
    // {"a"} for two label names becomes {"a", ""}.
    if (key.size() == count) break;
    key.push_back(cutLabelValue(value, kMaxLabelValue));
  }
  key.resize(count);
  return key;
}

LabelValues Family::keyOf(Labels labels) const { return keyOf(labels, labelNames_.size()); }

double& Family::seriesOf(LabelValues key) {
  if (const auto it = series_.find(key); it != series_.end()) return it->second;
  // A new key in a full family becomes all "other"; an existing overflow series is reused,
  // otherwise it is created as one series past the limit.
  if (series_.size() >= kMaxSeries) key.assign(labelNames_.size(), std::string(kOther));
  return series_.try_emplace(std::move(key), 0.0).first->second;
}

void Family::Add(Labels labels, double by) {
  if (!(by >= 0)) return;  // a count never goes back (NaN neither)
  // The key is built before locking, so the UTF-8 repair and the cutting run outside the lock.
  LabelValues key = keyOf(labels);
  std::lock_guard lock(m_);
  seriesOf(std::move(key)) += by;
}

void Family::Set(Labels labels, double value) {
  LabelValues key = keyOf(labels);
  std::lock_guard lock(m_);
  seriesOf(std::move(key)) = value;
}

void Family::Ensure(Labels labels) {
  LabelValues key = keyOf(labels);
  std::lock_guard lock(m_);
  (void)seriesOf(std::move(key));
}

void Family::SetOnly(Labels labels, double value) {
  LabelValues key = keyOf(labels);
  std::lock_guard lock(m_);
  // Clearing and refilling happen under one lock, so a scrape never sees the family empty.
  series_.clear();
  series_.emplace(std::move(key), value);
}

void Family::RetainOnly(const std::vector<LabelValues>& keep) {
  // Only the first entry sets count. With an empty keep, count is 0, the empty prefix of every key
  // is missing from the empty set, and all series are dropped.
  const std::size_t count = keep.empty() ? 0 : std::min(keep.front().size(), labelNames_.size());
  std::set<LabelValues> kept;
  for (const LabelValues& values : keep) kept.insert(keyOf(values, count));
  std::lock_guard lock(m_);
  std::erase_if(series_, [&](const auto& series) {
    const LabelValues& key = series.first;
    // Compares only the first count values of each stored key; every key holds one value per label
    // name and count never exceeds that, so the slice stays in range.
    return kept.count(LabelValues(key.begin(), key.begin() + static_cast<std::ptrdiff_t>(count))) ==
           0;
  });
}

void Family::Clear() {
  std::lock_guard lock(m_);
  series_.clear();
}

std::optional<double> Family::Value(Labels labels) const {
  // The key is cut and padded as in Add, so a value longer than kMaxLabelValue still finds its
  // series.
  const LabelValues key = keyOf(labels);
  std::lock_guard lock(m_);
  const auto it = series_.find(key);
  if (it == series_.end()) return std::nullopt;
  return it->second;
}

void Family::AppendTo(std::string& out) const {
  // The HELP and TYPE lines read only const members, so they are written before the lock is taken.
  out += "# HELP " + name_ + " " + detail::EscapeHelp(help_) + "\n";
  out += "# TYPE " + name_ + (type_ == Type::Counter ? " counter\n" : " gauge\n");
  std::lock_guard lock(m_);
  for (const auto& [key, value] : series_) {
    out += name_;
    if (!labelNames_.empty()) {
      out += '{';
      for (std::size_t i = 0; i < labelNames_.size(); ++i) {
        if (i > 0) out += ',';
        out += labelNames_[i] + "=\"" + detail::EscapeLabelValue(key[i]) + "\"";
      }
      out += '}';
    }
    out += ' ';
    out += detail::FormatValue(value);
    out += '\n';
  }
}

}  // namespace trellick::base::metrics
