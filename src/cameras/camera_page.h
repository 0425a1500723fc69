// Reading a camera's time-settings page: the values its scripts assign, whether NTP is switched
// on, and the values its lists offer. The page is taken byte for byte; nothing here fails: a page
// without the expected markers gives empty texts, false and an empty set.
#pragma once

#include <set>
#include <string>
#include <string_view>

namespace trellick::cameras {

// The time settings a camera's settings page shows.
struct cameraNTPState {
  bool Enabled = false;                      // NTP synchronisation switched on
  std::string Server;                        // NTP server address, empty when none is shown
  std::string TimeZone;                      // time-zone value, empty when none is shown
  std::string Period;                        // NTP update period, as the page writes it
  std::set<std::string> SupportedTimezones;  // every option value of the page

  bool operator==(const cameraNTPState&) const = default;
};

// The first group of the first match of `pattern` (RE2 syntax) in `input`, with white space
// removed from both ends; empty when nothing matches.
std::string extractQuotedValue(std::string_view input, std::string_view pattern);

// Whether the page shows NTP switched on. Pages say so in several ways (a script assignment, a
// checked radio input, a script that checks one of the radio inputs); the first rule that decides
// gives the answer, and a page where none decides counts as off.
bool parseCameraNTPEnabled(std::string_view page);

// The values of every option element of the page (whichever list it belongs to), trimmed; empty
// values are left out.
std::set<std::string> extractOptionValues(std::string_view input);

// The state a settings page shows.
cameraNTPState parseCameraNTPState(std::string_view page);

}  // namespace trellick::cameras
