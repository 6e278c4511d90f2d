#pragma once
// The cloud-drive folder.
#include <filesystem>

#include "base/command_result.hpp"
#include "framework/app.hpp"
#include "lib/app_state.hpp"

namespace keltrove::cloud_drive {

// Removes every cloud-drive registration of the program; reports nothing.
void unregister_product_sync_roots();
// {connected, path, uploading, hydrating, pending, lastError}
base::Json cloud_drive_status();
// The cloud drive's folder, which the drive server also serves as its local root.
std::filesystem::path choose_drive_folder();
void stop_cloud_drive();
base::CommandResult mount_webdav_drive(framework::App& app, lib::DriveState& drive);
base::CommandResult remove_cloud_drive(lib::DriveState& drive);

}  // namespace keltrove::cloud_drive
