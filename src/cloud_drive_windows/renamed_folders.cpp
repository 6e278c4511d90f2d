#include "cloud_drive_windows/renamed_folders.hpp"

#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "cloud_drive_windows/placeholder_toolkit.hpp"
#include "platform/cloud_files/cloud_files.hpp"
#include "platform/cloud_files/conflict_names.hpp"
#include "platform/cloud_files/fuse_front.hpp"

namespace keltrove::cloud_drive {
namespace {

namespace fs = std::filesystem;
namespace cf = platform::cloud_files;

// Whether everything in the folder is an in-sync server item, so that it
// can go: the server still holds all of it, under the folder that moves in.
bool holds_only_synced_items(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(cf::path_beside_mount(folder), ec);
  if (ec) return false;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return false;
    const fs::path item = folder / it->path().filename();
    const auto state = local_placeholder_state(item);
    if (!state || !state->is_placeholder || !state->in_sync || state->is_link || state->identity.empty()) return false;
    if (state->is_dir ? !holds_only_synced_items(item) : cf::is_held_open(item)) return false;
  }
  return true;
}

// Makes `target` free for the folder of server id `id`: it is free, or it
// holds that server folder's in-sync copy of only what the server has.
bool make_place_for(const fs::path& target, const std::string& id) {
  const fs::path beside = cf::path_beside_mount(target);
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(beside, ec))) return true;
  const auto there = local_placeholder_state(target);
  if (!there || !there->is_dir || !there->is_placeholder || !there->in_sync ||
      folder_identity_id(there->identity) != id || !holds_only_synced_items(target))
    return false;
  fs::remove_all(beside, ec);
  return !ec;
}

}  // namespace

std::string folder_identity_id(std::string_view identity) {
  constexpr std::string_view kFolder = "d\x1f";
  if (!identity.starts_with(kFolder)) return {};
  identity.remove_prefix(kFolder.size());
  return std::string(identity.substr(0, identity.find('\x1f')));
}

bool follow_renamed_folders(CloudDrive& drive, const fs::path& folder, const std::vector<Entry>& entries,
                            const LocalItemMap& local) {
  std::unordered_set<std::string_view> listed;
  // Each folder id the listing holds once, with its name.
  std::unordered_map<std::string_view, const Entry*> folders;
  std::unordered_set<std::string_view> twice;
  for (const Entry& entry : entries) {
    listed.insert(entry.name);
    if (!entry.is_dir() || !entry.id || entry.id->empty()) continue;
    if (!folders.emplace(*entry.id, &entry).second) twice.insert(*entry.id);
  }
  bool moved = false;
  for (const std::string& name : local) {
    if (drive.stop) break;
    if (listed.contains(name) || is_ignored_name(name)) continue;
    const fs::path item = folder / name;
    const auto state = local_placeholder_state(item);
    if (!state || !state->is_dir || !state->is_placeholder || !state->in_sync) continue;
    const std::string id = folder_identity_id(state->identity);
    const auto found = folders.find(id);
    if (id.empty() || found == folders.end() || twice.contains(id)) continue;
    // The refresh may show the new name already: that copy holds nothing
    // the server lacks, and the folder with this device's own takes its place.
    const fs::path target = folder / found->second->name;
    if (make_place_for(target, id) &&
        cf::rename_no_replace(cf::path_beside_mount(item), cf::path_beside_mount(target)) == 0)
      moved = true;
  }
  return moved;
}

void ListedFolders::note(const fs::path& folder, const std::vector<Entry>& entries) {
  for (const Entry& entry : entries) {
    if (!entry.is_dir() || !entry.id || entry.id->empty()) continue;
    const auto [at, first] = places_.try_emplace(*entry.id, folder / entry.name);
    if (!first) at->second.clear();
  }
}

std::optional<fs::path> ListedFolders::place_of(const std::string& id) const {
  const auto found = places_.find(id);
  if (found == places_.end() || found->second.empty()) return std::nullopt;
  return found->second;
}

void ListedFolders::listed(const fs::path& place) { listed_.insert(place.native()); }

std::vector<fs::path> ListedFolders::unlisted() const {
  std::vector<fs::path> out;
  for (const auto& [id, place] : places_)
    if (!place.empty() && !listed_.contains(place.native())) out.push_back(place);
  const auto depth = [](const fs::path& place) { return std::distance(place.begin(), place.end()); };
  std::ranges::sort(out, [&](const fs::path& a, const fs::path& b) {
    const auto da = depth(a);
    const auto db = depth(b);
    return da != db ? da < db : a < b;
  });
  return out;
}

bool move_folder_to_its_place(const fs::path& folder, const fs::path& place, const std::string& id) {
  if (id.empty() || place == folder) return false;
  // Never into itself: the listing that showed the place may be older than
  // a move made here since.
  const auto [ends, rest] = std::ranges::mismatch(folder, place);
  if (ends == folder.end()) return false;
  const auto state = local_placeholder_state(folder);
  if (!state || !state->is_dir || !state->is_placeholder || folder_identity_id(state->identity) != id) return false;
  return make_place_for(place, id) &&
         cf::rename_no_replace(cf::path_beside_mount(folder), cf::path_beside_mount(place)) == 0;
}

}  // namespace keltrove::cloud_drive
