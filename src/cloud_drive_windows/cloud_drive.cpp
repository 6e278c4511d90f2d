// The cloud-drive folder is not part of this build yet: nothing is ever
// registered, so there is nothing to unregister or stop.
#include "cloud_drive_windows/cloud_drive.hpp"

#include "drive/drive.hpp"

namespace keltrove::cloud_drive {

void unregister_product_sync_roots() {}

base::Json cloud_drive_status() {
  return base::Json{{"connected", false}, {"path", nullptr}, {"uploading", 0},
                    {"hydrating", 0},     {"pending", 0},    {"lastError", nullptr}};
}

void stop_cloud_drive() {}

base::CommandResult mount_webdav_drive(framework::App&, lib::DriveState& drive) {
  if (!drive::is_drive_running(drive)) return base::command_error("The network drive is not running.");
  return base::command_error("The cloud drive is not available in this build of Keltrove.");
}

base::CommandResult remove_cloud_drive(lib::DriveState& drive) { return drive::drive_status_json(drive); }

}  // namespace keltrove::cloud_drive
