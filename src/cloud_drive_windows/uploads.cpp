#include "cloud_drive_windows/uploads.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <optional>

#include "cloud_drive_windows/placeholder_toolkit.hpp"
#include "cloud_drive_windows/work_loop.hpp"
#include "platform/cloud_files/cloud_files.hpp"
#include "platform/cloud_files/conflict_names.hpp"
#include "platform/cloud_files/path_rules.hpp"

namespace keltrove::cloud_drive {

namespace fs = std::filesystem;
namespace cf = platform::cloud_files;
namespace rules = platform::cloud_files::path_rules;

namespace {

constexpr unsigned kConflictNameAttempts = 1000;

void log_info(const CloudDrive& drive, const std::string& text) {
  if (drive.log_sink && *drive.log_sink) (*drive.log_sink)("info", text);
}

// Sends the upload while the file is held open against writers.
// The path the server reads the file from.
std::filesystem::path source_path(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::canonical(path, ec);
  if (ec) canonical = path;
  return rules::strip_verbatim_prefix(canonical);
}

std::expected<void, DavError> put_file(CloudDrive& drive, const std::filesystem::path& canonical,
                                       const std::vector<std::string>& components, const PlaceholderState& before) {
  auto sent = drive.dav.transfer_agent->send_and_drain(
      "PUT", dav_url(drive.dav, components, false),
      {{"X-Keltrove-Source-Path", percent_encode_component(rules::path_text(canonical))},
       {"X-Keltrove-Mtime", std::to_string(before.modified_ms)}});
  if (!sent) return std::unexpected(std::move(sent.error()));
  return {};
}

std::string shown(const std::vector<std::string>& components) {
  std::string out;
  for (const std::string& piece : components) out += (out.empty() ? "" : "/") + piece;
  return out;
}

// Moves a file that never was the server's item of its name out of that
// name, to "name (conflict YYYY-MM-DD HHMMSS).ext" beside it. The server's
// item then shows under its own name at the refresh, and the file goes up
// under its new one.
void keep_beside_servers_item(CloudDrive& drive, const fs::path& path, const std::vector<std::string>& components) {
  // A program that opened the file for writing since the upload looked
  // keeps it where it is: the file comes back after that save.
  auto writers = cf::open_denying_writers(path);
  if (!writers) {
    mark_path_changed(drive, rules::path_text(path));
    return;
  }
  ::close(*writers);
  const std::time_t now = std::chrono::system_clock::to_time_t(drive.clock.system());
  std::tm local{};
  ::localtime_r(&now, &local);
  const std::string name = path.filename().native();
  for (unsigned attempt = 1; attempt <= kConflictNameAttempts; ++attempt) {
    const std::string kept = cf::conflict_name(name, false, local, attempt);
    const fs::path target = path.parent_path() / kept;
    const int err = cf::rename_no_replace(path, target);
    if (err == EEXIST || err == ENOTEMPTY) continue;
    // Gone or renamed meanwhile: its new name comes back through the watcher.
    if (err != 0) return;
    std::vector<std::string> kept_components = components;
    kept_components.back() = kept;
    report_drive_warning(drive, "warning: the server holds another item named " + shown(components) +
                                    "; the file of that name on this device is kept beside it as " +
                                    shown(kept_components) + " and uploaded as a new file.");
    mark_path_changed(drive, rules::path_text(target));
    drive.refresh_requested = true;
    return;
  }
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

// A file that was never in sync is new to the server, so a server item of
// its name is another one: saved elsewhere since the folder was last
// compared, or the server's item a copy left in the folder was taken from
// before the drive was added to it. An upload would replace it. The file
// is taken for the server's version when it is that version by size and
// exact time; otherwise it is kept beside it. True when the name is free
// and the upload may go ahead.
bool name_free_on_server(CloudDrive& drive, const fs::path& path, const std::vector<std::string>& components,
                         const PlaceholderState& before) {
  auto entry = dav_propfind_entry(drive.dav, components);
  if (!entry) {
    if (entry.error().is_status(404)) return true;
    // Unknown: nothing goes up that might replace it.
    report_drive_warning(drive, "warning: upload failed: " + entry.error().text());
    return false;
  }
  if (!entry->is_dir() && took_the_place_of(drive, path, *entry)) return true;
  if (!entry->is_dir() && etag_matches_local_file(entry->etag, before.size, before.modified_ms)) {
    const cf::SeenVersion seen{static_cast<std::int64_t>(before.size), before.modified_ns};
    const cf::Status done = cf::convert_to_placeholder(path, placeholder_identity(*entry), cf::kConvertFlagMarkInSync,
                                                       &seen);
    if (!done && done.error().code == cf::kNotInSync) {
      mark_path_changed(drive, rules::path_text(path));
    } else if (!done) {
      report_drive_warning(drive, "warning: a file the server holds already could not be marked as synced: " +
                                      done.error().text());
    }
    return false;
  }
  keep_beside_servers_item(drive, path, components);
  return false;
}

// A new file changed while it went up: it is the server's item of its name
// now, with a newer local version, and goes up again as such.
void keep_local_change(CloudDrive& drive, const fs::path& path, const PlaceholderState& now, const Entry* entry) {
  if (!now.is_placeholder && entry && !entry->is_dir())
    (void)cf::convert_to_placeholder(path, placeholder_identity(*entry), cf::kConvertFlagNone);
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
  if (now->size != before.size || now->modified_ms != before.modified_ms) {
    keep_local_change(drive, path, *now, &*entry);
    return;
  }
  const std::string identity = placeholder_identity(*entry);
  // The look above is not enough: a write can land between it and the
  // marking, so the platform checks again under its own lock.
  const cf::SeenVersion uploaded{static_cast<std::int64_t>(before.size), before.modified_ns};
  const cf::Status done =
      now->is_placeholder
          ? cf::update_placeholder(path, nullptr, &identity, {}, cf::kUpdateFlagMarkInSync, &uploaded)
          : cf::convert_to_placeholder(path, identity, cf::kConvertFlagMarkInSync, &uploaded);
  if (!done && done.error().code == cf::kNotInSync) {
    keep_local_change(drive, path, *now, &*entry);
    return;
  }
  if (!done) {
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

void upload(CloudDrive& drive, const std::filesystem::path& path, const std::vector<std::string>& components) {
  const std::string text = rules::path_text(path);
  auto fd = cf::open_denying_writers(path);
  if (!fd && fd.error().code == cf::kSaveCutOff) {
    // Not recorded again: only a new save changes it, and that is seen.
    report_cut_save(drive, text, components);
    return;
  }
  if (!fd) {
    // Another program is still writing: try again after the next quiet period.
    mark_path_changed(drive, text);
    return;
  }
  // Saved whole again since: a later cut is reported anew.
  if (auto warned = drive.warned_cut_saves.lock()) (*warned)->erase(text);
  auto before = local_placeholder_state(path);
  // Never a link (the server would read its target) or a file with data
  // missing (the holes would read as zeros).
  if (!before || before->is_link || before->partial) {
    ::close(*fd);
    return;
  }
  // A folder on the way that links out of the drive.
  const std::filesystem::path source = source_path(path);
  if (!remote_path_components(drive, source)) {
    ::close(*fd);
    return;
  }
  if (!before->is_placeholder && !name_free_on_server(drive, path, components, *before)) {
    ::close(*fd);
    return;
  }
  log_info(drive, "cloud drive: uploading " + std::to_string(before->size) + " bytes");
  auto sent = put_file(drive, source, components, *before);
  ::close(*fd);
  if (!sent) {
    if (sent.error().is_status(507)) {
      report_drive_warning(drive, kNoStorageWarning);
    } else if (sent.error().is_status(423)) {
      report_drive_warning(drive, kLockedWarning);
    } else {
      report_drive_warning(drive, "warning: upload failed: " + sent.error().text());
    }
    return;
  }
  auto after = local_placeholder_state(path);
  if (!after) {
    // Renamed, deleted, or out of sight because the drive is stopping: an
    // upload never deletes, so the server keeps what it was sent and the
    // refresh decides what the folder shows.
    drive.refresh_requested = true;
    return;
  }
  if (after->size != before->size || after->modified_ms != before->modified_ms) {
    std::optional<Entry> entry;
    if (!after->is_placeholder)
      if (auto listed = dav_propfind_entry(drive.dav, components)) entry = std::move(*listed);
    keep_local_change(drive, path, *after, entry ? &*entry : nullptr);
    return;
  }
  mark_synced(drive, path, components, *before);
}

}  // namespace

std::string cut_save_warning(const std::string& shown) {
  return "warning: " + shown +
         " was not uploaded: the program saving it was cut off before it finished, so it may be incomplete. It "
         "stays on this device and the server keeps its version; save the file again to upload it.";
}

void upload_worker(std::shared_ptr<CloudDrive> drive, std::filesystem::path path,
                   std::vector<std::string> components) {
  upload(*drive, path, components);
  if (auto uploads = drive->uploads_in_flight.lock()) (*uploads)->erase(rules::path_text(path));
  --drive->uploading;
}

void pin_worker(std::filesystem::path path, DriveLogSink log_sink) {
  auto done = cf::hydrate_placeholder(path, 0, -1, cf::kHydrateFlagNone);
  if (!done && log_sink && *log_sink) {
    (*log_sink)("warning", "warning: keeping a file on this device failed: " + done.error().text());
  }
}

}  // namespace keltrove::cloud_drive
