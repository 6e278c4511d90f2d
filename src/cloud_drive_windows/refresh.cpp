// The folder refresh. Changes made on the server by other means reach a
// populated folder only here: new items get placeholders, changed files lose
// their data, vanished items go (unless too many vanish at once), and local
// items the server does not have yet are left to the work loop. No lock is
// held while a request or a file operation runs.
#include "cloud_drive_windows/refresh.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <future>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <system_error>

#include "base/text.hpp"
#include "cloud_drive_windows/moved_while_uploading.hpp"
#include "cloud_drive_windows/placeholder_toolkit.hpp"
#include "cloud_drive_windows/renamed_folders.hpp"
#include "cloud_drive_windows/sought_folders.hpp"
#include "platform/cloud_files/cloud_files.hpp"
#include "platform/cloud_files/conflict_names.hpp"
#include "platform/cloud_files/fuse_front.hpp"
#include "platform/cloud_files/path_rules.hpp"

namespace keltrove::cloud_drive {

namespace fs = std::filesystem;
namespace cf = platform::cloud_files;
namespace rules = platform::cloud_files::path_rules;

namespace {

// Calls `visit` with each readable item of the folder; false when the folder
// itself cannot be read. The folder is read beside the mount, never through
// it (the drive never waits on its own mount); the items keep their paths.
template <class Visit>
bool for_each_item(const fs::path& folder, Visit&& visit) {
  std::error_code ec;
  fs::directory_iterator it(cf::path_beside_mount(folder), ec);
  if (ec) return false;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    visit(folder / it->path().filename());
  }
  return true;
}

LocalItemMap read_local_items(const fs::path& folder) {
  LocalItemMap local;
  for_each_item(folder, [&](const fs::path& item) { local.insert(item.filename().native()); });
  return local;
}

// A folder's items and, in the map's order, their states: none for an
// ignored name (not looked at) or an item that could not be read.
struct LocalSnapshot {
  LocalItemMap items;
  std::vector<std::optional<PlaceholderState>> states;
};

LocalSnapshot read_local_snapshot(const fs::path& folder, const std::atomic<bool>& stop) {
  LocalSnapshot snapshot;
  snapshot.items = read_local_items(folder);
  snapshot.states.reserve(snapshot.items.size());
  for (const std::string& name : snapshot.items) {
    auto& state = snapshot.states.emplace_back();
    if (stop || is_ignored_name(base::utf8_lossy(name))) continue;
    state = local_placeholder_state(folder / name);
  }
  return snapshot;
}

struct Vanished {
  fs::path path;
  bool is_dir = false;
  // The server holds an item of the other kind under the name now.
  bool kind_changed = false;
  bool is_placeholder = true;
  // A folder's server id, by which it is found where it went.
  std::string folder_id;
};

// A folder whose vanished items wait for the end of the walk: a folder among
// them may show in a folder listed further on, moved there elsewhere.
struct Postponed {
  fs::path folder;
  std::vector<Vanished> vanished;
  std::size_t placeholders = 0;
};

// What one refresh of a tree carries from folder to folder.
struct Walk {
  ListedFolders listed;
  std::vector<Postponed> postponed;
};

// Deletes a vanished file if it is still an in-sync placeholder: one changed
// since it was looked at stays, and so does one a program holds open, which
// would take along what the program saves next; a later refresh deletes it.
// The layer checks and unlinks under the item's lock, so no program's open
// or write slips in between.
void remove_if_still_synced(const fs::path& item) { (void)cf::remove_if_in_sync(item); }

// What a vanished folder holds that is on the server (in-sync placeholders)
// and what is only here. Returns whether all of it is on the server.
bool plan_vanished_tree(const fs::path& folder, VanishedFolderPlan& plan) {
  bool all_synced = true;
  const bool readable = for_each_item(folder, [&](const fs::path& item) {
    const auto state = local_placeholder_state(item);
    if (state && state->is_placeholder) ++plan.placeholders;
    // An item without a server identity never had a counterpart there.
    const bool synced = state && state->is_placeholder && state->in_sync && !state->is_link &&
                        !state->identity.empty() && !is_ignored_name(file_name_text(item));
    if (!synced) {
      plan.kept.push_back(item);
      all_synced = false;
    } else if (!state->is_dir) {
      plan.files.push_back(item);
    } else if (plan_vanished_tree(item, plan)) {
      plan.folders.push_back(item);
    } else {
      plan.kept_folders.push_back(item);
      all_synced = false;
    }
  });
  return readable && all_synced;
}

// How many names a warning lists before it counts the rest.
constexpr std::size_t kVanishedNamesShown = 10;

std::string vanished_item_shown(const CloudDrive& drive, const fs::path& item) {
  std::string shown;
  for (const std::string& piece : remote_path_components(drive, item).value_or(RemoteComponents{file_name_text(item)}))
    shown += (shown.empty() ? "" : "/") + base::utf8_lossy(piece);
  return shown;
}

// A vanished folder that holds what is only here stays, out of sync, so the
// refresh passes over it from now on; it keeps its server identity, by which
// an upload from it finds where the folder went. What can go up is handed to
// the work loop, whose upload follows the folder or makes it again and says
// so; what never goes up (names never synchronised) is named here.
void keep_vanished_local_part(CloudDrive& drive, const VanishedFolderPlan& plan) {
  std::vector<fs::path> folders = plan.kept_folders;
  folders.push_back(plan.folder);
  for (const fs::path& folder : folders)
    (void)cf::set_in_sync_state(folder, cf::InSyncState::NotInSync, cf::kSetInSyncFlagNone);
  std::vector<std::string> staying;
  for (const fs::path& item : plan.kept) {
    if (is_ignored_name(file_name_text(item))) {
      staying.push_back(vanished_item_shown(drive, item));
    } else {
      mark_path_found_unsynced(drive, rules::path_text(item));
    }
  }
  if (staying.empty()) return;
  std::string names;
  for (std::size_t i = 0; i < staying.size() && i < kVanishedNamesShown; ++i) names += (i == 0 ? "" : ", ") + staying[i];
  if (staying.size() > kVanishedNamesShown)
    names += ", and " + std::to_string(staying.size() - kVanishedNamesShown) + " more";
  report_drive_warning(drive, "warning: the folder " + vanished_item_shown(drive, plan.folder) + kFolderGoneKeptInfix +
                                  names + ".");
}

// A folder gone from the server that was kept for what only this device has
// (it is no longer in sync): its content is handed to the loop again, whose
// upload makes the folder again. Done once per session, since what the loop
// had been given did not outlive the last one.
void hand_back_kept_folder(CloudDrive& drive, const fs::path& folder) {
  for_each_item(folder, [&](const fs::path& item) {
    if (is_ignored_name(file_name_text(item))) return;
    const auto state = local_placeholder_state(item);
    if (!state || (state->is_placeholder && state->in_sync)) return;
    if (state->is_placeholder && state->is_dir) {
      hand_back_kept_folder(drive, item);
    } else {
      mark_path_found_unsynced(drive, rules::path_text(item));
    }
  });
}

// Whether a program holds a file somewhere in the folder open. Such a folder
// is not moved: the program's handle names it by its path, and what it writes
// next would fail.
bool holds_a_file_held_open(const fs::path& folder) {
  bool held = false;
  for_each_item(folder, [&](const fs::path& item) {
    if (held) return;
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(cf::path_beside_mount(item), ec))) {
      held = holds_a_file_held_open(item);
    } else {
      held = cf::is_held_open(item);
    }
  });
  return held;
}

