#include "cloud_drive_windows/renamed_folders.hpp"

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

// The id a folder placeholder's identity carries; empty for any other.
std::string folder_id_of(std::string_view identity) {
  constexpr std::string_view kFolder = "d\x1f";
  if (!identity.starts_with(kFolder)) return {};
  identity.remove_prefix(kFolder.size());
  return std::string(identity.substr(0, identity.find('\x1f')));
}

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

}  // namespace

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
    const std::string id = folder_id_of(state->identity);
    const auto found = folders.find(id);
    if (id.empty() || found == folders.end() || twice.contains(id)) continue;
    const fs::path target = folder / found->second->name;
    const fs::path beside = cf::path_beside_mount(target);
    std::error_code ec;
    if (fs::exists(fs::symlink_status(beside, ec))) {
      // The refresh showed the new name already: that copy holds nothing
      // the server lacks, and the folder with this device's own takes its place.
      const auto there = local_placeholder_state(target);
      if (!there || !there->is_dir || !there->is_placeholder || !there->in_sync ||
          folder_id_of(there->identity) != id || !holds_only_synced_items(target))
        continue;
      fs::remove_all(beside, ec);
      if (ec) continue;
    }
    if (cf::rename_no_replace(cf::path_beside_mount(item), beside) == 0) moved = true;
  }
  return moved;
}

}  // namespace keltrove::cloud_drive
