#pragma once
// The folder refresh: brings one local folder, and below it every populated
// placeholder folder, in line with the server's listing. Runs on kt-sync.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cloud_drive_windows/cloud_drive_record.hpp"

namespace keltrove::cloud_drive {

// `components` are the folder's remote path components (empty for the root);
// only the top-level listing asks the server for a fresh answer.
void refresh_folder(const std::shared_ptr<CloudDrive>& drive, const std::filesystem::path& folder,
                    std::vector<std::string> components, bool top_level);

}  // namespace keltrove::cloud_drive
