#pragma once
// Start at logon as an XDG autostart entry, $XDG_CONFIG_HOME/autostart/<name>.desktop.
#include <string>
#include <vector>

#include "framework/types.hpp"

namespace keltrove::framework::autostart {

// Fails when neither XDG_CONFIG_HOME nor HOME names an absolute folder: the
// entry is never placed relative to the working folder.
Result<std::string> entry_path(const std::string& name);

// The whole entry as `enable` writes it; `icon` names the installed icon
// (none when empty).
std::string entry_text(const std::string& name, const std::string& executable, const std::vector<std::string>& args,
                       const std::string& icon = {});

// Enabled when the entry is a readable file that neither hides itself
// (Hidden=true) nor is switched off (X-GNOME-Autostart-enabled=false). An
// unreadable entry reads as disabled; only a folder that cannot be searched
// is a failure.
Result<bool> is_enabled(const std::string& name);
// Writes the entry whole, so an entry that read as disabled reads as enabled.
Result<> enable(const std::string& name, const std::string& executable, const std::vector<std::string>& args,
                const std::string& icon = {});
// Removes the entry; fails with the system's not-found text when there is none.
Result<> disable(const std::string& name);

}  // namespace keltrove::framework::autostart
