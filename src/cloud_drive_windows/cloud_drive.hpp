#pragma once
// The cloud-drive folder.
#include <filesystem>

#include "base/command_result.hpp"
#include "cloud_drive_windows/sync_root.hpp"
#include "framework/app.hpp"
#include "lib/app_state.hpp"

namespace keltrove::cloud_drive {

// {"connected": false} without a session; else also path, uploading,
// hydrating, pending and lastError.
base::Json cloud_drive_status();
// Stops a running session; never fails.
void stop_cloud_drive();
base::CommandResult mount_webdav_drive(framework::App& app, lib::DriveState& drive);
base::CommandResult remove_cloud_drive(lib::DriveState& drive);

}  // namespace keltrove::cloud_drive
