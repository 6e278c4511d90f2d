// Sync runtime control. The folder-sync connection is not part of this build
// yet: the data-file locations and the daemon slot are real, the commands that
// would start the sync runtime say that it is not available.
#include "sync_runtime/commands.hpp"

#include "base/user_dirs.hpp"
#include "sync_runtime/secrets.hpp"

namespace keltrove::sync_runtime {
namespace fs = std::filesystem;
namespace {

constexpr char kNotAvailable[] = "Folder sync is not available in this build of Keltrove.";

}  // namespace

fs::path sync_data_dir() {
  return base::user_profile_dir().value_or(base::current_dir_or_dot()) / ".keltrove-sync";
}

fs::path sync_config_path() { return sync_data_dir() / "config.json"; }
fs::path sync_state_path() { return sync_data_dir() / "state.json"; }

std::expected<void, std::string> stop_sync_daemon(lib::AppState& state) {
  auto slot = state.sync_daemon.lock();
  if (!slot) return std::unexpected(std::string(lib::kSyncDaemonLockFailed));
  if (auto child = std::exchange(**slot, std::nullopt)) {
    (void)child->kill();
    (void)child->wait();
  }
  return {};
}

CommandResult get_sync_secret(lib::AppState& state, const std::string& account_key) {
  auto prefs = lib::current_preferences(state);
  if (!prefs) return base::command_error(prefs.error());
  auto secret = read_sync_secret(prefs->web_base_url, account_key);
  if (!secret) return base::command_error(secret.error());
  if (!*secret) return nullptr;
  return **secret;
}

CommandResult set_sync_secret(lib::AppState& state, const std::string& account_key, const std::string& secret) {
  auto prefs = lib::current_preferences(state);
  if (!prefs) return base::command_error(prefs.error());
  if (auto written = write_sync_secret(prefs->web_base_url, account_key, secret); !written) {
    return base::command_error(written.error());
  }
  if (auto legacy = state.legacy_sync_secret.lock()) **legacy = std::nullopt;
  return true;
}

CommandResult delete_sync_secret(lib::AppState& state, const std::string& account_key) {
  auto prefs = lib::current_preferences(state);
  if (!prefs) return base::command_error(prefs.error());
  auto entry = open_sync_secret_entry(prefs->web_base_url, account_key);
  if (!entry) return base::command_error(entry.error());
  if (auto removed = entry->delete_credential(); !removed && !removed.error().not_found) {
    return base::command_error(removed.error().text);
  }
  if (auto legacy = state.legacy_sync_secret.lock()) **legacy = std::nullopt;
  return true;
}
CommandResult start_sync_runtime(framework::App&, lib::AppState&, const lib::SyncStartPayload&) {
  return base::command_error(kNotAvailable);
}

CommandResult stop_sync_runtime(lib::AppState& state) {
  if (auto stopped = stop_sync_daemon(state); !stopped) return base::command_error(stopped.error());
  return true;
}

CommandResult get_sync_connection(lib::AppState&) { return base::command_error(kNotAvailable); }
CommandResult remove_sync_connection(lib::AppState&) { return base::command_error(kNotAvailable); }
CommandResult sync_now_runtime(framework::App&, lib::AppState&, const lib::SyncNowPayload&) {
  return base::command_error(kNotAvailable);
}

}  // namespace keltrove::sync_runtime
