// The cloud-drive commands. Registration is in sync_root.cpp, the session
// slots in session_slots.cpp.
#include "cloud_drive_windows/cloud_drive.hpp"

#include <unistd.h>

#include <string>

#include "base/user_dirs.hpp"
#include "drive/drive.hpp"

namespace keltrove::cloud_drive {

// Whether the drive is running changes only which error comes back; the mount is refused either
// way.
base::CommandResult mount_webdav_drive(framework::App&, lib::DriveState& drive) {
  if (!drive::is_drive_running(drive)) return base::command_error("The network drive is not running.");
  return base::command_error("The cloud drive is not available in this build of Keltrove.");
}

base::CommandResult remove_cloud_drive(lib::DriveState& drive) {
  // A stopped drive reports the status of no drive, without taking the slot's lock.
  if (!drive::is_drive_running(drive)) return drive::drive_status_json(std::nullopt);
  auto slot = drive.drive.lock();
  // A failed lock is returned as an error, not as a status.
  if (!slot) return base::command_error(lib::kDriveLockFailed);
  return drive::drive_status_json(**slot);
}

}  // namespace keltrove::cloud_drive
