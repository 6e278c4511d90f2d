#include "cloud_drive_windows/uploads.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <optional>

#include "cloud_drive_windows/hydration_plan.hpp"
#include "cloud_drive_windows/moved_while_uploading.hpp"
#include "cloud_drive_windows/named_workers.hpp"
#include "cloud_drive_windows/placeholder_toolkit.hpp"
#include "cloud_drive_windows/upload_choice.hpp"
#include "cloud_drive_windows/uploads_internal.hpp"
#include "cloud_drive_windows/work_loop.hpp"
#include "platform/cloud_files/cloud_files.hpp"
#include "platform/cloud_files/conflict_names.hpp"
#include "platform/cloud_files/fuse_front.hpp"
#include "platform/cloud_files/path_rules.hpp"

namespace keltrove::cloud_drive {

namespace fs = std::filesystem;
namespace cf = platform::cloud_files;
namespace rules = platform::cloud_files::path_rules;
using namespace uploads;

namespace {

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

// Answers the etag of the version the server stored, when it names one.
std::expected<std::optional<std::string>, DavError> put_file(CloudDrive& drive, const std::filesystem::path& canonical,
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
  auto sent = drive.dav.transfer_agent->send("PUT", dav_url(drive.dav, components, false), headers, watch);
  if (!sent) return std::unexpected(std::move(sent.error()));
  std::optional<std::string> stored;
  if (auto etag = sent->header("ETag"); etag && !trim_etag_quotes(*etag).empty())
    stored = std::string(trim_etag_quotes(*etag));
  sent->drain();
  return stored;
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

// Whether the server's entry is the version this upload stored: the server
// takes its time from the upload's. Another means a save elsewhere landed
// after it, which this device's copy is not based on.
bool is_uploaded_version(const Entry& entry, const PlaceholderState& before) {
  const auto time = etag_time_field(entry.etag);
  return !entry.is_dir() && time && *time == before.modified_ms;
}

// The file an upload read, by its inode in the backing folder.
struct UploadedFile {
  dev_t device = 0;
  ino_t inode = 0;
};

// Whether the file under `path` is still the one the upload read: a file
// renamed over it since is another, which the upload's end settles as the
// replaced one's, and which is looked at on its own.
bool is_uploaded_file(const fs::path& path, const UploadedFile& uploaded) {
  struct stat st{};
  return ::lstat(cf::path_beside_mount(path).c_str(), &st) == 0 && st.st_dev == uploaded.device &&
         st.st_ino == uploaded.inode;
}

// The file changed while it went up: it is based on the version it sent
// now, with a newer local version, and goes up again as such.
void keep_local_change(CloudDrive& drive, const fs::path& path, const PlaceholderState& now, const Entry* entry,
                       const UploadedFile& uploaded) {
  if (entry && is_uploaded_file(path, uploaded)) {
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
                 const PlaceholderState& before, const UploadedFile& read) {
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
    keep_local_change(drive, path, *now, &*entry, read);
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
    keep_local_change(drive, path, *now, &*entry, read);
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

void send_upload(CloudDrive& drive, const fs::path& path, const std::vector<std::string>& components,
                 const fs::path& source, const PlaceholderState& before, int fd, const Precondition& precondition,
                 cf::WritersKeptOut& writers, std::optional<std::string>& stored) {
  UploadedFile uploaded;
  if (struct stat st{}; ::fstat(fd, &st) == 0) uploaded = {st.st_dev, st.st_ino};
  std::expected<std::optional<std::string>, DavError> sent;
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
  if (sent) stored = *sent;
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
    keep_local_change(drive, path, *after, entry ? &*entry : nullptr, uploaded);
    return;
  }
  mark_synced(drive, path, components, before, uploaded);
}

// `sent` is the state the file had as it was looked at for the upload;
// `stored` the etag the server answered for the version it stored, and
// `replaced` the server version the upload was to replace.
void upload(CloudDrive& drive, const std::filesystem::path& path, const std::vector<std::string>& components,
            std::optional<PlaceholderState>& sent, std::optional<std::string>& stored,
            std::optional<std::string>& replaced) {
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
      if (look.facts.item == ServerUploadFacts::Item::File) replaced = look.facts.etag;
      send_upload(drive, path, components, source, *before, *fd, upload_precondition(look.facts), writers, stored);
      return;
  }
}

}  // namespace

namespace uploads {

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

}  // namespace uploads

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
  std::optional<std::string> stored;
  std::optional<std::string> replaced;
  upload(*drive, path, components, sent, stored, replaced);
  done.ended = true;
  // A rename or delete here meanwhile is settled on the server now.
  end_upload(*drive, path, sent ? &*sent : nullptr, stored ? &*stored : nullptr, replaced ? &*replaced : nullptr);
}

void pin_worker(std::filesystem::path path, DriveLogSink log_sink) {
  auto done = cf::hydrate_placeholder(path, 0, -1, cf::kHydrateFlagNone);
  if (!done && log_sink && *log_sink) {
    (*log_sink)("warning", "warning: keeping a file on this device failed: " + done.error().text());
  }
}

}  // namespace keltrove::cloud_drive