// The server holds a file where this device has a folder that holds what
// only this device has. What the server had of the folder goes as it does
// for a vanished folder; the rest moves aside under a conflict name, as a
// plain folder again, so the loop makes it on the server anew with all it
// holds, and the server's file shows under the name.
void keep_folder_beside_servers_file(CloudDrive& drive, const VanishedFolderPlan& plan) {
  for (const fs::path& file : plan.files) remove_if_still_synced(file);
  std::error_code ec;
  for (const fs::path& below : plan.folders) fs::remove(cf::path_beside_mount(below), ec);
  const auto target = move_to_conflict_name(drive, plan.folder, true);
  if (!target) return;
  // Its old identity names the server's folder that is gone.
  for (const fs::path& kept : plan.kept_folders)
    (void)cf::revert_placeholder(*target / kept.lexically_relative(plan.folder), 0);
  (void)cf::revert_placeholder(*target, 0);
  mark_path_changed(drive, rules::path_text(*target));
  report_drive_warning(drive, "warning: the server holds a file named " + vanished_item_shown(drive, plan.folder) +
                                  " where this device has a folder; the folder is kept beside it as " +
                                  vanished_item_shown(drive, *target) + " and uploaded as a new folder.");
}

// What vanished from a folder goes, unless so much vanished at once that it
// looks like an accident on the server. `placeholders` counts the folder's
// own placeholders.
void settle_vanished(CloudDrive& drive, const fs::path& folder, const std::vector<Vanished>& vanished,
                     std::size_t placeholders) {
  // Everything that would go counts, down to the items of a vanished
  // folder, and so do the placeholders in it: a folder or a whole top
  // folder gone at once is guarded as so many files gone.
  std::vector<VanishedFolderPlan> plans;
  // Per plan: the folder is kept beside the server's file of its name.
  std::vector<bool> kept_aside;
  std::size_t gone = 0;
  for (const Vanished& item : vanished) {
    if (!item.is_dir) {
      ++gone;
      continue;
    }
    auto& plan = plans.emplace_back(plan_vanished_folder(item.path));
    // A plain folder is this device's own, even when it holds nothing.
    const bool aside = item.kind_changed && (!item.is_placeholder || !plan.all_synced);
    // Left as it is while a program holds something in it; a later refresh
    // looks again.
    if (aside && holds_a_file_held_open(item.path)) {
      plans.pop_back();
      continue;
    }
    kept_aside.push_back(aside);
    gone += aside ? plan.files.size() + plan.folders.size() : plan.removals();
    placeholders += plan.placeholders;
  }
  // Told once per folder while the guard holds there, not at every refresh.
  const std::string guarded = "mass disappearance\x1f" + rules::path_text(folder);
  if (gone >= kMassDisappearanceMinimum && 2 * gone > placeholders) {
    report_drive_warning_once(drive, guarded, "warning: " + std::to_string(gone) + kMassDisappearanceSuffix);
  } else {
    forget_drive_warning(drive, guarded);
    for (const Vanished& item : vanished)
      if (!item.is_dir) remove_if_still_synced(item.path);
    for (std::size_t i = 0; i < plans.size(); ++i) {
      if (kept_aside[i]) {
        keep_folder_beside_servers_file(drive, plans[i]);
      } else {
        remove_vanished(drive, plans[i]);
      }
    }
    // The server's items show in the places made free. One still held by a
    // program stays, and is looked at again at the next refresh as it is.
    const bool made_free = std::ranges::any_of(vanished, [](const Vanished& item) {
      std::error_code ec;
      return item.kind_changed && !fs::exists(fs::symlink_status(cf::path_beside_mount(item.path), ec));
    });
    if (made_free) drive.refresh_requested = true;
  }
}

}  // namespace

