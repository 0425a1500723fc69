// Small text helpers shared by the units that read command output and files.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace trellick::base {

// White space as the host's tools print it.
inline constexpr std::string_view kBlanks = " \t\r\n\v\f";

// The pieces of `text` between occurrences of `sep`, empty pieces included.
std::vector<std::string> SplitAt(std::string_view text, char sep);

// `text` without leading and trailing white space.
std::string_view TrimSpace(std::string_view text);

// `text` in double quotes, as error texts show a value that was not understood: quotes and
// backslashes escaped, line feed, carriage return and tab as \n, \r and \t, any other byte outside
// printable ASCII as \xHH.
std::string QuoteText(std::string_view text);

// Values in shell lines. Every value the agent places into a `bash -c` line from a request, a file
// or the kernel goes through one of these (or is checked against a strict pattern first).
//
// One word of the line: the value unchanged when it is made only of characters the shell takes
// literally (letters, digits and "_@%+=:,./-"), else in single quotes.
std::string ShellQuote(std::string_view value);
// A value placed between single quotes that the line already has (TZ='VALUE'): every single
// quote in it closes the quoting, adds an escaped quote and opens it again.
std::string EscapeForSingleQuotes(std::string_view value);

}  // namespace trellick::base
