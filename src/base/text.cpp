/*
 * Splits, trims and quotes text for error messages and bash command lines. ShellQuote leaves a
 * value bare only when every character is shell-literal; otherwise it wraps the value in single
 * quotes through EscapeForSingleQuotes.
 */
#include "base/text.h"

namespace trellick::base {

std::vector<std::string> SplitAt(std::string_view text, char sep) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(sep, start);
    // The last piece is whatever follows the final separator: an empty text gives one empty piece,
    // and "a,,b," gives "a", "", "b" and "".
    if (at == std::string_view::npos) {
      pieces.emplace_back(text.substr(start));
      return pieces;
    }
    pieces.emplace_back(text.substr(start, at - start));
    start = at + 1;
  }
}

std::string_view TrimSpace(std::string_view text) {
  const std::size_t first = text.find_first_not_of(kBlanks);
  // Text made only of blanks gives an empty view.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

namespace {
bool literalInShell(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
}
}  // namespace

std::string QuoteText(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
      case '\\':
        out += '\\';
        out += ch;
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
      default:
        if (c >= 0x20 && c < 0x7f) {
          out += ch;
        } else {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
        }
    }
  }
  out += '"';
  return out;
}

std::string EscapeForSingleQuotes(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    if (c == '\'') {
      // Closes the quote, adds an escaped quote and reopens it: it's becomes it'\''s.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out;
}

std::string ShellQuote(std::string_view value) {
  // An empty value starts as not literal, so it becomes '' and still counts as one shell word.
  bool literal = !value.empty();
  for (const char c : value) literal = literal && literalInShell(c);
  if (literal) return std::string(value);
  return "'" + EscapeForSingleQuotes(value) + "'";
}

}  // namespace trellick::base
