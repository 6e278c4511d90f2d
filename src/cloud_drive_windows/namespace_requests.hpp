#pragma once
// The workers behind population ("kt-populate"), delete ("kt-delete") and
// rename ("kt-rename") requests, and their answers to the platform.
#include <cstdint>
#include <filesystem>
#include <memory>

#include "cloud_drive_windows/cloud_drive_record.hpp"
#include "platform/cloud_files/cloud_files.hpp"

namespace keltrove::cloud_drive {

void fetch_placeholders_worker(CallbackRequest request, std::shared_ptr<CloudDrive> drive);
// A failed population; an error of this answer is dropped.
void answer_population_failure(const CallbackRequest& request);

// The completion status for deleting `path` on the server. With
// `only_if_empty` (a folder deleted on its own, not moved away with its
// items) a folder that still holds items on the server is kept.
platform::cloud_files::NtStatus delete_on_server(CloudDrive& drive, const std::filesystem::path& path, bool is_directory,
                                                 bool only_if_empty = false);
void acknowledge_delete(const CallbackRequest& request, platform::cloud_files::NtStatus status);
void delete_worker(CallbackRequest request, std::shared_ptr<CloudDrive> drive, bool is_directory);

// The completion status for renaming or moving `source` to `target`;
// `replaces_target` when the rename replaces an item at the target.
platform::cloud_files::NtStatus rename_status(CloudDrive& drive, const std::filesystem::path& source,
                            const std::filesystem::path& target, bool source_in_scope, bool target_in_scope,
                            bool is_directory, bool replaces_target = false);
void acknowledge_rename(const CallbackRequest& request, platform::cloud_files::NtStatus status);
void rename_worker(CallbackRequest request, std::filesystem::path target, std::shared_ptr<CloudDrive> drive,
                   bool source_in_scope, bool target_in_scope, bool is_directory, bool replaces_target = false);

}  // namespace keltrove::cloud_drive
