#include "cloud_drive_windows/moved_while_uploading.hpp"

#include <set>
#include <utility>
#include <vector>

#include "cloud_drive_windows/dav_client.hpp"
#include "cloud_drive_windows/listing.hpp"
#include "cloud_drive_windows/request_verdicts.hpp"
#include "cloud_drive_windows/work_loop.hpp"
#include "platform/cloud_files/cloud_files.hpp"
#include "platform/cloud_files/path_rules.hpp"

namespace keltrove::cloud_drive {
namespace {

namespace fs = std::filesystem;
namespace cf = platform::cloud_files;
namespace rules = platform::cloud_files::path_rules;

constexpr char kCleanupFailedPrefix[] = "warning: upload of a renamed file could not be cleaned up: ";

// Takes names out of the uploads in flight (locked by the caller). A name
// that another uploading file was renamed to while this upload held it stays
// in flight for that upload now: nothing goes up under it before that
// upload's end has settled its rename.
void give_back(CloudDrive& drive, std::set<std::string>& uploads, const std::vector<std::string>& names) {
  auto moved = drive.moved_while_uploading.lock();
  for (const std::string& name : names) {
    bool taken_on = false;
    if (moved)
      for (auto& [uploaded, record] : **moved)
        if (!record.holds_now_at && !record.now_at.empty() && rules::path_text(record.now_at) == name)
          taken_on = record.holds_now_at = true;
    if (!taken_on) uploads.erase(name);
  }
}

// Takes the record of the rename or delete out, with the upload's path, and
// the name its file was renamed to, out of the uploads in flight. When that
// is to be settled (`names`), the names stay in flight until
// `release_settled`: the server holds what the upload stored until then.
std::optional<MovedWhileUploading> take_record(CloudDrive& drive, const std::string& text,
                                               std::vector<std::string>* names = nullptr) {
  std::optional<MovedWhileUploading> taken;
  auto uploads = drive.uploads_in_flight.lock();
  if (!uploads) return taken;
  if (auto moved = drive.moved_while_uploading.lock()) {
    const auto it = (*moved)->find(text);
    if (it != (*moved)->end()) {
      taken = std::move(it->second);
      (*moved)->erase(it);
    }
  }
  std::vector<std::string> held{text};
  if (taken && taken->holds_now_at) held.push_back(rules::path_text(taken->now_at));
  if (taken && names) {
    std::lock_guard<std::mutex> settling(drive.settling_mutex);
    for (const std::string& name : held) drive.settling.insert(name);
    *names = std::move(held);
    return taken;
  }
  give_back(drive, **uploads, held);
  return taken;
}

void release_settled(CloudDrive& drive, const std::vector<std::string>& names) {
  if (auto uploads = drive.uploads_in_flight.lock()) give_back(drive, **uploads, names);
  {
    std::lock_guard<std::mutex> settling(drive.settling_mutex);
    for (const std::string& name : names) drive.settling.erase(name);
  }
  drive.settled.notify_all();
}

// The old name shows here again at the next refresh, when the server keeps
// an item there.
void forget_recent_removal(CloudDrive& drive, const fs::path& path) {
  if (auto removed = drive.recently_removed.lock()) (*removed)->erase(rules::path_text(path));
}

// Whether the server's item under the old name is this device's file: the
// version the upload stored, the version it was based on or was to replace,
// or the bytes it had by size and exact time. The stored version is known by
// the etag the server answered: the server reads the file by its path, so a
// rename over that path while it read can store other bytes than the ones
// looked at.
bool is_this_devices(const Entry& entry, const MovedWhileUploading& record, const PlaceholderState* sent,
                     const std::string* stored, const std::string* replaced) {
  if (entry.is_dir()) return false;
  if (stored && entry.etag == *stored) return true;
  if (replaced && entry.etag == *replaced) return true;
  if (!record.based_on.empty() && entry.etag == record.based_on) return true;
  if (sent && etag_matches_local_file(entry.etag, sent->size, sent->modified_ms)) return true;
  return etag_matches_local_file(entry.etag, record.size, record.modified_ms);
}

void keep_other_version(CloudDrive& drive, const fs::path& path, const RemoteComponents& components,
                        const MovedWhileUploading& record) {
  forget_recent_removal(drive, path);
  const std::string done = record.now_at.empty() ? "deleted" : "renamed";
  report_drive_warning(drive, !record.based_on.empty()
                                  ? "warning: " + shown_path(components) + " was " + done +
                                        " here, but the server holds a newer version of it from another device; that "
                                        "version is kept and shows here again."
                                  : "warning: " + shown_path(components) + " was " + done +
                                        " here, but the server holds another file of that name, which this device "
                                        "never had; it is kept and shows here again.");
}

// The file carries the server item's identity (it was a placeholder, or the
// upload made it one before the rename landed): the item moves with it.
bool carries_server_identity(const fs::path& now_at, const fs::path& was_at) {
  auto state = local_placeholder_state(now_at);
  if (!state) state = local_placeholder_state(was_at);
  return state && state->is_placeholder && !state->is_dir;
}

// After the move the file is based on the version it moved: an edit made
// since then is that version's next one, not a conflict with it.
void take_moved_identity(CloudDrive& drive, const fs::path& now_at, const RemoteComponents& components) {
  auto entry = dav_propfind_entry(drive.dav, components);
  if (!entry || entry->is_dir()) return;
  const auto state = local_placeholder_state(now_at);
  if (!state || !state->is_placeholder || file_identity_etag(state->identity) == entry->etag) return;
  // The same bytes: the upload's look takes the file as that version.
  if (etag_matches_local_file(entry->etag, state->size, state->modified_ms)) return;
  const std::string identity = placeholder_identity(*entry);
  (void)cf::update_placeholder(now_at, nullptr, &identity, {}, cf::kUpdateFlagNone);
}

// The file was renamed over one whose upload runs still, and that upload
// settles the replaced file as deleted here: its end moves this file's
// version `etag` from `path` to `now_at` once its own version is gone there.
bool pass_move_on(CloudDrive& drive, const fs::path& path, const fs::path& now_at, const std::string& etag) {
  auto uploads = drive.uploads_in_flight.lock();
  if (!uploads) return false;
  auto moved = drive.moved_while_uploading.lock();
  if (!moved) return false;
  const auto it = (*moved)->find(rules::path_text(now_at));
  if (it == (*moved)->end() || !it->second.now_at.empty() || !it->second.moved_in.empty()) return false;
  MovedWhileUploading& replaced = it->second;
  replaced.moved_in = path;
  replaced.moved_in_to = now_at;
  replaced.moved_in_etag = etag;
  replaced.moved_in_goes = false;
  return true;
}

void settle(CloudDrive& drive, const fs::path& path, const MovedWhileUploading& record, const PlaceholderState* sent,
            const std::string* stored, const std::string* replaced) {
  // Back at its own name: nothing moved on the server.
  if (!record.now_at.empty() && rules::path_text(record.now_at) == rules::path_text(path)) return;
  const auto from = remote_path_components(drive, path);
  if (!from || from->empty()) return;
  auto entry = dav_propfind_entry(drive.dav, *from);
  if (!entry) {
    if (!entry.error().is_status(404)) {
      forget_recent_removal(drive, path);
      report_drive_warning(drive, kCleanupFailedPrefix + entry.error().text());
    }
    return;
  }
  if (!is_this_devices(*entry, record, sent, stored, replaced)) return keep_other_version(drive, path, *from, record);
  const Precondition checked = Precondition::version(entry->etag);
  if (!record.now_at.empty() && carries_server_identity(record.now_at, path)) {
    const auto to = remote_path_components(drive, record.now_at);
    if (to && !to->empty()) {
      // Its new name was another upload's, whose file it replaced: the
      // version stored there goes first.
      if (!record.holds_now_at) {
        if (pass_move_on(drive, path, record.now_at, entry->etag)) return;
        wait_until_settled(drive, {&record.now_at});
      }
      const bool overwrite = record.replaces && record.replaced_etag.has_value();
      const auto moved = dav_move(drive.dav, *from, *to, false, overwrite,
                                  overwrite ? Precondition::version(*record.replaced_etag) : Precondition{}, checked);
      if (moved) return take_moved_identity(drive, record.now_at, *to);
      if (moved.error().is_status(404)) return;
      // Changed or taken on the server meanwhile: its items stay, the old
      // name shows here again, and the file goes up under its new one.
      forget_recent_removal(drive, path);
      report_drive_warning(drive, kMoveFailedPrefix + moved.error().text());
      return;
    }
  }
  // A file the server had only from this upload, or one deleted here: its
  // version goes; under a new name the file goes up as a new one.
  const auto removed = dav_delete(drive.dav, *from, false, checked);
  if (removed || removed.error().is_status(404)) return;
  if (removed.error().is_status(412)) return keep_other_version(drive, path, *from, record);
  forget_recent_removal(drive, path);
  report_drive_warning(drive, kCleanupFailedPrefix + removed.error().text());
}

// The rename that replaced the upload's file, carried out on the server now
// that the name is settled.
void settle_moved_in(CloudDrive& drive, const MovedWhileUploading& record) {
  const auto from = remote_path_components(drive, record.moved_in);
  const auto to = remote_path_components(drive, record.moved_in_to);
  if (!from || !to || from->empty() || to->empty()) return;
  const Precondition version = Precondition::version(record.moved_in_etag);
  // What the record's own rename replaced is another name's; a file the
  // moved one replaced since under a new name goes under its version.
  std::optional<std::string> replaces = record.moved_in_replaces;
  if (!replaces && record.now_at.empty() && record.replaces) replaces = record.replaced_etag;
  const auto done = record.moved_in_goes
                        ? dav_delete(drive.dav, *from, false, version)
                        : dav_move(drive.dav, *from, *to, false, replaces.has_value(),
                                   replaces ? Precondition::version(*replaces) : Precondition{}, version);
  if (done || done.error().is_status(404)) return;
  // Changed elsewhere, or the name taken there meanwhile: the server keeps
  // its items, the old name shows here again and the file is looked at anew.
  forget_recent_removal(drive, record.moved_in);
  mark_path_changed(drive, rules::path_text(record.moved_in_to));
  report_drive_warning(drive, (record.moved_in_goes ? kCleanupFailedPrefix : kMoveFailedPrefix) + done.error().text());
}

// A file that moved in over the upload's name and was replaced here again:
// its version goes from where the server still holds it.
void remove_replaced_move_in(CloudDrive& drive, const fs::path& was_at, const std::string& etag) {
  const auto from = remote_path_components(drive, was_at);
  if (!from || from->empty()) return;
  const auto removed = dav_delete(drive.dav, *from, false, Precondition::version(etag));
  if (removed || removed.error().is_status(404)) return;
  // Changed elsewhere meanwhile: it stays, and shows here again.
  forget_recent_removal(drive, was_at);
  report_drive_warning(drive, kCleanupFailedPrefix + removed.error().text());
}

// The record's rename that replaced the upload's file is now `moved_in`'s.
void take_moved_in(MovedWhileUploading& record, const MovedWhileUploading& moved_in) {
  record.moved_in = moved_in.moved_in;
  record.moved_in_to = moved_in.moved_in_to;
  record.moved_in_etag = moved_in.moved_in_etag;
  record.moved_in_goes = moved_in.moved_in_goes;
  record.moved_in_replaces = moved_in.moved_in_replaces;
}

}  // namespace

bool hand_over_replaced_to_upload(CloudDrive& drive, const fs::path& replaced_at, const PlaceholderState& replaced,
                                  const fs::path& source, const std::optional<std::string>& source_etag,
                                  const std::optional<std::string>& goes_etag) {
  MovedWhileUploading moved_in;
  if (source_etag || goes_etag) {
    moved_in.moved_in = source;
    moved_in.moved_in_to = replaced_at;
    moved_in.moved_in_etag = source_etag ? *source_etag : *goes_etag;
    moved_in.moved_in_goes = !source_etag;
  }
  return hand_over_to_upload(drive, replaced_at, nullptr, replaced, false, std::nullopt, &moved_in);
}

namespace {

using InFlight = std::set<std::string>;
using MovedRecords = std::map<std::string, MovedWhileUploading>;

// The record of the uploading file renamed to `text` (or back to it), whose
// own upload's end carries out what happens to the file there now.
MovedWhileUploading* renamed_to(MovedRecords& moved, const std::string& text) {
  for (auto& [uploaded, seen] : moved)
    if (!seen.now_at.empty() && rules::path_text(seen.now_at) == text) return &seen;
  return nullptr;
}

// The synced file whose move to `path` waits for the end of the upload of
// that name, when it is the file there now.
MovedWhileUploading* waiting_move_in(MovedRecords& moved, const std::string& text) {
  const auto it = moved.find(text);
  if (it == moved.end() || it->second.moved_in.empty() || it->second.moved_in_goes ||
      rules::path_text(it->second.moved_in_to) != text)
    return nullptr;
  return renamed_to(moved, text) ? nullptr : &it->second;
}

// `hand_over_replacement`, under the locks of both.
bool hand_over_replacement_locked(MovedRecords& moved, const fs::path& path, bool plain, const fs::path* target,
                                  const std::optional<std::string>& replaced = std::nullopt) {
  const std::string text = rules::path_text(path);
  const auto it = moved.find(text);
  if (it == moved.end()) return false;
  // The file here is an uploading file renamed to this name: its own
  // upload's end carries out what happens to it now.
  if (renamed_to(moved, text)) return false;
  MovedWhileUploading& record = it->second;
  // The upload's file was renamed away, and another took the name since:
  // a new one, or one whose rename here waits for that upload's end.
  if (!record.now_at.empty() && !plain && record.moved_in.empty()) return false;
  if (!record.moved_in.empty()) {
    // The file that moved in has moved on or gone since: this is another,
    // which the server holds nothing of here when it is a new one.
    if (!waiting_move_in(moved, text)) return plain;
    if (target) {
      record.moved_in_to = *target;
      record.moved_in_replaces = replaced;
    } else {
      record.moved_in_goes = true;
    }
  }
  return true;
}

// Whether `hand_over_to_upload_locked` would take the rename or delete of
// the file at `source`.
bool would_hand_over(CloudDrive& drive, const InFlight& uploads, MovedRecords& moved, const std::string& from) {
  if (renamed_to(moved, from)) return true;
  if (!uploads.contains(from) || moved.contains(from)) return false;
  std::lock_guard<std::mutex> settling(drive.settling_mutex);
  return !drive.settling.contains(from);
}

// `hand_over_to_upload`, under the locks of both.
bool hand_over_to_upload_locked(CloudDrive& drive, InFlight& uploads, MovedRecords& moved, const fs::path& source,
                                const fs::path* target, const PlaceholderState& state, bool replaces,
                                const std::optional<std::string>& replaced, const MovedWhileUploading* moved_in) {
  const std::string from = rules::path_text(source);
  // Moved on again from the name it was renamed to.
  MovedWhileUploading* record = renamed_to(moved, from);
  if (record) {
    if (record->holds_now_at) uploads.erase(rules::path_text(record->now_at));
    record->holds_now_at = false;
  } else {
    // No upload runs for it, or the uploaded file left this name already
    // and this is another file.
    if (!uploads.contains(from)) return false;
    if (const auto left = moved.find(from); left != moved.end()) {
      // Renamed away, and a new file took the name, which nothing here
      // sent: a rename over that file is carried out once the upload's
      // end has settled what the server holds under the name.
      MovedWhileUploading& other = left->second;
      // Replaced here before, by a rename or a delete and a new file, and
      // now replaced by a rename again: what moved in then goes from where
      // the server still holds it, and this file moves in instead.
      if (moved_in && !target && other.now_at.empty()) {
        if (!other.moved_in.empty()) other.gone_after.emplace_back(other.moved_in, other.moved_in_etag);
        take_moved_in(other, *moved_in);
        return true;
      }
      if (!moved_in || other.now_at.empty() || rules::path_text(other.now_at) == from || !other.moved_in.empty() ||
          state.is_placeholder || target)
        return false;
      take_moved_in(other, *moved_in);
      return true;
    }
    // Its upload has ended and is settling the name: no end would settle
    // this.
    {
      std::lock_guard<std::mutex> settling(drive.settling_mutex);
      if (drive.settling.contains(from)) return false;
    }
    MovedWhileUploading fresh;
    if (state.is_placeholder)
      if (auto etag = file_identity_etag(state.identity)) fresh.based_on = *etag;
    fresh.size = state.size;
    fresh.modified_ms = state.modified_ms;
    record = &moved[from];
    *record = std::move(fresh);
  }
  record->now_at = target ? *target : fs::path();
  if (moved_in) {
    // What an earlier rename to this name replaced on the server is
    // replaced by the file that took the name since.
    take_moved_in(*record, *moved_in);
  } else {
    record->replaces = replaces;
    record->replaced_etag = replaced;
  }
  if (target) record->holds_now_at = uploads.insert(rules::path_text(*target)).second;
  return true;
}

}  // namespace

bool hand_over_replacement(CloudDrive& drive, const fs::path& path, const fs::path* target,
                           const std::optional<std::string>& replaced) {
  // A plain file cannot have gone up under a name whose upload runs.
  const auto state = local_placeholder_state(path);
  const bool plain = state && !state->is_placeholder && !state->is_dir;
  auto uploads = drive.uploads_in_flight.lock();
  if (!uploads) return false;
  auto moved = drive.moved_while_uploading.lock();
  if (!moved) return false;
  return hand_over_replacement_locked(**moved, path, plain, target, replaced);
}

bool moves_in_after_upload(CloudDrive& drive, const fs::path& path) {
  auto uploads = drive.uploads_in_flight.lock();
  if (!uploads) return false;
  auto moved = drive.moved_while_uploading.lock();
  return moved && waiting_move_in(**moved, rules::path_text(path)) != nullptr;
}

bool hand_over_to_upload(CloudDrive& drive, const fs::path& source, const fs::path* target,
                         const PlaceholderState& state, bool replaces, const std::optional<std::string>& replaced,
                         const MovedWhileUploading* moved_in) {
  auto uploads = drive.uploads_in_flight.lock();
  if (!uploads) return false;
  auto moved = drive.moved_while_uploading.lock();
  if (!moved) return false;
  return hand_over_to_upload_locked(drive, **uploads, **moved, source, target, state, replaces, replaced, moved_in);
}

bool hand_over_rename_over_upload(CloudDrive& drive, const fs::path& source, const fs::path& target,
                                  const PlaceholderState& state) {
  const auto replaced = local_placeholder_state(target);
  if (!replaced || replaced->is_dir || replaced->is_link) return false;
  const bool plain = !replaced->is_placeholder;
  auto uploads = drive.uploads_in_flight.lock();
  if (!uploads) return false;
  auto moved = drive.moved_while_uploading.lock();
  if (!moved) return false;
  // Both or neither: the replaced file is deleted here, as by `rm`, and the
  // moved one's upload carries its rename.
  if (!(*uploads)->contains(rules::path_text(target)) ||
      !would_hand_over(drive, **uploads, **moved, rules::path_text(source)))
    return false;
  if (!hand_over_replacement_locked(**moved, target, plain, nullptr) &&
      !hand_over_to_upload_locked(drive, **uploads, **moved, target, nullptr, *replaced, false, std::nullopt, nullptr))
    return false;
  return hand_over_to_upload_locked(drive, **uploads, **moved, source, &target, state, false, std::nullopt, nullptr);
}

bool returns_to_own_name(CloudDrive& drive, const fs::path& source, const fs::path& target) {
  const auto replaced = local_placeholder_state(target);
  if (!replaced || replaced->is_placeholder || replaced->is_dir) return false;
  auto uploads = drive.uploads_in_flight.lock();
  if (!uploads) return false;
  auto moved = drive.moved_while_uploading.lock();
  if (!moved) return false;
  const auto it = (*moved)->find(rules::path_text(target));
  return it != (*moved)->end() && !it->second.now_at.empty() && it->second.moved_in.empty() &&
         rules::path_text(it->second.now_at) == rules::path_text(source);
}

bool left_while_uploading(CloudDrive& drive, const std::string& path_text) {
  auto moved = drive.moved_while_uploading.lock();
  if (!moved) return false;
  const auto it = (*moved)->find(path_text);
  if (it == (*moved)->end()) return false;
  // Renamed away and back, with nothing moved in over it: the upload's own
  // file again, which it marks as it would have.
  const MovedWhileUploading& record = it->second;
  return record.now_at.empty() || rules::path_text(record.now_at) != path_text || !record.moved_in.empty();
}

fs::path server_place_of(CloudDrive& drive, const fs::path& path) {
  auto moved = drive.moved_while_uploading.lock();
  if (!moved) return path;
  const std::string text = rules::path_text(path);
  for (const auto& [uploaded, record] : **moved)
    if (!record.moved_in.empty() && !record.moved_in_goes && rules::path_text(record.moved_in_to) == text)
      return record.moved_in;
  return path;
}

void end_upload(CloudDrive& drive, const fs::path& path, const PlaceholderState* sent, const std::string* stored,
                const std::string* replaced) {
  // A stopping drive may no longer see its files: nothing is settled on a
  // guess, and the old name may show here again.
  if (drive.stop) return end_upload_quietly(drive, path);
  std::vector<std::string> names;
  const auto record = take_record(drive, rules::path_text(path), &names);
  if (!record) return;
  // Looked at once settled, however that ends; the names are given back
  // first.
  struct Then {
    CloudDrive& drive;
    const fs::path& path;
    const fs::path& now_at;
    const std::vector<std::string>& names;
    ~Then() {
      release_settled(drive, names);
      // What took the old name here meanwhile waited for this.
      mark_path_changed(drive, rules::path_text(path));
      if (!now_at.empty()) mark_path_changed(drive, rules::path_text(now_at));
      drive.refresh_requested = true;
    }
  } then{drive, path, record->now_at, names};
  settle(drive, path, *record, sent, stored, replaced);
  for (const auto& [was_at, etag] : record->gone_after) remove_replaced_move_in(drive, was_at, etag);
  if (!record->moved_in.empty()) settle_moved_in(drive, *record);
}

void end_upload_quietly(CloudDrive& drive, const fs::path& path) noexcept {
  // Called where a throw cannot go on: at worst the new name waits for the
  // next refresh to be looked at.
  try {
    const auto record = take_record(drive, rules::path_text(path));
    if (!record) return;
    forget_recent_removal(drive, path);
    if (!record->now_at.empty()) mark_path_changed(drive, rules::path_text(record->now_at));
    drive.refresh_requested = true;
  } catch (...) {
  }
}

void wait_until_settled(CloudDrive& drive, std::initializer_list<const fs::path*> paths) {
  // Settling asks the server at most a few times; past this bound the
  // request goes ahead as before, on what the server holds then.
  constexpr auto kSettleWait = std::chrono::seconds(60);
  std::vector<std::string> names;
  for (const fs::path* path : paths)
    if (path) names.push_back(rules::path_text(*path));
  std::unique_lock<std::mutex> settling(drive.settling_mutex);
  drive.settled.wait_for(settling, kSettleWait, [&] {
    for (const std::string& name : names)
      if (drive.settling.contains(name)) return false;
    return true;
  });
}

}  // namespace keltrove::cloud_drive
