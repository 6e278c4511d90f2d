// The cloud-drive session is not part of this build yet: nothing is
// connected, so there is nothing to stop. Registration is in sync_root.cpp.
#include "cloud_drive_windows/cloud_drive.hpp"

#include <unistd.h>

#include <string>

#include "base/user_dirs.hpp"
#include "drive/drive.hpp"

namespace keltrove::cloud_drive {

base::Json cloud_drive_status() {
  return base::Json{{"connected", false}, {"path", nullptr}, {"uploading", 0},
                    {"hydrating", 0},     {"pending", 0},    {"lastError", nullptr}};
}

void stop_cloud_drive() {}

base::CommandResult mount_webdav_drive(framework::App&, lib::DriveState& drive) {
  if (!drive::is_drive_running(drive)) return base::command_error("The network drive is not running.");
  return base::command_error("The cloud drive is not available in this build of Keltrove.");
}

base::CommandResult remove_cloud_drive(lib::DriveState& drive) {
  if (!drive::is_drive_running(drive)) return drive::drive_status_json(std::nullopt);
  auto slot = drive.drive.lock();
  if (!slot) return base::command_error(lib::kDriveLockFailed);
  return drive::drive_status_json(**slot);
}

}  // namespace keltrove::cloud_drive
