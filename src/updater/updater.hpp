#pragma once
// Verified update installation.
#include <string>

#include "base/command_result.hpp"
#include "framework/app.hpp"
#include "lib/app_state.hpp"

namespace keltrove::updater {

base::CommandResult prepare_update_target(lib::AppState& state, const std::string& file_name);
// Tasks on the asynchronous runtime.
base::CommandResult install_downloaded_update(lib::AppState& state, framework::App& app, const std::string& path);
base::CommandResult install_downloaded_update_and_quit(lib::AppState& state, framework::App& app,
                                                       const std::string& path);

}  // namespace keltrove::updater
