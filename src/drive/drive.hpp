#pragma once
// The local WebDAV drive server and its network drive.
#include "base/command_result.hpp"
#include "framework/app.hpp"
#include "lib/app_state.hpp"
#include "lib/payloads.hpp"

namespace keltrove::drive {

void stop_drives(lib::DriveState& drive);
bool is_drive_running(lib::DriveState& drive);
base::Json drive_status_json(lib::DriveState& drive);

base::CommandResult start_webdav_drive(framework::App& app, lib::AppState& state, lib::DriveState& drive,
                                       const lib::DriveStartPayload& payload);
base::CommandResult stop_webdav_drive(framework::App& app, lib::DriveState& drive);
base::CommandResult get_webdav_drive_status(framework::App& app, lib::DriveState& drive);
base::CommandResult mount_webdav_network_drive(lib::DriveState& drive);

}  // namespace keltrove::drive
