// Values from the kernel or the configuration placed into the shell lines of the network
// subsystem (interface names, which may hold any character but "/", ":" and blanks).
#pragma once

#include <string>
#include <string_view>

namespace trellick::network {

// One word of a shell line: the value unchanged when it is made only of characters the shell
// takes literally (letters, digits and "_@%+=:,./-"), else in single quotes.
std::string ShellWord(std::string_view value);

}  // namespace trellick::network
