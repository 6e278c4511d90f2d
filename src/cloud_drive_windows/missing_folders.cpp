#include "cloud_drive_windows/uploads.hpp"

#include <algorithm>
#include <chrono>
#include <optional>

#include "cloud_drive_windows/placeholder_toolkit.hpp"
#include "cloud_drive_windows/renamed_folders.hpp"
#include "cloud_drive_windows/uploads_internal.hpp"
#include "cloud_drive_windows/work_loop.hpp"
#include "platform/cloud_files/path_rules.hpp"

namespace keltrove::cloud_drive {

namespace fs = std::filesystem;
namespace rules = platform::cloud_files::path_rules;
using namespace uploads;

namespace {

constexpr std::chrono::seconds kFolderRetryFirstPause{2};
constexpr std::chrono::seconds kFolderRetryLongestPause{30};
// The change loop's quiet period.
constexpr std::chrono::seconds kLoopQuietPeriod{2};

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

namespace uploads {

void forget_retries(CloudDrive& drive, const fs::path& path) {
  if (auto retries = drive.folder_retries.lock()) (*retries)->erase(rules::path_text(path));
  if (auto sought = drive.folders_sought.lock()) (*sought)->erase(rules::path_text(path));
}

}  // namespace uploads

// The server answered that the item's folder is gone: another device moved
// or deleted it. The first folder on the way that the server lacks is found;
// when the listing around it holds that folder under a new name, the local
// folder follows it there. A folder moved under another parent is found by
// the whole refresh, which lists every folder shown here and, for a vanished
// folder that holds what only this device has, looks for its id in the
// server's folders never opened here too, up to a bounded number of
// listings; it takes the local one to where its id shows, with the item: the
// item waits for one refresh begun after the folder was found gone. Else the
// folder is made again under its old name. Either way the item is recorded
// again, so it reaches the server; when neither worked, it is tried again
// after a pause.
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
        report_drive_warning(drive, "warning: the folder " + shown_path(gone) + " was moved to " + shown_path(moved_folder) +
                                        " on the server; " + shown_path(components) + " is uploaded there as " +
                                        shown_path(moved) + ".");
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
  report_drive_warning(drive, "warning: the folder " + shown_path(gone) + " is no longer on the server; it is made there "
                              "again, and " + shown_path(components) + " is uploaded into it.");
  mark_path_changed(drive, rules::path_text(path));
}

}  // namespace keltrove::cloud_drive
