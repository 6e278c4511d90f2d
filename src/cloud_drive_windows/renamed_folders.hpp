#pragma once
// Folders another device renamed or moved. The refresh meets such a folder as
// one that vanished, while a listing holds its id under the new name or in
// another folder: the local folder follows it there, with what it holds,
// rather than showing in both places and being kept as a vanished folder.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "cloud_drive_windows/cloud_drive_record.hpp"
#include "cloud_drive_windows/listing.hpp"
#include "cloud_drive_windows/refresh.hpp"

namespace keltrove::cloud_drive {

// The server id a folder placeholder's identity carries; empty for any other.
std::string folder_identity_id(std::string_view identity);

// Moves each in-sync folder placeholder of `folder` whose name `entries`
// lack, and whose id they hold under another name, to that name. A folder
// already shown under the new name gives way when it holds only in-sync
// server items; anything else there keeps the folder where it is. True when
// a folder moved (the folder's items are then to be read again).
bool follow_renamed_folders(CloudDrive& drive, const std::filesystem::path& folder, const std::vector<Entry>& entries,
                            const LocalItemMap& local);

// Where the folders of the listings one refresh met show here, by their id.
// A folder moved under another parent is gone from one listing and shows in
// another, met before or after it in the walk.
class ListedFolders {
 public:
  void note(const std::filesystem::path& folder, const std::vector<Entry>& entries);
  // Where the folder of this id shows; none when no listing held it, or
  // two did.
  std::optional<std::filesystem::path> place_of(const std::string& id) const;
  // Whether any listing held the folder of this id.
  bool seen(const std::string& id) const { return places_.contains(id); }
  // The folder at `place` was listed itself.
  void listed(const std::filesystem::path& place);
  // Where a folder of the listings shows here that was not listed itself (a
  // folder never opened here), fewest components first.
  std::vector<std::filesystem::path> unlisted() const;
  // The folder of this id shows at `place`, found by a listing outside the walk.
  void found(const std::string& id, const std::filesystem::path& place) { places_[id] = place; }

 private:
  // An empty path: met twice.
  std::unordered_map<std::string, std::filesystem::path> places_;
  std::unordered_set<std::string> listed_;
};

// Moves the folder placeholder `folder` of server id `id` to `place`, where
// its server folder shows now: when that name is free, or holds a copy of the
// same server folder (as the refresh shows a new item) that holds only
// in-sync server items, which gives way. The folder still has to be that
// server folder's placeholder. Done beside the mount, so the move is the
// drive's own and the server is not asked. True when it moved.
bool move_folder_to_its_place(const std::filesystem::path& folder, const std::filesystem::path& place,
                              const std::string& id);

}  // namespace keltrove::cloud_drive
