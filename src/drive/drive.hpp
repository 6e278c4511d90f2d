#pragma once
// The local WebDAV drive server: started with the user's keys in its
// environment, supervised while it runs, stopped with everything on it.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/command_result.hpp"
#include "drive/running_drive.hpp"
#include "framework/app.hpp"
#include "lib/app_state.hpp"
#include "lib/payloads.hpp"

namespace keltrove::drive {

// Overrides the location of the drive server's script.
inline constexpr char kDriveScriptVariable[] = "KELTROVE_DRIVE_SCRIPT_PATH";
inline constexpr char kDriveScriptName[] = "webdav-server.mjs";
inline constexpr std::chrono::seconds kDavReadyTimeout{60};

std::string mount_url(std::uint16_t port, const std::string& secret);

// What the drive server asks of the cloud drive, which builds on it: the
// layer above both links them before the first command. Unlinked, there is no
// cloud drive to stop, its status is {"connected": false} and the server's
// local root is the profile's "Keltrove".
struct CloudDriveLink {
  void (*stop)() = nullptr;
  base::Json (*status)() = nullptr;
  std::filesystem::path (*choose_folder)() = nullptr;
};
void link_cloud_drive(const CloudDriveLink& link);

// Stops the cloud drive, removes the drive letter and ends the server; never fails.
void stop_drives(lib::DriveState& drive);
// Drops the record of a server that has ended.
bool is_drive_running(lib::DriveState& drive);
// The running form for a record, the not-running form for none. Callers that
// read the stored record call it under the DriveState lock.
base::Json drive_status_json(const std::optional<RunningDrive>& drive);

base::CommandResult start_webdav_drive(framework::App& app, lib::AppState& state, lib::DriveState& drive,
                                       const lib::DriveStartPayload& payload);
// The same with another wait for the ready line (tests).
base::CommandResult start_webdav_drive(framework::App& app, lib::AppState& state, lib::DriveState& drive,
                                       const lib::DriveStartPayload& payload,
                                       std::chrono::milliseconds ready_timeout);
// Reader threads of drive servers still running (tests end their application
// only once these are done).
std::size_t live_server_readers();

base::CommandResult stop_webdav_drive(framework::App& app, lib::DriveState& drive);
base::CommandResult get_webdav_drive_status(framework::App& app, lib::DriveState& drive);

}  // namespace keltrove::drive

#include "drive/network_drive.hpp"
