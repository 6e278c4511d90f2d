#pragma once
// The one command handler: selects the command by name, reads its arguments
// and replies exactly once.
#include <string_view>

#include "framework/app.hpp"

namespace keltrove::lib {

// False when the name is none of the program's commands; the invocation is
// then left untouched and the framework answers "Command {} not found".
bool dispatch_command(framework::App& app, framework::Invocation& invocation);

// The program's command names, in their permission order.
const std::vector<std::string_view>& command_names();

}  // namespace keltrove::lib
