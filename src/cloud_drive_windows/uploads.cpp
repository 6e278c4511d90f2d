#include "cloud_drive_windows/uploads.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <optional>

#include "cloud_drive_windows/moved_while_uploading.hpp"
#include "cloud_drive_windows/named_workers.hpp"
#include "cloud_drive_windows/placeholder_toolkit.hpp"
#include "cloud_drive_windows/renamed_folders.hpp"
#include "cloud_drive_windows/upload_choice.hpp"
#include "cloud_drive_windows/work_loop.hpp"
#include "platform/cloud_files/cloud_files.hpp"
#include "platform/cloud_files/conflict_names.hpp"
#include "platform/cloud_files/fuse_front.hpp"
#include "platform/cloud_files/path_rules.hpp"

namespace keltrove::cloud_drive {

namespace fs = std::filesystem;
namespace cf = platform::cloud_files;
namespace rules = platform::cloud_files::path_rules;

namespace {

constexpr std::chrono::seconds kFolderRetryFirstPause{2};
constexpr std::chrono::seconds kFolderRetryLongestPause{30};
// The change loop's quiet period.
constexpr std::chrono::seconds kLoopQuietPeriod{2};
// Uploads the server left unanswered that wait besides the running ones.
constexpr std::size_t kMostQuietUploads = 8;

void log_info(const CloudDrive& drive, const std::string& text) {
  if (drive.log_sink && *drive.log_sink) (*drive.log_sink)("info", text);
}

// Sends the upload while the file is held open against writers.
// The path the server reads the file from: its path in the folder, links
// resolved. They are resolved beside the mount, never through it (the drive
// never waits on its own mount), and a path that stays in the backing folder
// is given back under the root, where the server reads it.
std::filesystem::path source_path(const CloudDrive& drive, const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::path beside = cf::path_beside_mount(path);
  std::filesystem::path canonical = std::filesystem::canonical(beside, ec);
  if (ec) return rules::strip_verbatim_prefix(path);
  if (beside != path) {
    const std::filesystem::path backing_root = std::filesystem::canonical(cf::path_beside_mount(drive.root), ec);
    const std::filesystem::path below = ec ? std::filesystem::path() : canonical.lexically_relative(backing_root);
    if (!below.empty() && *below.begin() != "..") canonical = below == "." ? drive.root : drive.root / below;
  }
  return rules::strip_verbatim_prefix(canonical);
}

std::expected<void, DavError> put_file(CloudDrive& drive, const std::filesystem::path& canonical,
                                       const std::vector<std::string>& components, const PlaceholderState& before,
                                       const Precondition& precondition) {
  // Unanswered for a while, the upload stops holding its slot, so a server
  // that never answers cannot hold up every later file; the request keeps
  // its limit, as the server may still be storing a large file.
  std::optional<BoundedWorkers::StepAside> aside;
  auto watch = [&](std::chrono::milliseconds quiet_for) {
    if (quiet_for >= drive.upload_stalled_after && (!aside || !aside->stepped())) aside.emplace(kMostQuietUploads);
    return false;
  };
  HttpHeaders headers{{"X-Keltrove-Source-Path", percent_encode_component(rules::path_text(canonical))},
                      {"X-Keltrove-Mtime", std::to_string(before.modified_ms)}};
  for (auto& header : precondition_headers(precondition)) headers.push_back(std::move(header));
  auto sent = drive.dav.transfer_agent->send_and_drain("PUT", dav_url(drive.dav, components, false), headers, watch);
  if (!sent) return std::unexpected(std::move(sent.error()));
  return {};
}

std::string shown(const std::vector<std::string>& components) {
  std::string out;
  for (const std::string& piece : components) out += (out.empty() ? "" : "/") + piece;
  return out;
}

// Moves the local file out of a name whose server item is another version
// or another item, to "name (conflict YYYY-MM-DD HHMMSS).ext" beside it.
// The server's item then shows under its own name at the refresh, and the
// file goes up under its new one. The move is the drive's own, so the
// server is not asked to make it.
void keep_beside_servers_item(CloudDrive& drive, const fs::path& path, const std::vector<std::string>& components,
                              bool based_on_older_version) {
  // A program that opened the file for writing since the upload looked
  // keeps it where it is: the file comes back after that save.
  auto writers = cf::open_denying_writers(path);
  if (!writers) {
    mark_path_changed(drive, rules::path_text(path));
    return;
  }
  ::close(*writers);
  const auto target = move_to_conflict_name(drive, path, false);
  if (!target) return;
  std::vector<std::string> kept_components = components;
  kept_components.back() = target->filename().native();
  if (based_on_older_version) {
    report_drive_warning(drive, "warning: " + shown(components) +
                                    " was changed on the server and on this device; this device's version is kept as " +
                                    shown(kept_components) + " and uploaded as a new file, and the server's version "
                                    "stays " + shown(components) + ".");
  } else {
    report_drive_warning(drive, "warning: the server holds another item named " + shown(components) +
                                    "; the file of that name on this device is kept beside it as " +
                                    shown(kept_components) + " and uploaded as a new file.");
  }
  mark_path_changed(drive, rules::path_text(*target));
  drive.refresh_requested = true;
}

// Whether the file took the name of a placeholder that was the server's
// item there as it still is: a save, not another file.
bool took_the_place_of(CloudDrive& drive, const fs::path& path, const Entry& entry) {
  auto left = drive.left_in_sync.lock();
  if (!left) return false;
  const auto it = (*left)->find(rules::path_text(path));
  if (it == (*left)->end()) return false;
  const bool same = it->second == placeholder_identity(entry);
  (*left)->erase(it);
  return same;
}

// The server's item of the file's name, for the choice and its actions.
struct ServerLook {
  ServerUploadFacts facts;
  std::optional<Entry> entry;
  // Why the item is not known.
  std::string error;
};

ServerLook look_at(CloudDrive& drive, const std::vector<std::string>& components, const PlaceholderState& before) {
  ServerLook look;
  auto entry = dav_propfind_entry(drive.dav, components);
  if (!entry) {
    if (entry.error().is_status(404)) {
      look.facts.item = ServerUploadFacts::Item::Absent;
    } else {
      look.facts.item = ServerUploadFacts::Item::Unknown;
      look.error = entry.error().text();
    }
    return look;
  }
  if (entry->is_dir()) {
    look.facts.item = ServerUploadFacts::Item::Folder;
  } else {
    look.facts.item = ServerUploadFacts::Item::File;
    look.facts.etag = entry->etag;
    look.facts.fits_local = etag_matches_local_file(entry->etag, before.size, before.modified_ms);
  }
  look.entry = std::move(*entry);
  return look;
}

ServerLook look_at_server(CloudDrive& drive, const fs::path& path, const std::vector<std::string>& components,
                          const PlaceholderState& before) {
  ServerLook look = look_at(drive, components, before);
  if (look.entry && !look.entry->is_dir() && !before.is_placeholder)
    look.facts.replaces_left_version = took_the_place_of(drive, path, *look.entry);
  return look;
}

// What the upload requires of the server's item: still the version looked
// at, or still no item at all.
Precondition upload_precondition(const ServerUploadFacts& facts) {
  if (facts.item == ServerUploadFacts::Item::File) return Precondition::version(facts.etag);
  if (facts.item == ServerUploadFacts::Item::Absent) return Precondition::absent();
  return {};
}

// The file is the server's version: it is marked so, with the server's
// identity when the server was asked, unless a write landed since the look.
void take_as_servers_version(CloudDrive& drive, const fs::path& path, const PlaceholderState& before,
                             const Entry* entry) {
  const cf::SeenVersion seen{static_cast<std::int64_t>(before.size), before.modified_ns, before.changed_ns};
  cf::Status done;
  if (!entry) {
    done = cf::update_placeholder(path, nullptr, nullptr, {}, cf::kUpdateFlagMarkInSync, &seen);
  } else {
    const std::string identity = placeholder_identity(*entry);
    done = before.is_placeholder
               ? cf::update_placeholder(path, nullptr, &identity, {}, cf::kUpdateFlagMarkInSync, &seen)
               : cf::convert_to_placeholder(path, identity, cf::kConvertFlagMarkInSync, &seen);
  }
  if (!done && done.error().code == cf::kNotInSync) {
    mark_path_changed(drive, rules::path_text(path));
  } else if (!done && entry) {
    report_drive_warning(drive,
                         "warning: a file the server holds already could not be marked as synced: " + done.error().text());
  }
}

// Whether the server's entry is the version this upload stored: the server
// takes its time from the upload's. Another means a save elsewhere landed
// after it, which this device's copy is not based on.
bool is_uploaded_version(const Entry& entry, const PlaceholderState& before) {
  const auto time = etag_time_field(entry.etag);
  return !entry.is_dir() && time && *time == before.modified_ms;
}

// The file changed while it went up: it is based on the version it sent
// now, with a newer local version, and goes up again as such.
void keep_local_change(CloudDrive& drive, const fs::path& path, const PlaceholderState& now, const Entry* entry) {
  if (entry) {
    const std::string identity = placeholder_identity(*entry);
    if (now.is_placeholder) {
      (void)cf::update_placeholder(path, nullptr, &identity, {}, cf::kUpdateFlagNone);
    } else {
      (void)cf::convert_to_placeholder(path, identity, cf::kConvertFlagNone);
    }
  }
  mark_path_changed(drive, rules::path_text(path));
}

void mark_synced(CloudDrive& drive, const std::filesystem::path& path, const std::vector<std::string>& components,
                 const PlaceholderState& before) {
  auto entry = dav_propfind_entry(drive.dav, components);
  if (!entry) {
    report_drive_warning(drive, "warning: uploaded file not visible yet: " + entry.error().text());
    return;
  }
  // A save that landed while the entry was read must not be marked in sync:
  // it would count as the server's version and could later be dropped.
  auto now = local_placeholder_state(path);
  if (!now) return;
  // Saved elsewhere since: the next look finds the two versions.
  if (!is_uploaded_version(*entry, before)) {
    mark_path_changed(drive, rules::path_text(path));
    return;
  }
  if (now->size != before.size || now->modified_ms != before.modified_ms) {
    keep_local_change(drive, path, *now, &*entry);
    return;
  }
  const std::string identity = placeholder_identity(*entry);
  // The look above is not enough: a write can land between it and the
  // marking, so the platform checks again under its own lock. The change
  // time too: a same-size write that put the time back moved it.
  const cf::SeenVersion uploaded{static_cast<std::int64_t>(before.size), before.modified_ns, before.changed_ns};
  const cf::Status done =
      now->is_placeholder
          ? cf::update_placeholder(path, nullptr, &identity, {}, cf::kUpdateFlagMarkInSync, &uploaded)
          : cf::convert_to_placeholder(path, identity, cf::kConvertFlagMarkInSync, &uploaded);
  if (!done && done.error().code == cf::kNotInSync) {
    keep_local_change(drive, path, *now, &*entry);
    return;
  }
  if (!done) {
    // Renamed or deleted here just now: that rename or delete settles it.
    if (!local_placeholder_state(path)) {
      drive.refresh_requested = true;
      return;
    }
    report_drive_warning(drive, "warning: uploaded file could not be marked as synced: " + done.error().text());
    return;
  }
  log_info(drive, "cloud drive: upload finished");
}

// Once per file and session; it is met again at every refresh.
void report_cut_save(CloudDrive& drive, const std::string& text, const std::vector<std::string>& components) {
  bool first_time = false;
  if (auto warned = drive.warned_cut_saves.lock()) first_time = (*warned)->insert(text).second;
  if (!first_time) return;
  std::string shown;
  for (const std::string& piece : components) shown += (shown.empty() ? "" : "/") + piece;
  report_drive_warning(drive, cut_save_warning(shown));
}

fs::path local_path_of(const CloudDrive& drive, const std::vector<std::string>& components, std::size_t count) {
  fs::path out = drive.root;
  for (std::size_t i = 0; i < count; ++i) out /= components[i];
  return out;
}

// The item is tried again after a pause that doubles with each failure in a
// row (2, 4, 8, 16, then 30 s), so a folder that could not be made once is
// not stranded, and one that keeps failing does not keep the server busy.
void try_again_later(CloudDrive& drive, const fs::path& path) {
  const std::string text = rules::path_text(path);
  unsigned failures = 1;
  if (auto retries = drive.folder_retries.lock()) failures = ++(**retries)[text];
  const auto pause = std::min<std::chrono::seconds>(kFolderRetryFirstPause * (1u << std::min(failures - 1, 4u)),
                                                    kFolderRetryLongestPause);
  // The loop takes a path once it has been quiet for its quiet period.
  const auto at = drive.clock.monotonic() + pause - kLoopQuietPeriod;
  if (auto changed = drive.changed.lock()) (**changed)[text] = at;
}

void forget_retries(CloudDrive& drive, const fs::path& path) {
  if (auto retries = drive.folder_retries.lock()) (*retries)->erase(rules::path_text(path));
  if (auto sought = drive.folders_sought.lock()) (*sought)->erase(rules::path_text(path));
}

// The number of the refresh begun last when the item's folder was found gone
// while it may have moved under another parent; none when it was not.
std::optional<std::uint64_t> sought_since(CloudDrive& drive, const fs::path& path) {
  auto sought = drive.folders_sought.lock();
  if (!sought) return std::nullopt;
  const auto found = (*sought)->find(rules::path_text(path));
  if (found == (*sought)->end()) return std::nullopt;
  return found->second;
}

// Whether the item waits for a refresh to look for its folder: one begun
// after the folder was found gone has not ended yet.
bool waits_for_a_refresh(CloudDrive& drive, const fs::path& path) {
  const auto since = sought_since(drive, path);
  return since && drive.refreshes_done <= *since;
}

void start_search(CloudDrive& drive, const fs::path& path) {
  if (auto sought = drive.folders_sought.lock()) (**sought)[rules::path_text(path)] = drive.refreshes_begun;
  drive.refresh_requested = true;
}

}  // namespace

// The server answered that the item's folder is gone: another device moved
// or deleted it. The first folder on the way that the server lacks is found;
// when the listing around it holds that folder under a new name, the local
// folder follows it there. A folder moved under another parent is found by
// the whole refresh, which lists every folder shown here and takes the local
// one to where its id shows, with the item: the item waits for one refresh
// begun after the folder was found gone. Else the folder is made again under
// its old name. Either way the item is recorded again, so it reaches the
// server; when neither worked, it is tried again after a pause.
void recover_missing_folder(CloudDrive& drive, const fs::path& path, const std::vector<std::string>& components,
                            const DavError& answer) {
  // The refresh that looks for the folder has not ended: nothing to ask the
  // server yet.
  if (waits_for_a_refresh(drive, path)) {
    drive.refresh_requested = true;
    try_again_later(drive, path);
    return;
  }
  std::size_t missing = 0;
  // A file of the other device stands where the folder was: the folder
  // cannot be made there. The refresh gives the name to the server's file
  // and keeps this device's folder beside it, whose content then goes up.
  bool file_in_the_way = false;
  for (std::size_t depth = 1; depth < components.size() && missing == 0; ++depth) {
    const std::vector<std::string> folder(components.begin(), components.begin() + static_cast<std::ptrdiff_t>(depth));
    auto entry = dav_propfind_entry(drive.dav, folder);
    if (entry && entry->is_dir()) continue;
    if (!entry && !entry.error().is_status(404)) {
      report_drive_warning(drive, "warning: upload failed: " + entry.error().text());
      try_again_later(drive, path);
      return;
    }
    file_in_the_way = entry.has_value();
    missing = depth;
  }
  // Every folder is there again: the answer spoke of a moment that passed.
  if (missing == 0) {
    report_drive_warning(drive, "warning: upload failed: " + answer.text() + "; it is tried again.");
    try_again_later(drive, path);
    return;
  }
  if (file_in_the_way) {
    drive.refresh_requested = true;
    try_again_later(drive, path);
    return;
  }
  const std::vector<std::string> gone(components.begin(), components.begin() + static_cast<std::ptrdiff_t>(missing));
  const fs::path local_folder = local_path_of(drive, components, missing);
  drive.refresh_requested = true;
  const auto state = local_placeholder_state(local_folder);
  const std::string id = state ? folder_identity_id(state->identity) : std::string();
  if (!id.empty()) {
    const std::vector<std::string> parent(gone.begin(), gone.end() - 1);
    if (auto listing = dav_propfind_listing(drive.dav, parent, false)) {
      for (const Entry& entry : listing->entries) {
        if (!entry.is_dir() || entry.id != id || entry.name == gone.back()) continue;
        if (!move_folder_to_its_place(local_folder, local_folder.parent_path() / entry.name, id)) break;
        std::vector<std::string> moved = components;
        moved[missing - 1] = entry.name;
        std::vector<std::string> moved_folder = gone;
        moved_folder.back() = entry.name;
        report_drive_warning(drive, "warning: the folder " + shown(gone) + " was moved to " + shown(moved_folder) +
                                        " on the server; " + shown(components) + " is uploaded there as " +
                                        shown(moved) + ".");
        forget_retries(drive, path);
        mark_path_changed(drive, rules::path_text(local_path_of(drive, moved, moved.size())));
        return;
      }
    }
    if (state->in_sync && !sought_since(drive, path)) {
      start_search(drive, path);
      try_again_later(drive, path);
      return;
    }
  }
  // Gone here too: a refresh took the folder where it went, with the item,
  // which is recorded there.
  if (!local_placeholder_state(path)) {
    forget_retries(drive, path);
    return;
  }
  for (std::size_t depth = missing; depth < components.size(); ++depth) {
    const std::vector<std::string> folder(components.begin(), components.begin() + static_cast<std::ptrdiff_t>(depth));
    auto made = drive.dav.metadata_agent->send_and_drain("MKCOL", dav_url(drive.dav, folder, false));
    if (!made && !made.error().is_status(405)) {
      report_drive_warning(drive, "warning: folder could not be created on the server: " + made.error().text());
      try_again_later(drive, path);
      return;
    }
    // 405 says only that the name is taken: by a folder made meanwhile, or
    // by a file, which this device's folder must not be taken for.
    if (!made) {
      auto there = dav_propfind_entry(drive.dav, folder);
      if (!there || !there->is_dir()) {
        try_again_later(drive, path);
        return;
      }
    }
  }
  forget_retries(drive, path);
  report_drive_warning(drive, "warning: the folder " + shown(gone) + " is no longer on the server; it is made there "
                              "again, and " + shown(components) + " is uploaded into it.");
  mark_path_changed(drive, rules::path_text(path));
}

namespace {

// The server refused the upload because its item is no longer what the look
// found: another device saved, or took the name, in between. The server
// kept its item; `again` is what it holds now.
void settle_refused_upload(CloudDrive& drive, const fs::path& path, const std::vector<std::string>& components,
                           const PlaceholderState& before, const Precondition& sent_with, const ServerLook& again) {
  switch (again.facts.item) {
    case ServerUploadFacts::Item::Unknown:
      report_drive_warning(drive, "warning: upload failed: " + again.error);
      return;
    case ServerUploadFacts::Item::Folder:
      keep_beside_servers_item(drive, path, components, false);
      return;
    case ServerUploadFacts::Item::Absent:
      break;
    case ServerUploadFacts::Item::File:
      // Still the version that was looked at: the server's refusal is not
      // explained, and nothing is replaced on a guess.
      if (sent_with.kind == Precondition::Kind::Version && again.facts.etag == sent_with.etag) break;
      // The other save holds this file's own bytes by size and exact time.
      if (again.facts.fits_local) {
        take_as_servers_version(drive, path, before, again.entry ? &*again.entry : nullptr);
        return;
      }
      keep_beside_servers_item(drive, path, components, sent_with.kind == Precondition::Kind::Version);
      return;
  }
  report_drive_warning(drive, "warning: upload failed: " + DavError::status(412).text());
}

void send_upload(CloudDrive& drive, const fs::path& path, const std::vector<std::string>& components,
                 const fs::path& source, const PlaceholderState& before, int fd, const Precondition& precondition,
                 cf::WritersKeptOut& writers) {
  std::expected<void, DavError> sent;
  // Set when the server refused the upload for its precondition: what it
  // holds now, and the precondition it refused.
  std::optional<ServerLook> refused;
  Precondition refused_under = precondition;
  {
    // Closed however the request ends, a throw included.
    struct Held {
      int fd;
      ~Held() { ::close(fd); }
    } held{fd};
    log_info(drive, "cloud drive: uploading " + std::to_string(before.size) + " bytes");
    sent = put_file(drive, source, components, before, precondition);
    if (!sent && sent.error().is_status(412)) {
      // Looked at once more, on this failure path only.
      ServerLook again = look_at(drive, components, before);
      if (again.facts.item == ServerUploadFacts::Item::Absent && precondition.kind == Precondition::Kind::Version) {
        // Deleted elsewhere since the look: the edit survives as a new file.
        refused_under = Precondition::absent();
        sent = put_file(drive, source, components, before, refused_under);
        if (!sent && sent.error().is_status(412)) refused = look_at(drive, components, before);
      } else {
        refused = std::move(again);
      }
    }
    // The server has read the file: programs may change it again.
    writers.release();
  }
  if (refused) {
    // Replaced here meanwhile: the upload's end settles the name.
    if (!left_while_uploading(drive, rules::path_text(path)))
      settle_refused_upload(drive, path, components, before, refused_under, *refused);
    return;
  }
  if (!sent) {
    // Renamed, deleted or replaced here while it went: the server could not
    // read it any more, and that change settles the name.
    if (left_while_uploading(drive, rules::path_text(path)) || !local_placeholder_state(path)) {
      drive.refresh_requested = true;
      return;
    }
    if (sent.error().is_status(507)) {
      report_drive_warning(drive, kNoStorageWarning);
    } else if (sent.error().is_status(423)) {
      report_drive_warning(drive, kLockedWarning);
    } else if ((sent.error().is_status(409) || sent.error().is_status(404)) && components.size() > 1) {
      recover_missing_folder(drive, path, components, sent.error());
    } else {
      report_drive_warning(drive, "warning: upload failed: " + sent.error().text());
    }
    return;
  }
  forget_retries(drive, path);
  // Replaced here meanwhile: what holds the name now is not what went up.
  if (left_while_uploading(drive, rules::path_text(path))) {
    drive.refresh_requested = true;
    return;
  }
  auto after = local_placeholder_state(path);
  if (!after) {
    // Renamed or deleted here (the upload's end settles that on the server),
    // or out of sight because the drive is stopping: the refresh decides
    // what the folder shows.
    drive.refresh_requested = true;
    return;
  }
  if (after->size != before.size || after->modified_ms != before.modified_ms) {
    std::optional<Entry> entry;
    if (auto listed = dav_propfind_entry(drive.dav, components); listed && is_uploaded_version(*listed, before))
      entry = std::move(*listed);
    keep_local_change(drive, path, *after, entry ? &*entry : nullptr);
    return;
  }
  mark_synced(drive, path, components, before);
}

// `sent` is the state the file had as it was looked at for the upload.
void upload(CloudDrive& drive, const std::filesystem::path& path, const std::vector<std::string>& components,
            std::optional<PlaceholderState>& sent) {
  // Its file was renamed, deleted or replaced here while it waited: the
  // end settles that, and nothing goes up.
  if (left_while_uploading(drive, rules::path_text(path))) return;
  const std::string text = rules::path_text(path);
  // Programs that would open the file for writing wait until the server
  // has read it; one that holds it open already keeps it from going up.
  cf::WritersKeptOut writers(path);
  auto fd = cf::open_denying_writers(path);
  LocalUploadFacts local;
  local.save_cut_off = !fd && fd.error().code == cf::kSaveCutOff;
  local.writer_open = !fd && !local.save_cut_off;
  std::optional<PlaceholderState> before;
  fs::path source;
  if (fd) {
    // Saved whole again since: a later cut is reported anew.
    if (auto warned = drive.warned_cut_saves.lock()) (*warned)->erase(text);
    before = local_placeholder_state(path);
    // A folder on the way that links out of the drive.
    if (before) source = source_path(drive, path);
    // Never a link (the server would read its target) or a file with data
    // missing (the holes would read as zeros).
    local.never_uploaded = !before || before->is_link || before->partial || !remote_path_components(drive, source);
    if (before && before->is_placeholder) {
      local.placeholder = true;
      local.based_on = file_identity_etag(before->identity);
      local.fits_based_on =
          local.based_on && etag_matches_local_file(*local.based_on, before->size, before->modified_ms);
      local.unwritten_since_in_sync = before->unwritten_since_in_sync;
    }
  }
  sent = before;
  ServerLook look;
  const UploadChoice choice = choose_upload(local, [&] {
    look = look_at_server(drive, path, components, *before);
    return look.facts;
  });
  if (choice != UploadChoice::Upload) {
    writers.release();
    if (fd) ::close(*fd);
  }
  switch (choice) {
    case UploadChoice::TryLater:
      // Another program is still writing: try again after the next quiet period.
      mark_path_changed(drive, text);
      return;
    case UploadChoice::KeepLocal:
      // Not recorded again: only a new save changes a cut one, and that is seen.
      if (local.save_cut_off) report_cut_save(drive, text, components);
      if (look.facts.item == ServerUploadFacts::Item::Unknown && !look.error.empty())
        report_drive_warning(drive, "warning: upload failed: " + look.error);
      return;
    case UploadChoice::InSync:
      take_as_servers_version(drive, path, *before, look.entry ? &*look.entry : nullptr);
      return;
    case UploadChoice::ConflictCopy:
      keep_beside_servers_item(drive, path, components,
                               local.placeholder && look.facts.item == ServerUploadFacts::Item::File);
      return;
    case UploadChoice::Upload:
      send_upload(drive, path, components, source, *before, *fd, upload_precondition(look.facts), writers);
      return;
  }
}

}  // namespace

std::string cut_save_warning(const std::string& shown) {
  return "warning: " + shown +
         " was not uploaded: the program saving it was cut off before it finished, so it may be incomplete. It "
         "stays on this device and the server keeps its version; save the file again to upload it.";
}

void upload_worker(std::shared_ptr<CloudDrive> drive, std::filesystem::path path,
                   std::vector<std::string> components) {
  // Given back however the upload ends, a throw included.
  struct Done {
    CloudDrive& drive;
    const fs::path& path;
    bool ended = false;
    ~Done() {
      if (!ended) end_upload_quietly(drive, path);
      --drive.uploading;
    }
  } done{*drive, path};
  std::optional<PlaceholderState> sent;
  upload(*drive, path, components, sent);
  done.ended = true;
  // A rename or delete here meanwhile is settled on the server now.
  end_upload(*drive, path, sent ? &*sent : nullptr);
}

void pin_worker(std::filesystem::path path, DriveLogSink log_sink) {
  auto done = cf::hydrate_placeholder(path, 0, -1, cf::kHydrateFlagNone);
  if (!done && log_sink && *log_sink) {
    (*log_sink)("warning", "warning: keeping a file on this device failed: " + done.error().text());
  }
}

}  // namespace keltrove::cloud_drive
