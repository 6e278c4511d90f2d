#pragma once
// The two long-running threads of a session: "kt-watch" follows the folder,
// "kt-sync" carries local changes to the server. Both return once the drive's
// stop flag is set.
#include <memory>

#include "cloud_drive_windows/cloud_drive_record.hpp"

namespace keltrove::cloud_drive {

void folder_watcher(std::shared_ptr<CloudDrive> drive);
void drive_worker_loop(std::shared_ptr<CloudDrive> drive);

}  // namespace keltrove::cloud_drive
