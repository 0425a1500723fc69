#include "time/tz_file.h"

#include <array>

namespace trellick::time {

namespace {

// Moments past these are refused rather than risk overflow; they are far beyond any clock.
constexpr std::int64_t kLatestMoment = std::int64_t{1} << 50;

// Big-endian numbers at fixed places of the file. Every read is checked against the file's length
// by the caller, through Layout.
std::uint64_t readBE(std::string_view data, std::size_t at, std::size_t bytes) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < bytes; ++i) v = (v << 8) | static_cast<unsigned char>(data[at + i]);
  return v;
}

constexpr std::size_t kHeaderSize = 44;

struct Header {
  char version = 0;
  std::uint64_t utIndicators = 0, stdIndicators = 0, leaps = 0, transitions = 0, types = 0,
                chars = 0;
};

std::optional<Header> readHeader(std::string_view file, std::size_t at) {
  if (file.size() < at || file.size() - at < kHeaderSize) return std::nullopt;
  if (file.substr(at, 4) != "TZif") return std::nullopt;
  Header h;
  h.version = file[at + 4];
  h.utIndicators = readBE(file, at + 20, 4);
  h.stdIndicators = readBE(file, at + 24, 4);
  h.leaps = readBE(file, at + 28, 4);
  h.transitions = readBE(file, at + 32, 4);
  h.types = readBE(file, at + 36, 4);
  h.chars = readBE(file, at + 40, 4);
  // Every file has at least one type, and a type's designation needs at least its terminator.
  if (h.types == 0 || h.types > 256 || h.chars == 0) return std::nullopt;
  return h;
}

// Where the parts of a data block lie; `end` is past the block.
struct Layout {
  std::size_t timeSize = 4;
  std::size_t times = 0, indices = 0, types = 0, chars = 0, end = 0;
};

Layout layoutOf(const Header& h, std::size_t dataAt, std::size_t timeSize) {
  Layout l;
  l.timeSize = timeSize;
  l.times = dataAt;
  l.indices = l.times + h.transitions * timeSize;
  l.types = l.indices + h.transitions;
  l.chars = l.types + h.types * 6;
  l.end = l.chars + h.chars + h.leaps * (timeSize + 4) + h.stdIndicators + h.utIndicators;
  return l;
}

std::int64_t transitionAt(std::string_view file, const Layout& l, std::size_t i) {
  const std::uint64_t raw = readBE(file, l.times + i * l.timeSize, l.timeSize);
  if (l.timeSize == 4) return static_cast<std::int32_t>(static_cast<std::uint32_t>(raw));
  return static_cast<std::int64_t>(raw);
}

std::optional<LocalTimeType> typeAt(std::string_view file, const Header& h, const Layout& l,
                                    std::size_t i) {
  if (i >= h.types) return std::nullopt;
  const std::size_t at = l.types + i * 6;
  LocalTimeType t;
  t.utcOffset = static_cast<std::int32_t>(static_cast<std::uint32_t>(readBE(file, at, 4)));
  t.dst = file[at + 4] != 0;
  const auto index = static_cast<unsigned char>(file[at + 5]);
  if (index >= h.chars) return std::nullopt;
  std::string_view designation = file.substr(l.chars + index, h.chars - index);
  designation = designation.substr(0, designation.find('\0'));
  t.designation = std::string(designation);
  return t;
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian), and back.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

std::int64_t yearOfDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0);
}

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  return a / b - ((a % b != 0 && (a < 0) != (b < 0)) ? 1 : 0);
}

