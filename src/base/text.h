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

}  // namespace trellick::base
