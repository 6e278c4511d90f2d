#pragma once
// Sync runtime control: secrets, the background daemon, manual runs.
#include <filesystem>
#include <string>

#include "base/command_result.hpp"
#include "framework/app.hpp"
#include "lib/app_state.hpp"
#include "lib/payloads.hpp"

namespace keltrove::sync_runtime {

using base::CommandResult;

std::filesystem::path sync_data_dir();
std::filesystem::path sync_config_path();
std::filesystem::path sync_state_path();

CommandResult get_sync_secret(lib::AppState& state, const std::string& account_key);
CommandResult set_sync_secret(lib::AppState& state, const std::string& account_key, const std::string& secret);
CommandResult delete_sync_secret(lib::AppState& state, const std::string& account_key);
CommandResult start_sync_runtime(framework::App& app, lib::AppState& state, const lib::SyncStartPayload& payload);
CommandResult stop_sync_runtime(lib::AppState& state);
CommandResult get_sync_connection(lib::AppState& state);
CommandResult remove_sync_connection(lib::AppState& state);
CommandResult sync_now_runtime(framework::App& app, lib::AppState& state, const lib::SyncNowPayload& payload);

// Stops the daemon in the slot, waiting for it; fails only on the lock.
std::expected<void, std::string> stop_sync_daemon(lib::AppState& state);

}  // namespace keltrove::sync_runtime
