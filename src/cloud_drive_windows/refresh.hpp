#pragma once
// The folder refresh: brings one local folder, and below it every populated
// placeholder folder, in line with the server's listing. Runs on kt-sync.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "cloud_drive_windows/cloud_drive_record.hpp"

namespace keltrove::cloud_drive {

// A folder's local items by their names as stored. Names are matched with
// the server's exactly: on this file system "Notes.txt" and "notes.txt" are
// two files, so neither may take the other's entry. Names, not paths: a path
// keeps each of its components, which at 100,000 items is most of a
// refresh's memory.
using LocalItemMap = std::unordered_set<std::string>;

// How long a local removal keeps the refresh from bringing the item back.
inline constexpr std::chrono::seconds kRecentlyRemovedWindow{120};
// At least this many items gone at once, and more than half of the folder's
// placeholders, look like a server-side accident rather than deletions.
inline constexpr std::size_t kMassDisappearanceMinimum = 20;

inline constexpr char kRefreshFailedPrefix[] = "warning: Keltrove folder refresh failed: ";
inline constexpr char kNewItemsNotShownPrefix[] = "warning: new items could not be shown: ";
inline constexpr char kChangedFileNotRefreshedPrefix[] = "warning: a changed file could not be refreshed (in use?): ";
// The folder's path, this text, the names that stay only here, and ".".
inline constexpr char kFolderGoneKeptInfix[] =
    " is gone from the server; what is never synchronised stays in it here: ";
// The count, then this text.
inline constexpr char kMassDisappearanceSuffix[] =
    " items disappeared from a Keltrove folder at once; they are kept locally for safety.";

// `components` are the folder's remote path components (empty for the root);
// only the top-level listing asks the server for a fresh answer.
void refresh_folder(const std::shared_ptr<CloudDrive>& drive, const std::filesystem::path& folder,
                    std::vector<std::string> components, bool top_level);

// The entries, in listing order, with no local item that were not removed
// locally within the window. Drops the window's expired records on the way.
std::vector<Entry> entries_missing_locally(const std::vector<Entry>& entries, const LocalItemMap& local,
                                           CloudDrive& drive, const std::filesystem::path& folder);

// Gives an in-sync file placeholder the entry's metadata and identity and
// drops its data, so the next read fetches the server's version. The platform
// refuses the update when the file changed locally meanwhile.
void refresh_changed_file(CloudDrive& drive, const std::filesystem::path& file, const Entry& entry);

// What the removal of a vanished folder does, found before anything goes:
// what is on the server goes, what is only here (a name never synchronised,
// a file not in sync or never uploaded, a plain folder) stays.
struct VanishedFolderPlan {
  std::filesystem::path folder;
  // In-sync file placeholders below it, and the placeholder folders left
  // empty once they are gone, deepest first.
  std::vector<std::filesystem::path> files;
  std::vector<std::filesystem::path> folders;
  // Items only here, and the placeholder folders that stay for them.
  std::vector<std::filesystem::path> kept;
  std::vector<std::filesystem::path> kept_folders;
  // Everything below it is on the server: the folder itself goes too.
  bool all_synced = false;
  // The placeholders below it, gone or not.
  std::size_t placeholders = 0;
  // How many items the removal deletes.
  std::size_t removals() const;
};
VanishedFolderPlan plan_vanished_folder(const std::filesystem::path& folder);

// Carries out the plan. Each file is looked at again just before it goes:
// one changed since stays, and so do the folders that hold it. A folder that
// keeps items only here stays, out of sync; what in it can go up is handed to
// the work loop, and one warning names what never goes up. Failures to
// delete are ignored.
void remove_vanished(CloudDrive& drive, const VanishedFolderPlan& plan);

}  // namespace keltrove::cloud_drive
