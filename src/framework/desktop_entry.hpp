#pragma once
// The pieces of a desktop entry file that the autostart entry is written
// with (the installed launcher entry is generated when the build is
// configured).
#include <string>
#include <string_view>
#include <vector>

namespace keltrove::framework::desktop_entry {

// The Exec value: the executable and its arguments, each quoted only where
// the desktop entry rules require it, "%" doubled so it is no field code.
std::string exec_line(const std::string& executable, const std::vector<std::string>& args);

// A string value with its escapes (backslash, line break, tab, return).
std::string escape_value(std::string_view text);

}  // namespace keltrove::framework::desktop_entry
