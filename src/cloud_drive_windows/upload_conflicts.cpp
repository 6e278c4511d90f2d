#include "cloud_drive_windows/uploads_internal.hpp"

#include <unistd.h>

#include <optional>

#include "cloud_drive_windows/placeholder_toolkit.hpp"
#include "cloud_drive_windows/work_loop.hpp"
#include "platform/cloud_files/cloud_files.hpp"
#include "platform/cloud_files/path_rules.hpp"

namespace keltrove::cloud_drive {

namespace fs = std::filesystem;
namespace cf = platform::cloud_files;
namespace rules = platform::cloud_files::path_rules;

namespace uploads {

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
    report_drive_warning(drive, "warning: " + shown_path(components) +
                                    " was changed on the server and on this device; this device's version is kept as " +
                                    shown_path(kept_components) + " and uploaded as a new file, and the server's version "
                                    "stays " + shown_path(components) + ".");
  } else {
    report_drive_warning(drive, "warning: the server holds another item named " + shown_path(components) +
                                    "; the file of that name on this device is kept beside it as " +
                                    shown_path(kept_components) + " and uploaded as a new file.");
  }
  mark_path_changed(drive, rules::path_text(*target));
  drive.refresh_requested = true;
}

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

}  // namespace uploads

}  // namespace keltrove::cloud_drive
