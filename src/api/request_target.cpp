/*
 * Turns a raw request target into a decoded path and a still-escaped query, and gives the helpers
 * that re-escape and clean paths and decode queries. ParseTarget splits at the first raw "?" and
 * decodes only the path. Query pairs are cut by forEachPair and decoded with "+" as a blank,
 * either all at once by ParseQuery or only as far as needed by FirstQueryValue.
 */
#include "api/request_target.h"

#include <cctype>
#include <utility>
#include <vector>

namespace trellick::api {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes, and "+" as a blank when `plusIsSpace`.
base::Result<std::string> unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // An escape needs two more characters: "%4" at the end (i=0, size 2) fails, while "%41"
      // (size 3) passes and gives 'A' (4*16+1).
      if (i + 2 >= s.size()) {
        return base::Fail("invalid URL escape \"" + std::string(s.substr(i)) + "\"");
      }
      const int hi = hexValue(s[i + 1]);
      const int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) {
        return base::Fail("invalid URL escape \"" + std::string(s.substr(i, 3)) + "\"");
      }
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::optional<RequestTarget> ParseTarget(std::string_view target) {
  if (target.empty()) return std::nullopt;
  if (target.front() != '/') {
    const std::size_t scheme = target.find("://");
    if (scheme == std::string_view::npos || scheme == 0) return std::nullopt;
    for (const char c : target.substr(0, scheme)) {
      if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '+' && c != '-' && c != '.') {
        return std::nullopt;
      }
    }
    target.remove_prefix(scheme + 3);
    const std::size_t pathStart = target.find_first_of("/?");
    target = pathStart == std::string_view::npos ? std::string_view() : target.substr(pathStart);
  }
  // The target is split before decoding, so an escaped "%3F" stays part of the path.
  const std::size_t q = target.find('?');
  auto path = UnescapePath(target.substr(0, q));
  if (!path) return std::nullopt;
  RequestTarget out;
  out.Path = std::move(path).value();
  if (q != std::string_view::npos) out.RawQuery = std::string(target.substr(q + 1));
  return out;
}

base::Result<std::string> UnescapePath(std::string_view escaped) {
  return unescape(escaped, false);
}

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (const char c : path) {
    const auto u = static_cast<unsigned char>(c);
    const bool keep = std::isalnum(u) != 0 || c == '-' || c == '_' || c == '.' || c == '~' ||
                      c == '/' || c == '$' || c == '&' || c == '+' || c == ',' || c == ':' ||
                      c == ';' || c == '=' || c == '@';
    // The ASCII bound escapes every byte from 0x80 up, whatever isalnum says under the current
    // locale; a blank becomes "%20", a byte 0xC3 "%C3".
    if (keep && u < 0x80) {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 0x0F];
    }
  }
  return out;
}

std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  // The <= lets the empty segment after a trailing "/" be visited, and start = end + 1 ends the
  // loop. "/a//b/../c/" keeps a, skips the empty segment, pops b, keeps c: "/a/c/". A ".." at the
  // root is dropped, so "/../x" gives "/x".
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    start = end + 1;
  }
  std::string out;
  for (const auto segment : segments) {
    out += '/';
    out += segment;
  }
  if (out.empty()) return "/";
  // The slash follows only the input's last character: "/a/b/.." gives "/a".
  if (!path.empty() && path.back() == '/') out += '/';
  return out;
}

namespace {

// Calls `pair(key, value)` with the raw key and value of each pair of a query that can be
// decoded at all (not empty, no ";"), in order, until it returns true.
template <class Pair>
void forEachPair(std::string_view rawQuery, Pair pair) {
  while (!rawQuery.empty()) {
    const std::size_t amp = rawQuery.find('&');
    const std::string_view text = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    // Empty pieces ("a=1&&b=2") and pieces with ";" are skipped whole. A piece without "=" has an
    // empty value, and only the first "=" splits.
    if (text.empty() || text.find(';') != std::string_view::npos) continue;
    const std::size_t eq = text.find('=');
    if (pair(text.substr(0, eq),
             eq == std::string_view::npos ? std::string_view() : text.substr(eq + 1))) {
      return;
    }
  }
}

}  // namespace

QueryValues ParseQuery(std::string_view rawQuery) {
  QueryValues values;
  forEachPair(rawQuery, [&](std::string_view rawKey, std::string_view rawValue) {
    auto key = unescape(rawKey, true);
    auto value = unescape(rawValue, true);
    // A pair is kept only when both halves decode; a repeated key appends, keeping query order.
    if (key && value) values[std::move(key).value()].push_back(std::move(value).value());
    return false;
  });
  return values;
}

std::optional<std::string> FirstQueryValue(std::string_view rawQuery, std::string_view name) {
  std::optional<std::string> found;
  forEachPair(rawQuery, [&](std::string_view rawKey, std::string_view rawValue) {
    // A key without escapes is its own decoding.
    if (rawKey.find_first_of("%+") == std::string_view::npos) {
      if (rawKey != name) return false;
    } else if (auto key = unescape(rawKey, true); !key || *key != name) {
      return false;
    }
    // A pair whose value cannot be decoded is left out, as its key would be.
    auto value = unescape(rawValue, true);
    // On a bad value the search goes on to the next pair with this key, as ParseQuery's list would
    // leave this pair out.
    if (!value) return false;
    found = std::move(value).value();
    return true;
  });
  return found;
}

}  // namespace trellick::api
