// The cloud-drive folder is not part of this build yet: nothing is ever
// registered, so there is nothing to unregister or stop, and the folder is
// always a free candidate.
#include "cloud_drive_windows/cloud_drive.hpp"

#include <unistd.h>

#include <string>

#include "base/user_dirs.hpp"
#include "drive/drive.hpp"

namespace keltrove::cloud_drive {

void unregister_product_sync_roots() {}

base::Json cloud_drive_status() {
  return base::Json{{"connected", false}, {"path", nullptr}, {"uploading", 0},
                    {"hydrating", 0},     {"pending", 0},    {"lastError", nullptr}};
}

std::filesystem::path choose_drive_folder() {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path base = base::user_profile_dir().value_or(fs::temp_directory_path(ec));
  for (const char* name : {"Keltrove", "Keltrove Drive", "Keltrove Drive 2", "Keltrove Drive 3"}) {
    const fs::path candidate = base / name;
    if (fs::is_directory(candidate, ec)) {
      fs::directory_iterator it(candidate, ec);
      if (!ec && it == fs::directory_iterator()) return candidate;
      continue;
    }
    // Metadata that cannot be read means nothing is there.
    const auto st = fs::symlink_status(candidate, ec);
    if (ec || st.type() == fs::file_type::not_found) return candidate;
  }
  return base / ("Keltrove " + std::to_string(::getpid()));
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
