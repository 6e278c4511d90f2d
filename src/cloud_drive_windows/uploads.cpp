#include "cloud_drive_windows/uploads.hpp"

#include <unistd.h>

#include "cloud_drive_windows/placeholder_toolkit.hpp"
#include "platform/cloud_files/cloud_files.hpp"
#include "platform/cloud_files/path_rules.hpp"

namespace keltrove::cloud_drive {

namespace cf = platform::cloud_files;
namespace rules = platform::cloud_files::path_rules;

namespace {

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
    mark_path_changed(drive, rules::path_text(path));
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
    mark_path_changed(drive, rules::path_text(path));
    return;
  }
  if (!done) {
    report_drive_warning(drive, "warning: uploaded file could not be marked as synced: " + done.error().text());
    return;
  }
  log_info(drive, "cloud drive: upload finished");
}

void upload(CloudDrive& drive, const std::filesystem::path& path, const std::vector<std::string>& components) {
  const std::string text = rules::path_text(path);
  auto fd = cf::open_denying_writers(path);
  if (!fd) {
    // Another program is still writing: try again after the next quiet period.
    mark_path_changed(drive, text);
    return;
  }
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
    mark_path_changed(drive, text);
    return;
  }
  mark_synced(drive, path, components, *before);
}

}  // namespace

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
