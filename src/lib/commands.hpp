#pragma once
// The application core's own command bodies.
#include "base/command_result.hpp"
#include "framework/app.hpp"
#include "lib/app_state.hpp"

namespace keltrove::lib {

using base::CommandResult;

CommandResult get_preferences(AppState& state);
CommandResult save_preferences(AppState& state, framework::App& app, const ClientPreferences& preferences);
CommandResult consume_legacy_sync_secret(AppState& state);
base::OrderedJson runtime_info(const framework::App& app);
CommandResult get_runtime_info(framework::App& app);
CommandResult quit_app(framework::App& app);
// Never returns a reply: the process ends.
void restart_app(framework::App& app);

// The build time as a number; 0 unless every character is a decimal digit.
std::uint64_t build_unix_seconds(std::string_view text);

}  // namespace keltrove::lib
