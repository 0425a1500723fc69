/*
 * Writes and reads JSON on top of the library's ordered value type. Write hands the value to
 * WriteValue, which recurses through containers and sends numbers to WriteNumber and strings to
 * WriteString. WriteString escapes quotes, backslashes, control characters, < > & and
 * U+2028/U+2029, and replaces each byte that starts no valid UTF-8 sequence with U+FFFD.
 * ToValidUtf8 and IsValidUtf8 rely on the same decoder, ValidSequence. Parse turns the library's
 * exceptions into Parse failures, and KindName and TypeMismatch build the messages that the record
 * reader reports.
 */
#include "base/json.h"

#include <charconv>
#include <cmath>

namespace trellick::base::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendU(std::string& out, unsigned cp) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xF];
}

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte there starts no valid sequence.
std::size_t ValidSequence(std::string_view s, std::size_t i, unsigned& cp) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  std::size_t n = 0;
  unsigned min = 0;
  // Lead bytes C0 and C1 could only start overlong two-byte forms, and bytes from F5 upward would
  // decode past U+10FFFF, so both fall to the return of 0.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, cp = c & 0x1Fu, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, cp = c & 0x0Fu, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, cp = c & 0x07u, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid; the caller then replaces only its lead
  // byte and moves on by one byte.
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(k) & 0x3Fu);
  }
  // Rejects overlong forms (E0 80 80 decodes to 0, below 0x800), values above U+10FFFF that an F4
  // lead can reach, and UTF-16 surrogate halves.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

void WriteNumber(std::string& out, const Value& v) {
  if (v.is_number_unsigned()) {
    out += std::to_string(v.get<std::uint64_t>());
    return;
  }
  if (v.is_number_integer()) {
    out += std::to_string(v.get<std::int64_t>());
    return;
  }
  const double f = v.get<double>();
  if (!std::isfinite(f)) {
    out += "null";
    return;
  }
  // Shortest text that reads back to the same double; exponent form for very large and very small
  // magnitudes, with a one-digit negative exponent written without its leading zero (1e-7).
  const double a = std::fabs(f);
  // Zero stays in fixed form and is written "0". A magnitude of exactly 1e-6 is written fixed as
  // 0.000001, and 1e21 switches to exponent form as 1e+21.
  const bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, f,
                           exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string text(buf, res.ptr);
  if (exp) {
    const std::size_t n = text.size();
    // Scientific form pads the exponent to two digits, so "1e-07" (n=5, 'e' at 1, '-' at 2, '0' at
    // 3) loses index 3 and becomes "1e-7". Positive exponents and three-digit exponents do not
    // match this test.
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
      text.erase(n - 2, 1);
    }
  }
  out += text;
}

void WriteValue(std::string& out, const Value& v, Style style, int depth) {
  const bool indent = style == Style::Indented;
  // In compact style this does nothing, so the output has no white space. When indented, each
  // element starts a new line with depth+1 tabs, and the closing bracket sits at the container's
  // own depth.
  auto newline = [&](int d) {
    if (!indent) return;
    out += '\n';
    out.append(static_cast<std::size_t>(d), '\t');
  };
  switch (v.type()) {
    case Value::value_t::null:
    // Discarded and binary values have no JSON text, so they are written as null and Write never
    // fails.
    case Value::value_t::discarded:
      out += "null";
      return;
    case Value::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float:
      WriteNumber(out, v);
      return;
    case Value::value_t::string:
      WriteString(out, v.get_ref<const std::string&>());
      return;
    case Value::value_t::binary:
      out += "null";
      return;
    case Value::value_t::array: {
      // Empty containers are written as [] or {} with no line break, even when indented.
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        WriteValue(out, e, style, depth + 1);
      }
      newline(depth);
      out += ']';
      return;
    }
    case Value::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      // The ordered value type keeps insertion order, so members are written in the order they
      // were added.
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        WriteString(out, it.key());
        out += indent ? ": " : ":";
        WriteValue(out, it.value(), style, depth + 1);
      }
      newline(depth);
      out += '}';
      return;
    }
  }
}

}  // namespace

void WriteString(std::string& out, std::string_view s) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '<':
        case '>':
        case '&':
          AppendU(out, c);
          break;
        default:
          if (c < 0x20) {
            AppendU(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    unsigned cp = 0;
    const std::size_t n = ValidSequence(s, i, cp);
    // Each bad byte is replaced on its own, so the two truncated bytes E2 82 give two U+FFFD: the
    // lead byte is rejected, then the lone continuation byte is rejected too.
    if (n == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD for each byte that starts no valid sequence
      ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      AppendU(out, cp);
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

std::string ToValidUtf8(std::string_view s) {
  // Valid input is copied unchanged. The extra 8 bytes reserve room for a few three-byte
  // replacements.
  if (IsValidUtf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      out += s[i++];
      continue;
    }
    unsigned cp = 0;
    const std::size_t n = ValidSequence(s, i, cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

bool IsValidUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    unsigned cp = 0;
    const std::size_t n = ValidSequence(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string Write(const Value& v, Style style) {
  std::string out;
  WriteValue(out, v, style, 0);
  return out;
}

Result<Value> Parse(std::string_view text) {
  try {
    // Parsing the whole range makes the library reject anything but white space after the value.
    return Value::parse(text.begin(), text.end());
  } catch (const Value::exception& e) {
    std::string what = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag; keep its account of the fault.
    if (!what.empty() && what.front() == '[') {
      if (auto close = what.find("] "); close != std::string::npos) what.erase(0, close + 2);
    }
    return Fail(what, FailureKind::Parse);
  }
}

// Discarded and binary values fall to the default and read "value".
std::string_view KindName(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return "bool";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float:
      return "number";
    case Value::value_t::string:
      return "string";
    case Value::value_t::array:
      return "array";
    case Value::value_t::object:
      return "object";
    default:
      return "value";
  }
}

namespace detail {

// Folds only ASCII letters; bytes from 0x80 upward must match exactly.
bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]);
    auto y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

MaybeFailure TypeMismatch(const Value& v, std::string_view field, std::string_view type) {
  std::string what = "json: cannot unmarshal ";
  what += KindName(v);
  // A number's own text goes into the message, for example "json: cannot unmarshal number 300 into
  // field x of type int".
  if (v.is_number()) what += " " + Write(v, Style::Compact);
  if (field.empty()) {
    what += " into value of type ";
  } else {
    what += " into field ";
    what += field;
    what += " of type ";
  }
  what += type;
  return Fail(std::move(what), FailureKind::Parse);
}

}  // namespace detail
}  // namespace trellick::base::json
