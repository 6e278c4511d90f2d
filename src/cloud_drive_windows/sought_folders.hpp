#pragma once
// Folders moved elsewhere into a folder this device never opened. The refresh
// lists only the folders shown here, so the id of such a folder shows in none
// of its listings. When a vanished folder holds something only here, the
// server folders the refresh did not list are looked through for its id, so
// the folder follows where it went instead of being made again under its old
// name.
#include <cstddef>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "cloud_drive_windows/cloud_drive_record.hpp"

namespace keltrove::cloud_drive {

// Listings one refresh may send to look for folders. A folder is sought once:
// the refresh that does not find it settles it as a vanished folder kept for
// what only this device has, which no later refresh seeks again. 200 listings
// look through a few hundred folders never opened here, a few seconds at
// most, while a tree far larger than that is not walked whole for one folder.
inline constexpr std::size_t kSoughtFolderListings = 200;

// Looks for the folders of the `sought` server ids below the folders shown
// here at `unlisted` (fewest components first), which the refresh did not
// list: one Depth:1 listing per folder, breadth first, until every id is
// found or `budget` listings were sent. The folders on the way to where one
// shows are populated here from those listings, as when they are opened, so
// that it can follow there. Returns where each id found shows here.
std::unordered_map<std::string, std::filesystem::path> find_sought_folders(
    CloudDrive& drive, const std::vector<std::filesystem::path>& unlisted, std::unordered_set<std::string> sought,
    std::size_t budget = kSoughtFolderListings);

}  // namespace keltrove::cloud_drive
