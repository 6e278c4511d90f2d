#pragma once
// The FUSE front: makes a connected sync root a real file system, so that any
// program's read of a placeholder raises FETCH_DATA, a listing of a folder
// that is not populated raises FETCH_PLACEHOLDERS, and deletes and renames
// raise their notifications, all through the driver.
//
// When switched on, connect_sync_root mounts the root folder over a backing
// folder (backing_folder_for) that holds the placeholders, their attributes
// and sparse data; disconnect_sync_root detaches it at once for new opens,
// lets programs that are saving through it finish and close their files (for
// at most ten seconds), then ends its connection; a stale mount left by a
// crashed client is detached at the next connect.
//
// A file a program changes through the mount carries a writing mark from
// its first change until the program closes it. A program cut off before
// that (past the stop's wait, by a crash of the client or a lost connection)
// leaves the mark, and so does a save in which a write, truncation or fsync
// failed (the backing folder's disk is full): open_denying_writers then
// refuses the file with kSaveCutOff, so a save cut short is never uploaded
// as the file, until a program saves the file again and closes it.
//
// Items already in the root folder when it is mounted (saved there while it
// was not) move into the backing folder, never over an item of their name:
// such an item is kept beside it under a conflict name (conflict_names.hpp)
// and a warning is logged. unregister_sync_root_path moves them back, so a
// removed drive leaves its plain files in the folder the user knows.
//
// Requests of this process pass straight through to the backing folder: the
// client's own listings, reads and writes never wait for the client. Writes
// by other programs first bring a placeholder's missing data onto disk, and
// every write holds its item against a dehydration until it has landed.
//
// The pin state shows on the mount as the user extended attribute
// "user.keltrove.pinned": "1" pinned, "0" unpinned, absent otherwise; setting
// it pins or unpins, removing it clears the state. The layer's own
// attributes are not visible through the mount and cannot be set there.
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <string>

namespace keltrove::platform::cloud_files {

inline constexpr const char* kPinnedAttr = "user.keltrove.pinned";

// Off by default, so tests that play the operating system through the driver
// alone need no FUSE. The client switches it on at start-up.
void use_fuse_front(bool on);
bool fuse_front_enabled();

// A FUSE mount at `folder` left behind by a client that is gone answers
// "not connected" (or "aborted"), or nothing at all when its client hung on
// the way out or stopped; it is detached, so the folder can be created,
// resolved and mounted again. The mount table is read first, and only such
// a mount that is not this process's own is looked at, within a bound of a
// few seconds. Anything else at `folder` is left alone.
void detach_stale_mount(const std::filesystem::path& folder);

// Whether this machine can mount: /dev/fuse present and openable. The error
// says what is missing.
std::expected<void, std::string> fuse_available();

// What keeps the cloud folder from being connected here, with the fix, or
// none: `device` (/dev/fuse) missing or not openable, or no fusermount3 in
// the folders of `search_path` (PATH's form).
std::optional<std::string> fuse_setup_problem(const std::filesystem::path& device, std::string_view search_path);
// Logs that problem for this machine once, as a warning; nothing when FUSE
// is usable. Called at start-up.
void log_fuse_setup_problem();

// $KELTROVE_CLOUD_FILES_BACKING/<key> when that is set, else
// $XDG_DATA_HOME (else ~/.local/share)/keltrove-cloud-files/backing/<key>,
// where <key> is made from the root's canonical path; empty when neither
// variable nor HOME is set (a mount then fails). The folders from
// keltrove-cloud-files down are private to the user (0700), and a mount
// tightens them when they are looser.
std::filesystem::path backing_folder_for(const std::filesystem::path& root);

// Where this process reaches an item without going through its own mount:
// the item's path in the backing folder while its root is mounted, else the
// path as it stands. Only this process's threads answer the mount, so a
// thread of it waiting there when the process is killed could never end, and
// neither could the process.
std::filesystem::path path_beside_mount(const std::filesystem::path& path);

}  // namespace keltrove::platform::cloud_files
