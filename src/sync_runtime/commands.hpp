#pragma once
// Sync runtime control: secrets, the background daemon, manual runs and the
// sync connection. The commands run on the UI thread.
#include <cstdint>
#include <expected>
#include <functional>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/command_result.hpp"
#include "framework/app.hpp"
#include "lib/app_state.hpp"
#include "lib/payloads.hpp"
#include "platform/process.hpp"
#include "sync_runtime/data_files.hpp"

namespace keltrove::sync_runtime {

using base::CommandResult;

inline constexpr char kDefaultRootName[] = "desktop-sync";
inline constexpr std::uint64_t kMinInterval = 300;
inline constexpr std::uint64_t kMaxInterval = 86400;
inline constexpr std::uint64_t kDefaultInterval = 1800;
// Of each stream of the setup run the last 64 KiB are kept (the rest is read
// and dropped), and a failure reply holds about 4 KiB of it.
inline constexpr std::size_t kSetupOutputKept = 64 * 1024;
inline constexpr std::size_t kSetupReplyBytes = 4 * 1024;

CommandResult get_sync_secret(lib::AppState& state, const std::string& account_key);
CommandResult set_sync_secret(lib::AppState& state, const std::string& account_key, const std::string& secret);
CommandResult delete_sync_secret(lib::AppState& state, const std::string& account_key);
CommandResult start_sync_runtime(framework::App& app, lib::AppState& state, const lib::SyncStartPayload& payload);
CommandResult stop_sync_runtime(lib::AppState& state);
CommandResult get_sync_connection(lib::AppState& state);
CommandResult remove_sync_connection(lib::AppState& state);
CommandResult sync_now_runtime(framework::App& app, lib::AppState& state, const lib::SyncNowPayload& payload);

// Stops the daemon in the slot and whatever it started (SIGTERM, a short
// grace, SIGKILL, then the wait, under the slot's lock); with the slot empty,
// a daemon an earlier client left running instead. Fails only on the lock.
std::expected<void, std::string> stop_sync_daemon(lib::AppState& state);

struct DaemonLaunch {
  std::filesystem::path runtime;
  std::filesystem::path script;
  std::filesystem::path config;
  std::filesystem::path state;
  std::string direction;  // any form; normalised here
  std::uint64_t interval = kDefaultInterval;
  std::string token;
  std::optional<std::string> master_key;  // trimmed here; blank counts as none
  bool skip_startup_sync = false;
};
// Starts the daemon with its output relayed and stores it in the slot.
std::expected<void, std::string> start_sync_daemon(lib::AppState& state, framework::App& app,
                                                   const DaemonLaunch& launch);
// For tests: runs with the new daemon's pid after its readers started and
// before it is asked whether it has ended, so a test can let it end first.
void set_daemon_started_hook(std::function<void(pid_t)> hook);

// "download" for that word in any ASCII letter case (trimmed), else "upload".
std::string normalize_sync_direction(std::string_view text);
// ASCII letters, digits, "-", "." and "_" kept, every other character one "_".
std::string sanitize_sync_root_name(std::string_view text);
// " (exit code N)".
std::string exit_code_suffix(int code);
// The error stream, else the output stream, trimmed; a text past
// kSetupReplyBytes keeps its end, behind "…".
std::string setup_failure_message(int exit_code, std::string_view out, std::string_view err);
std::expected<platform::ChildProcess, std::string> map_spawn_error(
    std::expected<platform::ChildProcess, std::error_code> started, const std::filesystem::path& runtime);
std::expected<int, std::string> io_error_text(const std::expected<int, std::error_code>& waited);

std::uint64_t clamp_interval(std::uint64_t seconds);
std::uint64_t clamp_concurrency(std::uint64_t count);

}  // namespace keltrove::sync_runtime
