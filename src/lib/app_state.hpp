#pragma once
// The three records that commands, hooks and background work share.
#include <map>
#include <optional>
#include <string>

#include "base/guarded.hpp"
#include "drive/running_drive.hpp"
#include "lib/preferences.hpp"
#include "platform/process.hpp"
#include "shell/installing_targets.hpp"
#include "shell/picked_folders.hpp"
#include "shell/prepared_target_kind.hpp"

namespace keltrove::lib {

inline constexpr char kLegacySecretLockFailed[] = "Legacy sync secret lock failed.";
inline constexpr char kPreferencesLockFailed[] = "Preferences lock failed.";
inline constexpr char kSyncDaemonLockFailed[] = "Sync daemon lock failed.";
inline constexpr char kPreparedTargetLockFailed[] = "Prepared target lock failed.";
inline constexpr char kDriveLockFailed[] = "Drive lock failed.";

struct AppState {
  AppState(std::optional<std::string> legacy_secret, ClientPreferences preferences)
      : legacy_sync_secret(std::move(legacy_secret)), stored_preferences(std::move(preferences)) {}

  base::Guarded<std::optional<std::string>> legacy_sync_secret;
  base::Guarded<ClientPreferences> stored_preferences;
  base::Guarded<std::optional<platform::ChildProcess>> sync_daemon;
  base::Guarded<std::map<std::string, shell::PreparedTarget>> prepared_targets;
  // Prepared paths an update installation holds (closed to chunk writes).
  shell::InstallingTargets installing_targets;
  // Folders the user chose in the client's dialogs, kept across runs.
  shell::PickedFolders picked_folders;
};

struct TrayNoticeState {
  base::Guarded<bool> notice_shown{false};
};

struct DriveState {
  base::Guarded<std::optional<drive::RunningDrive>> drive;
};

}  // namespace keltrove::lib
