#pragma once
// Start at logon as an XDG autostart entry, $XDG_CONFIG_HOME/autostart/<name>.desktop.
#include <string>
#include <vector>

#include "framework/types.hpp"

namespace keltrove::framework::autostart {

std::string entry_path(const std::string& name);
Result<bool> is_enabled(const std::string& name);
Result<> enable(const std::string& name, const std::string& executable, const std::vector<std::string>& args);
Result<> disable(const std::string& name);

}  // namespace keltrove::framework::autostart
