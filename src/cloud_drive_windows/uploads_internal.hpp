#pragma once
// Shared by the upload's own files: sending it (uploads.cpp), what it does
// when the server holds another version or another item under its name
// (upload_conflicts.cpp), and making a folder on its way again when the
// server no longer has it (missing_folders.cpp).
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cloud_drive_windows/cloud_drive_record.hpp"
#include "cloud_drive_windows/placeholder_toolkit.hpp"
#include "cloud_drive_windows/upload_choice.hpp"

namespace keltrove::cloud_drive::uploads {

// The server's item of the file's name, for the choice and its actions.
struct ServerLook {
  ServerUploadFacts facts;
  std::optional<Entry> entry;
  // Why the item is not known.
  std::string error;
};

void keep_beside_servers_item(CloudDrive& drive, const std::filesystem::path& path,
                              const std::vector<std::string>& components, bool based_on_older_version);
void settle_refused_upload(CloudDrive& drive, const std::filesystem::path& path,
                           const std::vector<std::string>& components, const PlaceholderState& before,
                           const Precondition& sent_with, const ServerLook& again);
void take_as_servers_version(CloudDrive& drive, const std::filesystem::path& path, const PlaceholderState& before,
                             const Entry* entry);
// The item's folder is no longer sought, nor tried again after a pause.
void forget_retries(CloudDrive& drive, const std::filesystem::path& path);

}  // namespace keltrove::cloud_drive::uploads
