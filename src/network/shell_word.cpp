/*
 * Quotes a value as one shell word: literal-only values pass unchanged, others go into single
 * quotes.
 */
#include "network/shell_word.h"

namespace trellick::network {

std::string ShellWord(std::string_view value) {
  auto literal = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
  };
  bool plain = !value.empty();
  for (const char c : value) plain = plain && literal(c);
  if (plain) return std::string(value);
  std::string out = "'";
  for (const char c : value) {
    if (c == '\'') {
      // Closes the quote, adds an escaped quote and reopens: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace trellick::network
