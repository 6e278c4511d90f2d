#pragma once
// The two long-running threads of a session: "kt-watch" follows the folder,
// "kt-sync" carries local changes to the server. Both return once the drive's
// stop flag is set.
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "cloud_drive_windows/cloud_drive_record.hpp"

namespace keltrove::cloud_drive {

void folder_watcher(std::shared_ptr<CloudDrive> drive);
void drive_worker_loop(std::shared_ptr<CloudDrive> drive);

// The two fields a file etag of the drive server starts with: the size in
// bytes and the modification time in milliseconds since 1970, each ended by
// "-"; the time, before 1970, carries a "-" of its own ("12--1000-x"). None
// when the field is missing or not a plain decimal number.
std::optional<std::uint64_t> etag_size_field(std::string_view etag);
std::optional<std::int64_t> etag_time_field(std::string_view etag);
// Whether a placeholder whose etag is `etag` still holds the server's
// version: the same size and the same time, to the millisecond.
bool etag_matches_local_file(std::string_view etag, std::uint64_t size, std::int64_t modified_ms);

}  // namespace keltrove::cloud_drive
