#pragma once
// Verified update installation: an installer the page downloaded into a
// prepared path runs only when the service's release manifest publishes its
// SHA-256 digest, and then only after the client has exited.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/command_result.hpp"
#include "framework/app.hpp"
#include "lib/app_state.hpp"
#include "updater/hand_over.hpp"
#include "updater/manifest.hpp"

namespace keltrove::updater {

inline constexpr std::string_view kInstallerNotFound = "Update installer not found.";
inline constexpr std::string_view kInstallerReplaced =
    "The update installer was replaced after it was written; it is not installed.";
// Names the folder that holds the Windows system programs (cmd.exe); unset,
// cmd.exe is looked up on PATH.
inline constexpr char kSystemDirVariable[] = "KELTROVE_SYSTEM_DIR";

// "updates" in the per-user application data folder.
std::filesystem::path updates_dir();

struct UpdateSettings {
  ManifestTimeouts timeouts;
  HandOverSettings hand_over;
  // Tests point the manifest request at a loopback service instead.
  std::optional<std::string> origin_override;
  // The folder, the command interpreter and the time-outs of this client.
  static UpdateSettings standard();
};

struct CheckedInstaller {
  std::string installer;  // the validated prepared path
  std::string origin;
};

// The path must be prepared for an update and name an existing file; the
// origin comes from the stored preferences.
std::expected<CheckedInstaller, std::string> check_update_installer(lib::AppState& state, const std::string& path);

// Blocking: manifest, digest, match, move to the published name, hand-over.
// Returns the installer path that was handed over.
std::expected<std::filesystem::path, std::string> apply_downloaded_update(lib::AppState& state,
                                                                          const std::string& installer,
                                                                          const std::string& origin,
                                                                          const UpdateSettings& settings);

base::CommandResult prepare_update_target(lib::AppState& state, const std::string& file_name);

// Tasks on the asynchronous runtime: the check runs in the task, the
// verification and the hand-over on the blocking pool, and `reply` gets the
// outcome from the continuation.
using Reply = std::function<void(base::CommandResult)>;
void install_downloaded_update(lib::AppState& state, framework::App& app, const std::string& path, Reply reply);
void install_downloaded_update_and_quit(lib::AppState& state, framework::App& app, const std::string& path,
                                        Reply reply);
// As above with explicit settings (tests point them at their own folders).
void install_downloaded_update(lib::AppState& state, framework::App& app, const std::string& path, bool quit,
                               const UpdateSettings& settings, Reply reply);

}  // namespace keltrove::updater
