#include "cloud_drive_windows/sought_folders.hpp"

#include <algorithm>
#include <span>
#include <system_error>

#include "cloud_drive_windows/placeholder_toolkit.hpp"
#include "cloud_drive_windows/refresh.hpp"
#include "cloud_drive_windows/renamed_folders.hpp"
#include "platform/cloud_files/cloud_files.hpp"
#include "platform/cloud_files/fuse_front.hpp"

namespace keltrove::cloud_drive {
namespace {

namespace fs = std::filesystem;
namespace cf = platform::cloud_files;

// A server folder looked through, and how it was reached.
struct Looked {
  fs::path place;
  RemoteComponents components;
  // The server id of the folder, as the listing that showed it gave it.
  std::string id;
  // The folder whose listing showed it; none for one the refresh showed.
  std::size_t parent = kNone;
  std::vector<Entry> entries;
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
};

// Shows the listed items in a folder never opened here, as its opening would,
// and makes it count as populated. The folder must still be the placeholder
// of the server folder listed. True when all of them show.
bool show_listed_items(CloudDrive& drive, const Looked& folder) {
  const auto state = local_placeholder_state(folder.place);
  if (!state || !state->is_dir || !state->is_placeholder || folder_identity_id(state->identity) != folder.id)
    return false;
  // Opened meanwhile: its items show already.
  if (!state->partial) return true;
  LocalItemMap local;
  std::error_code ec;
  // Read beside the mount: the drive never waits on its own mount.
  for (fs::directory_iterator it(cf::path_beside_mount(folder.place), ec), end; !ec && it != end; it.increment(ec))
    local.insert(it->path().filename().native());
  if (ec) return false;
  PlaceholderBatch batch = build_placeholder_infos(
      drive, folder.place, entries_missing_locally(folder.entries, local, drive, folder.place));
  if (!batch.infos.empty()) {
    (void)cf::create_placeholders(folder.place, std::span(batch.infos), cf::kCreateFlagNone);
    // A name made since the look was shown by the folder's own opening.
    if (std::ranges::any_of(batch.infos, [](const cf::PlaceholderCreateInfo& info) {
          return info.result != 0 && info.result != cf::kAlreadyExists;
        }))
      return false;
  }
  return cf::update_placeholder(folder.place, nullptr, nullptr, {}, cf::kUpdateFlagDisableOnDemandPopulation)
      .has_value();
}

}  // namespace

std::unordered_map<std::string, fs::path> find_sought_folders(CloudDrive& drive, const std::vector<fs::path>& unlisted,
                                                              std::unordered_set<std::string> sought,
                                                              std::size_t budget) {
  std::unordered_map<std::string, fs::path> found;
  // By the index of the folder whose listing showed it.
  std::vector<std::pair<std::size_t, std::string>> shown_in;
  std::vector<Looked> queue;
  for (const fs::path& place : unlisted) {
    const auto state = local_placeholder_state(place);
    auto components = remote_path_components(drive, place);
    if (!state || !state->is_dir || !state->is_placeholder || !components) continue;
    queue.push_back({place, std::move(*components), folder_identity_id(state->identity)});
  }
  std::size_t listings = 0;
  for (std::size_t i = 0; i < queue.size() && !sought.empty() && listings < budget && !drive.stop; ++i) {
    ++listings;
    auto listing = dav_propfind_listing(drive.dav, queue[i].components, false);
    if (!listing) continue;
    for (const Entry& entry : listing->entries) {
      if (!entry.is_dir() || !entry.id || entry.id->empty()) continue;
      if (sought.erase(*entry.id) > 0) {
        shown_in.emplace_back(i, *entry.id);
        found.emplace(*entry.id, queue[i].place / entry.name);
        continue;
      }
      RemoteComponents below = queue[i].components;
      below.push_back(entry.name);
      queue.push_back({queue[i].place / entry.name, std::move(below), *entry.id, i});
    }
    queue[i].entries = std::move(listing->entries);
  }
  // The folders on the way, from the one the refresh showed down, show what
  // they hold; a folder that cannot get there stays where it is.
  for (const auto& [index, id] : shown_in) {
    std::vector<std::size_t> way;
    for (std::size_t at = index; at != Looked::kNone; at = queue[at].parent) way.push_back(at);
    const bool shown = std::all_of(way.rbegin(), way.rend(), [&](std::size_t at) {
      return show_listed_items(drive, queue[at]);
    });
    if (!shown) found.erase(id);
  }
  return found;
}

}  // namespace keltrove::cloud_drive
