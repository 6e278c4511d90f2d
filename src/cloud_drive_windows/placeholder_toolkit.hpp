#pragma once
// What every part of the cloud drive uses to touch a placeholder, a local name
// or the drive's bookkeeping: the answer to a platform request, the identity
// a placeholder keeps, the local state of an item, the server path of a local
// path, the name rules, the placeholders of a listing, and the warning
// channel. Nothing here makes a request or starts a thread; each lock is held
// for one lookup or insertion only.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cloud_drive_windows/cloud_drive_record.hpp"
#include "platform/cloud_files/cloud_files.hpp"

namespace keltrove::cloud_drive {

// Answers the platform request `request` came from. The parameter member of
// `type` is taken from `params`; its size is filled in here.
platform::cloud_files::Status execute_cloud_files_operation(const CallbackRequest& request,
                                                            platform::cloud_files::OperationType type,
                                                            platform::cloud_files::OperationParameters& params);

// The parsed identity: a file with the etag recorded when the placeholder was
// made, or a folder.
struct PlaceholderIdentity {
  struct File {
    std::string etag;
  };
  struct Folder {};
  std::variant<File, Folder> value;
};
// None unless the bytes are UTF-8 and begin with "f" US id or "d".
std::optional<PlaceholderIdentity> parse_placeholder_identity(std::string_view bytes);
// The etag a file placeholder's identity records; none for a folder's or an
// unreadable identity.
std::optional<std::string> file_identity_etag(std::string_view bytes);

// The local state of one item, read without reading (or fetching) its data.
struct PlaceholderState {
  // Empty for a plain item or when it could not be read.
  std::string identity;
  std::uint64_t size = 0;
  // Last write, milliseconds since 1970, negative for earlier times.
  std::int64_t modified_ms = 0;
  // The same to the nanosecond, as the file system keeps it, held at the
  // ends of its range (1677, 2262).
  std::int64_t modified_ns = 0;
  // Its change time, nanoseconds since 1970: no program can set it back.
  std::int64_t changed_ns = 0;
  std::uint32_t attributes = 0;
  // A folder, not a link to one.
  bool is_dir = false;
  // A symbolic link (or another item that names a different one).
  bool is_link = false;
  bool is_placeholder = false;
  bool in_sync = false;
  // Nothing has written to it since it was last in sync, whatever its size
  // and times say now.
  bool unwritten_since_in_sync = false;
  // Not all of the content is on disk.
  bool partial = false;
  bool partially_on_disk = false;
};
// None when the item cannot be read.
std::optional<PlaceholderState> local_placeholder_state(const std::filesystem::path& path);

platform::cloud_files::Status mark_placeholder_in_sync(const std::filesystem::path& path);

// The components of the server path of a local path: empty for the root,
// none when the path is not the root or below it.
std::optional<std::vector<std::string>> remote_path_components(const CloudDrive& drive,
                                                               const std::filesystem::path& path);

// The last component as text, or "" for a root or a path ending in "..".
// The path below the folder, as warnings show it: its components joined by "/".
std::string shown_path(const std::vector<std::string>& components);

std::string file_name_text(const std::filesystem::path& path);

// Names that are never synchronised: office lock and owner files, system
// litter, partial downloads and temporary files, and the conflict names
// made from them (a stale "Thumbs.db" kept beside another stays local too).
bool is_ignored_name(std::string_view name);
// Whether a Windows peer can hold an item of this name.
bool is_valid_windows_name(std::string_view name);

// The placeholders to create in one folder, in listing order. Each record
// owns its name and identity.
struct PlaceholderBatch {
  std::vector<platform::cloud_files::PlaceholderCreateInfo> infos;
};
// Skips entries with a name no local item can carry (reported once per drive),
// without an id, or present locally.
PlaceholderBatch build_placeholder_infos(CloudDrive& drive, const std::filesystem::path& folder,
                                         const std::vector<Entry>& entries);
platform::cloud_files::FsMetadata placeholder_fs_metadata(const Entry& entry);
// FILETIME of a time in milliseconds since 1970, 1970 itself and earlier
// times too; held at the ends of its range.
std::int64_t millis_to_file_time(std::int64_t ms);

// Moves the file or folder `path` to its conflict name of now, "name
// (conflict YYYY-MM-DD HHMMSS)", free beside it. The new path; none when no
// such name was free or the item went or was renamed meanwhile (its new name
// then comes back through the watcher). The move is the drive's own: the
// server is not asked to make it.
std::optional<std::filesystem::path> move_to_conflict_name(CloudDrive& drive, const std::filesystem::path& path,
                                                           bool is_folder);
// The conflict name of `name` now, in the drive clock's local time; attempt
// 2 and up for when the plain one is taken.
std::string conflict_name_now(CloudDrive& drive, const std::string& name, bool is_folder, unsigned attempt);

inline constexpr std::size_t kLastWarningScalars = 300;
// Keeps the first 300 characters as the drive's last warning and sends the
// whole text to its log sink.
void report_drive_warning(CloudDrive& drive, const std::string& text);
// The same, the first time `cause` is met while the drive runs, or since it
// was forgotten: a cause that lasts is told once, not at every pass.
void report_drive_warning_once(CloudDrive& drive, const std::string& cause, const std::string& text);
// What `cause` spoke of has ended: if it comes back, it is told again.
void forget_drive_warning(CloudDrive& drive, const std::string& cause);
// A worker's job threw: told once per worker and cause.
void report_worker_failure(CloudDrive& drive, const char* worker, const std::string& cause);

// Remembers a local removal so the refresh does not bring the item back yet.
void note_recently_removed(CloudDrive& drive, const std::filesystem::path& path);
// Hands the path to the change loop, which takes it once quiet for its
// quiet period; a change recorded again starts that period anew.
void mark_path_changed(CloudDrive& drive, const std::string& path_text);
// The same for a path a refresh finds not in sync. Finding it is no write: a
// quiet period already running (the file may still be being saved) is left
// to run out, so refreshes asked in quick succession never hold it back.
void mark_path_found_unsynced(CloudDrive& drive, const std::string& path_text);
bool is_upload_in_flight(CloudDrive& drive, const std::string& path_text);
// Whether a rename or delete here of the file at `path_text` is being told to
// the server, or may not be carried out in the folder yet.
bool is_name_being_changed(CloudDrive& drive, const std::string& path_text);

inline constexpr char kNameNotAllowedWarning[] =
    "warning: an item with a name Windows does not allow is only available in the web app.";

}  // namespace keltrove::cloud_drive
