#pragma once
// A file renamed or deleted here while its upload runs. What the server holds
// under the old name is known only once the upload has ended: the version the
// file was based on, the one the upload stored, or another device's. So the
// rename or delete asks nothing of the server then; the upload, once ended,
// moves or removes its own version there, under that version's etag, and
// leaves any other.
#include <filesystem>
#include <optional>
#include <string>

#include "cloud_drive_windows/cloud_drive_record.hpp"
#include "cloud_drive_windows/placeholder_toolkit.hpp"

namespace keltrove::cloud_drive {

// Hands the rename of `source` to `target` (none: a delete) to the upload
// that runs for the file at `source`, which `state` describes as it leaves.
// A rename that replaces a file there may replace only `replaced`. False when
// no upload runs for it: the caller asks the server itself.
bool hand_over_to_upload(CloudDrive& drive, const std::filesystem::path& source, const std::filesystem::path* target,
                         const PlaceholderState& state, bool replaces = false,
                         const std::optional<std::string>& replaced = std::nullopt);

// Whether the file at `path_text` was renamed or deleted here while its
// upload runs: the server may hold it there until the upload has ended, and
// the name is not shown here again meanwhile.
bool left_while_uploading(CloudDrive& drive, const std::string& path_text);

// Ends the upload of `path`: takes it out of the uploads in flight and, when
// its file was renamed or deleted here meanwhile, settles that on the server.
// `sent` is the state the upload sent, when it got that far.
void end_upload(CloudDrive& drive, const std::filesystem::path& path, const PlaceholderState* sent);

// The same without a request, for an upload that ended by a throw: the new
// name is looked at again, and the old one may show here again.
void end_upload_quietly(CloudDrive& drive, const std::filesystem::path& path) noexcept;

}  // namespace keltrove::cloud_drive