bool isLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned monthLength(std::int64_t y, unsigned m) {
  static constexpr std::array<unsigned, 12> kDays = {31, 28, 31, 30, 31, 30,
                                                     31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// A POSIX TZ rule, read left to right.
class RuleReader {
 public:
  explicit RuleReader(std::string_view text) : s_(text) {}

  bool atEnd() const { return pos_ == s_.size(); }
  bool take(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool next(char c) const { return pos_ < s_.size() && s_[pos_] == c; }
  bool nextIsDigit() const { return pos_ < s_.size() && isDigit(s_[pos_]); }

  // A designation: three or more letters, or anything of letters, digits, "+" and "-" in "<>".
  std::optional<std::string> name() {
    if (take('<')) {
      const std::size_t start = pos_;
      while (pos_ < s_.size() &&
             (isAlpha(s_[pos_]) || isDigit(s_[pos_]) || s_[pos_] == '+' || s_[pos_] == '-')) {
        ++pos_;
      }
      const std::size_t length = pos_ - start;
      if (!take('>') || length < 3) return std::nullopt;
      return std::string(s_.substr(start, length));
    }
    const std::size_t start = pos_;
    while (pos_ < s_.size() && isAlpha(s_[pos_])) ++pos_;
    if (pos_ - start < 3) return std::nullopt;
    return std::string(s_.substr(start, pos_ - start));
  }

  // [+-]hh[:mm[:ss]] in seconds, hours at most `maxHours`.
  std::optional<std::int64_t> signedTime(int maxHours) {
    const bool negative = take('-');
    if (!negative) take('+');
    const auto hours = number(3);
    if (!hours || *hours > maxHours) return std::nullopt;
    std::int64_t seconds = *hours * 3600;
    if (take(':')) {
      const auto minutes = number(2);
      if (!minutes || *minutes > 59) return std::nullopt;
      seconds += *minutes * 60;
      if (take(':')) {
        const auto secs = number(2);
        if (!secs || *secs > 59) return std::nullopt;
        seconds += *secs;
      }
    }
    return negative ? -seconds : seconds;
  }

  std::optional<std::int64_t> number(std::size_t maxDigits) {
    const std::size_t start = pos_;
    std::int64_t v = 0;
    while (pos_ < s_.size() && isDigit(s_[pos_]) && pos_ - start < maxDigits) {
      v = v * 10 + (s_[pos_] - '0');
      ++pos_;
    }
    if (pos_ == start) return std::nullopt;
    return v;
  }

 private:
  static bool isDigit(char c) { return c >= '0' && c <= '9'; }
  static bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

  std::string_view s_;
  std::size_t pos_ = 0;
};

// The day of a change of time: "Jn" (1 to 365, February 29 never counted), "n" (0 to 365) or
// "Mm.w.d" (day d, 0 being Sunday, of week w, 5 being the last, of month m), and the local time of
// the change, two o'clock unless given.
struct ChangeDay {
  enum class Form { Julian, ZeroBased, MonthWeekDay } form = Form::MonthWeekDay;
  std::int64_t day = 0;
  unsigned month = 0, week = 0, weekday = 0;
  std::int64_t time = 2 * 3600;

  // Seconds from the epoch to the change's local time of year `y`, as if local time were UTC.
  std::int64_t localMoment(std::int64_t y) const {
    std::int64_t days = 0;
    switch (form) {
      case Form::Julian:
        days = daysFromCivil(y, 1, 1) + day - 1 + (isLeap(y) && day >= 60 ? 1 : 0);
        break;
      case Form::ZeroBased:
        days = daysFromCivil(y, 1, 1) + day;
        break;
      case Form::MonthWeekDay: {
        const std::int64_t first = daysFromCivil(y, month, 1);
        const auto firstWeekday = static_cast<unsigned>(((first % 7) + 7 + 4) % 7);  // Thursday
        unsigned dayOfMonth = 1 + (weekday + 7 - firstWeekday) % 7 + 7 * (week - 1);
        while (dayOfMonth > monthLength(y, month)) dayOfMonth -= 7;
        days = first + dayOfMonth - 1;
        break;
      }
    }
    return days * 86400 + time;
  }
};

std::optional<ChangeDay> readChangeDay(RuleReader& r) {
  ChangeDay c;
  if (r.take('J')) {
    c.form = ChangeDay::Form::Julian;
    const auto n = r.number(3);
    if (!n || *n < 1 || *n > 365) return std::nullopt;
    c.day = *n;
  } else if (r.take('M')) {
    const auto m = r.number(2);
    if (!m || *m < 1 || *m > 12 || !r.take('.')) return std::nullopt;
    const auto w = r.number(1);
    if (!w || *w < 1 || *w > 5 || !r.take('.')) return std::nullopt;
    const auto d = r.number(1);
    if (!d || *d > 6) return std::nullopt;
    c.month = static_cast<unsigned>(*m);
    c.week = static_cast<unsigned>(*w);
    c.weekday = static_cast<unsigned>(*d);
  } else {
    c.form = ChangeDay::Form::ZeroBased;
    const auto n = r.number(3);
    if (!n || *n > 365) return std::nullopt;
    c.day = *n;
  }
  if (r.take('/')) {
    const auto t = r.signedTime(167);
    if (!t) return std::nullopt;
    c.time = *t;
  }
  return c;
}

}  // namespace

std::optional<LocalTimeType> LookUpPosixRule(std::string_view rule, std::int64_t unixSeconds) {
  if (unixSeconds > kLatestMoment || unixSeconds < -kLatestMoment) return std::nullopt;
  RuleReader r(rule);
  LocalTimeType standard;
  auto standardName = r.name();
  // The offset is what local time adds to reach UTC: "CET-1" is one hour east.
  const auto standardOffset = standardName ? r.signedTime(24) : std::nullopt;
  if (!standardOffset) return std::nullopt;
  standard.designation = std::move(*standardName);
  standard.utcOffset = static_cast<std::int32_t>(-*standardOffset);
  if (r.atEnd()) return standard;

  LocalTimeType daylight;
  auto daylightName = r.name();
  if (!daylightName) return std::nullopt;
  daylight.designation = std::move(*daylightName);
  daylight.dst = true;
  daylight.utcOffset = standard.utcOffset + 3600;
  if (!r.next(',') && !r.atEnd()) {
    const auto offset = r.signedTime(24);
    if (!offset) return std::nullopt;
    daylight.utcOffset = static_cast<std::int32_t>(-*offset);
  }
  ChangeDay start, end;
  if (r.atEnd()) {
    // No rule: the C library's default, the United States' rule.
    start.month = 3, start.week = 2, start.weekday = 0;
    end.month = 11, end.week = 1, end.weekday = 0;
  } else {
    if (!r.take(',')) return std::nullopt;
    auto s = readChangeDay(r);
    if (!s || !r.take(',')) return std::nullopt;
    auto e = readChangeDay(r);
    if (!e || !r.atEnd()) return std::nullopt;
    start = *s;
    end = *e;
  }

  // The change to daylight-saving time happens at a standard local time, the change back at a
  // daylight-saving one. Both of the year that the moment falls in, in standard time.
  const std::int64_t year = yearOfDays(floorDiv(unixSeconds + standard.utcOffset, 86400));
  const std::int64_t daylightFrom = start.localMoment(year) - standard.utcOffset;
  const std::int64_t daylightUntil = end.localMoment(year) - daylight.utcOffset;
  const bool inDaylight = daylightFrom < daylightUntil
                              ? unixSeconds >= daylightFrom && unixSeconds < daylightUntil
                              : !(unixSeconds >= daylightUntil && unixSeconds < daylightFrom);
  return inDaylight ? daylight : standard;
}

std::optional<LocalTimeType> LookUpTzif(std::string_view file, std::int64_t unixSeconds) {
  auto header = readHeader(file, 0);
  if (!header) return std::nullopt;
  std::size_t dataAt = kHeaderSize;
  std::size_t timeSize = 4;
  if (header->version != '\0') {
    // Version 2 and later repeat the data with 64-bit times after the version 1 block, then give
    // the footer.
    const std::size_t second = layoutOf(*header, dataAt, 4).end;
    header = readHeader(file, second);
    if (!header) return std::nullopt;
    dataAt = second + kHeaderSize;
    timeSize = 8;
  }
  const Layout layout = layoutOf(*header, dataAt, timeSize);
  if (layout.end > file.size()) return std::nullopt;

  std::string_view footer;
  if (timeSize == 8) {
    const std::string_view rest = file.substr(layout.end);
    const std::size_t close = rest.find('\n', 1);
    if (!rest.empty() && rest.front() == '\n' && close != std::string_view::npos) {
      footer = rest.substr(1, close - 1);
    }
  }

  const std::uint64_t count = header->transitions;
  if (count == 0 || unixSeconds < transitionAt(file, layout, 0)) {
    if (count == 0 && !footer.empty()) return LookUpPosixRule(footer, unixSeconds);
    return typeAt(file, *header, layout, 0);
  }
  // The last transition at or before the moment.
  std::size_t low = 0, high = count;
  while (high - low > 1) {
    const std::size_t middle = low + (high - low) / 2;
    if (transitionAt(file, layout, middle) <= unixSeconds) {
      low = middle;
    } else {
      high = middle;
    }
  }
  if (low == count - 1 && !footer.empty()) return LookUpPosixRule(footer, unixSeconds);
  return typeAt(file, *header, layout, static_cast<unsigned char>(file[layout.indices + low]));
}

}  // namespace trellick::time
