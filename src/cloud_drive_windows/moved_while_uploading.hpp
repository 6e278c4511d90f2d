#pragma once
// A file renamed or deleted here while its upload runs. What the server holds
// under the old name is known only once the upload has ended: the version the
// file was based on, the one the upload stored, or another device's. So the
// rename or delete asks nothing of the server then; the upload, once ended,
// moves or removes its own version there, under that version's etag, and
// leaves any other.
#include <filesystem>
#include <initializer_list>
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
                         const std::optional<std::string>& replaced = std::nullopt,
                         const MovedWhileUploading* moved_in = nullptr);

// A rename from `source` replaces the file at `replaced_at`, whose upload
// runs: nothing is asked of the server while it does, as the server may be
// reading that file. Once the upload has ended, the version it stored goes
// as for a delete here; then a synced source (based on `source_etag`) moves
// there on the server, and for a new file that took the place of a server
// version (`goes_etag`) that version goes from the old name. False when no
// upload runs for the file.
bool hand_over_replaced_to_upload(CloudDrive& drive, const std::filesystem::path& replaced_at,
                                  const PlaceholderState& replaced, const std::filesystem::path& source,
                                  const std::optional<std::string>& source_etag,
                                  const std::optional<std::string>& goes_etag);

// A rename of `source`, whose upload runs (`state` as it leaves), over the
// file at `target`, whose upload runs too: the replaced file counts as
// deleted here, which its upload's end settles, and the moved file's upload
// carries the rename; its version moves to the new name once the replaced
// one is gone there. False, with nothing changed, when either upload has
// ended.
bool hand_over_rename_over_upload(CloudDrive& drive, const std::filesystem::path& source,
                                  const std::filesystem::path& target, const PlaceholderState& state);

// The file that replaced an upload's file here (see above) is deleted here
// (`target` none) or renamed to `target` before that upload ended: nothing of
// it is on the server under this name, so nothing is asked of the server
// now; a synced file that moved in goes, or moves to `target`, from its old
// name once the upload has ended, replacing only the version `replaced` of a
// file there. False when the file at `path` is no such replacement.
bool hand_over_replacement(CloudDrive& drive, const std::filesystem::path& path, const std::filesystem::path* target,
                           const std::optional<std::string>& replaced = std::nullopt);

// Whether the file at `path` is a synced file renamed over a file whose
// upload runs, and its move on the server waits for that upload's end.
bool moves_in_after_upload(CloudDrive& drive, const std::filesystem::path& path);

// Whether the file at `path_text` was renamed, deleted or replaced here
// while its upload runs: the server may hold it there until the upload has
// ended, and the name is not shown here again meanwhile; the upload leaves
// whatever holds the name now alone. A file renamed away and back, with
// nothing moved in over it, has not left.
bool left_while_uploading(CloudDrive& drive, const std::string& path_text);

// Whether `source` is an uploading file renamed away from `target`, its
// upload's name, while that upload runs: moved back, it replaces only what
// took the name here since, which nothing sent.
bool returns_to_own_name(CloudDrive& drive, const std::filesystem::path& source, const std::filesystem::path& target);

// Where the server holds the file at `path` now: a file renamed here over
// one whose upload runs is still under its old name there until that
// upload's end has carried the rename out. Any other path is its own.
std::filesystem::path server_place_of(CloudDrive& drive, const std::filesystem::path& path);

// Ends the upload of `path`: takes it out of the uploads in flight and, when
// its file was renamed or deleted here meanwhile, settles that on the server.
// `sent` is the state the upload sent, when it got that far; `stored` the
// etag the server answered for the version it stored, when it named one;
// `replaced` the server version it was to replace (for a new file that took
// the place of the server's, the version it took the place of).
void end_upload(CloudDrive& drive, const std::filesystem::path& path, const PlaceholderState* sent,
                const std::string* stored = nullptr, const std::string* replaced = nullptr);

// The same without a request, for an upload that ended by a throw: the new
// name is looked at again, and the old one may show here again.
void end_upload_quietly(CloudDrive& drive, const std::filesystem::path& path) noexcept;

// Waits, within a bound, until no upload's end is being settled for these
// names: what the server holds under them is known only then.
void wait_until_settled(CloudDrive& drive, std::initializer_list<const std::filesystem::path*> paths);

}  // namespace keltrove::cloud_drive
