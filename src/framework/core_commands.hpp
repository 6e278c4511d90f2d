#pragma once
// The framework's own command groups, which pages call as
// "plugin:<group>|<command>" once the access check allows them.
#include <string_view>

namespace keltrove::framework {

class App;

// The framework's own version, which `plugin:app|toolkit_version` reports.
inline constexpr std::string_view kToolkitVersion = "1.0.0";

// Registers the app, event, path, window and web-view groups, and answers
// the commands of the menu, image, tray and resources groups, which this
// framework does not offer to pages, with a "not supported" text.
void register_core_commands(App& app);

// The path group (path_commands.cpp).
void register_path_commands(App& app);

}  // namespace keltrove::framework
