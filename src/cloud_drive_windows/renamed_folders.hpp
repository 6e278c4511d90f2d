#pragma once
// Folders another device renamed. The refresh meets such a folder as one that
// vanished, while the listing holds its id under the new name: the local
// folder follows it there, with what it holds, rather than showing under both
// names and being kept as a vanished folder.
#include <filesystem>
#include <vector>

#include "cloud_drive_windows/cloud_drive_record.hpp"
#include "cloud_drive_windows/listing.hpp"
#include "cloud_drive_windows/refresh.hpp"

namespace keltrove::cloud_drive {

// Moves each in-sync folder placeholder of `folder` whose name `entries`
// lack, and whose id they hold under another name, to that name. A folder
// already shown under the new name gives way when it holds only in-sync
// server items; anything else there keeps the folder where it is. True when
// a folder moved (the folder's items are then to be read again).
bool follow_renamed_folders(CloudDrive& drive, const std::filesystem::path& folder, const std::vector<Entry>& entries,
                            const LocalItemMap& local);

}  // namespace keltrove::cloud_drive
