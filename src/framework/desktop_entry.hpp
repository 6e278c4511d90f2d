#pragma once
// Desktop entry files: the launcher entry that installation puts into the
// applications folder, and the autostart entry. Both start the executable
// with the same Exec line.
#include <string>
#include <string_view>
#include <vector>

namespace keltrove::framework::desktop_entry {

// The Exec value: the executable and its arguments, each quoted only where
// the desktop entry rules require it, "%" doubled so it is no field code.
std::string exec_line(const std::string& executable, const std::vector<std::string>& args);

// A string value with its escapes (backslash, line break, tab, return).
std::string escape_value(std::string_view text);

// The launcher entry, to be installed as "<identifier>.desktop": its icon is
// the identifier's icon in the theme and its windows carry the identifier as
// their class.
std::string launcher_entry(const std::string& name, const std::string& identifier, const std::string& executable);

}  // namespace keltrove::framework::desktop_entry