VanishedFolderPlan plan_vanished_folder(const fs::path& folder) {
  VanishedFolderPlan plan;
  plan.folder = folder;
  plan.all_synced = plan_vanished_tree(folder, plan);
  return plan;
}

std::size_t VanishedFolderPlan::removals() const {
  return files.size() + folders.size() + (all_synced ? 1 : 0);
}

void remove_vanished(CloudDrive& drive, const VanishedFolderPlan& plan) {
  for (const fs::path& file : plan.files) remove_if_still_synced(file);
  // Deepest first; a folder that something reached meanwhile is not empty,
  // and stays.
  std::error_code ec;
  for (const fs::path& folder : plan.folders) fs::remove(cf::path_beside_mount(folder), ec);
  if (plan.all_synced) {
    fs::remove(cf::path_beside_mount(plan.folder), ec);
  } else if (!plan.kept.empty()) {
    keep_vanished_local_part(drive, plan);
  }
}

std::vector<Entry> entries_missing_locally(const std::vector<Entry>& entries, const LocalItemMap& local,
                                           CloudDrive& drive, const fs::path& folder) {
  std::vector<Entry> missing;
  for (const Entry& entry : entries) {
    if (local.contains(entry.name)) continue;
    const std::string key = rules::path_text(folder / entry.name);
    bool removed_recently = false;
    if (auto removed = drive.recently_removed.lock()) {
      const auto now = drive.clock.monotonic();
      std::erase_if(**removed, [&](const auto& record) {
        return std::chrono::duration_cast<std::chrono::seconds>(now - record.second) >= kRecentlyRemovedWindow;
      });
      removed_recently = (*removed)->contains(key);
    }
    // However long its upload waits for the server's answer.
    if (!removed_recently && !left_while_uploading(drive, key)) missing.push_back(entry);
  }
  return missing;
}

void refresh_changed_file(CloudDrive& drive, const fs::path& file, const Entry& entry) {
  // A handle on the item itself, without its data: a file that is gone or
  // cannot be opened is left for the next refresh.
  const int fd = ::open(cf::path_beside_mount(file).c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  const cf::FsMetadata metadata = placeholder_fs_metadata(entry);
  const std::string identity = placeholder_identity(entry);
  // The platform refuses to drop data that changed locally since the file was
  // last in sync, so an edit landing after the state was read is kept.
  // A program holding the file open keeps the version it opened: the new
  // one comes with the first refresh after its last close.
  auto updated = cf::update_placeholder(file, &metadata, &identity, {},
                                        cf::kUpdateFlagMarkInSync | cf::kUpdateFlagDehydrate |
                                            cf::kUpdateFlagFailWhenOpen);
  if (!updated && updated.error().code != cf::kCloudFileInUse)
    report_drive_warning(drive, kChangedFileNotRefreshedPrefix + updated.error().text());
  ::close(fd);
}

namespace {

// The refresh of one folder and, depth first, of its populated placeholder
// folders. True when the folder's listing came and was compared.
bool refresh_tree(const std::shared_ptr<CloudDrive>& shared, const fs::path& folder,
                  std::vector<std::string> components, bool top_level, Walk& walk) {
  CloudDrive& drive = *shared;
  if (drive.stop) return false;
  const auto self = local_placeholder_state(folder);
  if (!self) return false;
  // Never opened: the platform asks for a fresh listing when it is. The
  // root is refreshed all the same, and counts as listed once its items are
  // shown.
  if (self->is_placeholder && self->partial && !top_level) return false;

  // The local items are looked at while the listing is on its way: both take
  // long in a large folder, one waiting on the server, the other on the
  // disk. Whatever changes after the look is checked again where it matters
  // (an update or a removal refuses an item that is no longer in sync).
  std::future<LocalSnapshot> looking;
  try {
    looking = std::async(std::launch::async, [&] { return read_local_snapshot(folder, drive.stop); });
  } catch (const std::system_error&) {
    // No thread to spare: the look follows the listing.
  }
  auto listing = dav_propfind_listing(drive.dav, components, top_level);
  LocalSnapshot snapshot = looking.valid() ? looking.get() : read_local_snapshot(folder, drive.stop);
  if (!listing) {
    if (!listing.error().is_status(404)) report_drive_warning(drive, kRefreshFailedPrefix + listing.error().text());
    return false;
  }
  if (drive.stop) return false;
  // A folder renamed elsewhere takes its new name before the names are compared.
  if (follow_renamed_folders(drive, folder, listing->entries, snapshot.items))
    snapshot = read_local_snapshot(folder, drive.stop);
  walk.listed.note(folder, listing->entries);
  walk.listed.listed(folder);
  // By exact name; of two entries of one name, the later counts.
  std::unordered_map<std::string_view, const Entry*> remote;
  remote.reserve(listing->entries.size());
  for (const Entry& entry : listing->entries) remote[entry.name] = &entry;

  const LocalItemMap& local = snapshot.items;

  bool shown = true;
  if (auto missing = entries_missing_locally(listing->entries, local, drive, folder); !missing.empty()) {
    PlaceholderBatch batch = build_placeholder_infos(drive, folder, missing);
    if (!batch.infos.empty()) {
      auto made = cf::create_placeholders(folder, std::span(batch.infos), cf::kCreateFlagNone);
      // A name that exists by now was made since the look, by the folder's
      // own listing through the mount or by a program; it is shown, and the
      // next pass sees it as any other local item.
      const auto failed = std::ranges::find_if(
          batch.infos, [](const cf::PlaceholderCreateInfo& info) { return info.result != 0 && info.result != cf::kAlreadyExists; });
      if (failed != batch.infos.end()) {
        // The call's error is its first entry's, which may be one of those.
        const bool first_is_failed = !made && made.error().code == failed->result;
        report_drive_warning(drive, kNewItemsNotShownPrefix +
                                        (first_is_failed ? made.error() : cf::Error{failed->result, {}}).text());
      }
      shown = failed == batch.infos.end();
    }
  }
  if (shown && self->partial && top_level)
    (void)cf::update_placeholder(folder, nullptr, nullptr, {}, cf::kUpdateFlagDisableOnDemandPopulation);

  std::vector<Vanished> vanished;
  std::vector<std::pair<fs::path, std::string>> subfolders;
  std::size_t placeholders = 0;
  std::size_t index = 0;
  for (const std::string& name : local) {
    const auto& state = snapshot.states[index++];
    if (!state) continue;
    const fs::path item = folder / name;
    const std::string text = rules::path_text(item);
    // Its rename or delete here may not be carried out yet: what the
    // folder holds under the name is about to change.
    if (is_upload_in_flight(drive, text) || is_name_being_changed(drive, text)) continue;
    if (state->is_placeholder) ++placeholders;

    const auto found = remote.find(name);
    if (found == remote.end()) {
      if (state->is_placeholder && state->in_sync) {
        // Never had a server counterpart recorded: nothing to compare with.
        if (!state->identity.empty())
          vanished.push_back({item, state->is_dir, false, true,
                              state->is_dir ? folder_identity_id(state->identity) : std::string()});
      } else if (!(state->is_placeholder && state->is_dir)) {
        mark_path_found_unsynced(drive, text);
      } else if (!drive.refreshed_once) {
        hand_back_kept_folder(drive, item);
      }
      continue;
    }
    const Entry& entry = *found->second;
    if (entry.is_dir() != state->is_dir) {
      // Replaced elsewhere by an item of the other kind. An in-sync file,
      // or a folder of only what the server had, goes as a vanished item
      // does, and the server's item shows in its place. A folder holding
      // more is kept beside it; a file changed here goes up as a conflict
      // copy, as the upload decides for a name the server holds a folder at.
      if (state->is_dir) {
        vanished.push_back({item, true, true, state->is_placeholder});
      } else if (state->is_placeholder && state->in_sync) {
        if (!state->identity.empty()) vanished.push_back({item, false, true});
      } else {
        mark_path_found_unsynced(drive, text);
      }
      continue;
    }
    if (state->is_dir) {
      if (state->is_placeholder) {
        subfolders.emplace_back(item, entry.name);
      } else {
        mark_path_found_unsynced(drive, text);
      }
      continue;
    }
    if (!state->is_placeholder) {
      mark_path_found_unsynced(drive, text);
      continue;
    }
    const bool same_version = file_identity_etag(state->identity).value_or("") == entry.etag;
    if (!state->in_sync) {
      // The local version goes up and becomes the newer server version.
      mark_path_found_unsynced(drive, text);
    } else if (!same_version) {
      refresh_changed_file(drive, item, entry);
    }
  }

  // A folder gone from here may show in a folder listed further on: what
  // vanished here waits for the end of the walk, which knows by then.
  if (std::ranges::any_of(vanished, [](const Vanished& item) { return !item.folder_id.empty(); })) {
    walk.postponed.push_back({folder, std::move(vanished), placeholders});
  } else {
    settle_vanished(drive, folder, vanished, placeholders);
  }

  for (auto& [path, name] : subfolders) {
    std::vector<std::string> below = components;
    below.push_back(std::move(name));
    refresh_tree(shared, path, std::move(below), false, walk);
  }
  return true;
}

// A vanished folder whose id no listing of the walk held, and that holds
// what only this device has (or what a program holds open), may have moved
// into a folder never opened here: those are looked through for it. One that
// holds only what the server has just goes, and shows at its new place when
// that is opened. Nothing is asked when nothing is sought, and a folder is
// looked for once a session.
void seek_unlisted(CloudDrive& drive, Walk& walk) {
  std::unordered_set<std::string> sought;
  for (const Postponed& waiting : walk.postponed) {
    for (const Vanished& item : waiting.vanished) {
      if (item.folder_id.empty() || walk.listed.seen(item.folder_id) || sought.contains(item.folder_id)) continue;
      if (!plan_vanished_folder(item.path).all_synced || holds_a_file_held_open(item.path))
        sought.insert(item.folder_id);
    }
  }
  if (auto looked = drive.folders_looked_for.lock()) {
    std::erase_if(sought, [&](const std::string& id) { return !(*looked)->insert(id).second; });
  }
  if (sought.empty()) return;
  for (const auto& [id, place] : find_sought_folders(drive, walk.listed.unlisted(), std::move(sought)))
    walk.listed.found(id, place);
}

// The folders whose vanished items waited for the end of the walk. A folder
// among them whose id showed in another listing follows it there, with what
// it holds, and is refreshed in its new place (which may show more such
// moves); the rest goes as it would have at once.
void settle_postponed(const std::shared_ptr<CloudDrive>& shared, Walk& walk) {
  CloudDrive& drive = *shared;
  if (!drive.stop) seek_unlisted(drive, walk);
  for (std::size_t i = 0; i < walk.postponed.size() && !drive.stop; ++i) {
    Postponed waiting = std::move(walk.postponed[i]);
    std::vector<fs::path> moved;
    std::erase_if(waiting.vanished, [&](const Vanished& item) {
      if (item.folder_id.empty()) return false;
      const auto place = walk.listed.place_of(item.folder_id);
      if (!place || !move_folder_to_its_place(item.path, *place, item.folder_id)) return false;
      moved.push_back(*place);
      // It is no longer one of the folder's placeholders.
      if (waiting.placeholders > 0) --waiting.placeholders;
      return true;
    });
    settle_vanished(drive, waiting.folder, waiting.vanished, waiting.placeholders);
    for (const fs::path& place : moved) {
      if (auto components = remote_path_components(drive, place))
        refresh_tree(shared, place, std::move(*components), false, walk);
    }
  }
}

}  // namespace

void refresh_folder(const std::shared_ptr<CloudDrive>& shared, const fs::path& folder,
                    std::vector<std::string> components, bool top_level) {
  CloudDrive& drive = *shared;
  const std::uint64_t number = top_level ? ++drive.refreshes_begun : 0;
  Walk walk;
  const bool listed = refresh_tree(shared, folder, std::move(components), top_level, walk);
  settle_postponed(shared, walk);
  if (top_level && listed && !drive.stop) {
    drive.refreshed_once = true;
    drive.refreshes_done = number;
  }
}

}  // namespace keltrove::cloud_drive
