// Population, deletes and renames. A delete or rename is carried out on the
// server first; the answer to the platform then lets the local change go
// ahead or makes the platform undo it, so the folder and the server agree.
#include "cloud_drive_windows/namespace_requests.hpp"

#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <vector>

#include "cloud_drive_windows/moved_while_uploading.hpp"
#include "cloud_drive_windows/request_verdicts.hpp"
#include "cloud_drive_windows/session_slots.hpp"
#include "cloud_drive_windows/placeholder_toolkit.hpp"
#include "platform/cloud_files/cloud_files.hpp"
#include "platform/cloud_files/fuse_front.hpp"
#include "platform/cloud_files/path_rules.hpp"

namespace keltrove::cloud_drive {
namespace {

namespace cf = platform::cloud_files;

constexpr char kListingFailedPrefix[] = "warning: folder listing failed: ";
constexpr char kListingNotShownPrefix[] = "warning: folder listing could not be shown: ";
constexpr char kDeleteAckFailedPrefix[] = "warning: delete acknowledgement failed: ";
constexpr char kRenameAckFailedPrefix[] = "warning: rename acknowledgement failed: ";

cf::NtStatus apply(CloudDrive& drive, const Verdict& verdict) {
  if (verdict.refresh) drive.refresh_requested = true;
  if (!verdict.warning.empty()) report_drive_warning(drive, verdict.warning);
  return verdict.status;
}

// Acknowledgement failures are reported on whichever drive is current now.
void report_on_current(const std::string& prefix, const cf::Error& error) {
  if (auto drive = current_drive()) report_drive_warning(*drive, prefix + error.text());
}

}  // namespace

void answer_population_failure(const CallbackRequest& request) {
  cf::OperationParameters params;
  params.transfer_placeholders.flags = cf::kTransferPlaceholdersFlagDisableOnDemandPopulation;
  params.transfer_placeholders.completion_status = cf::kStatusCloudFileUnsuccessful;
  (void)execute_cloud_files_operation(request, cf::OperationType::TransferPlaceholders, params);
}

void fetch_placeholders_worker(CallbackRequest request, std::shared_ptr<CloudDrive> drive) {
  const auto components = remote_path_components(*drive, request.path);
  if (!components) return answer_population_failure(request);
  auto listing = dav_propfind_listing(drive->dav, *components, false);
  if (!listing) {
    report_drive_warning(*drive, kListingFailedPrefix + listing.error().text());
    return answer_population_failure(request);
  }
  // The batch stays alive until the answer that points into it has returned.
  PlaceholderBatch batch = build_placeholder_infos(*drive, request.path, listing->entries);
  cf::OperationParameters params;
  params.transfer_placeholders.flags = cf::kTransferPlaceholdersFlagDisableOnDemandPopulation;
  params.transfer_placeholders.completion_status = cf::kStatusSuccess;
  params.transfer_placeholders.placeholder_total_count = static_cast<std::int64_t>(batch.infos.size());
  params.transfer_placeholders.placeholder_array = batch.infos.empty() ? nullptr : batch.infos.data();
  params.transfer_placeholders.placeholder_count = static_cast<std::uint32_t>(batch.infos.size());
  auto done = execute_cloud_files_operation(request, cf::OperationType::TransferPlaceholders, params);
  if (!done) report_drive_warning(*drive, kListingNotShownPrefix + done.error().text());
}

namespace {

// What the look at a folder that is about to go away found.
struct EmptyFolderCheck {
  // Set when the folder must stay.
  std::optional<cf::NtStatus> refused;
  // Gone from the server already.
  bool gone = false;
  // The empty folder's version, which the change then requires.
  std::string etag;
};

cf::NtStatus refuse_folder_not_empty(CloudDrive& drive) {
  drive.refresh_requested = true;
  report_drive_warning(drive, kFolderNotEmptyWarning);
  return cf::kStatusDirectoryNotEmpty;
}

// A folder that is about to go away on the server, where the server's
// DELETE and MOVE take everything in it along: only an empty one may, and
// only while it is the version that was found empty.
EmptyFolderCheck refuse_unless_empty(CloudDrive& drive, const RemoteComponents& components) {
  EmptyFolderCheck check;
  auto listing = dav_propfind_listing(drive.dav, components, false);
  if (!listing) {
    // Gone already: nothing in it to lose.
    if (listing.error().is_status(404)) {
      check.gone = true;
      return check;
    }
    report_drive_warning(drive, kDeleteFailedPrefix + listing.error().text());
    check.refused = cf::kStatusCloudFileUnsuccessful;
    return check;
  }
  if (listing->entries.empty()) {
    check.etag = listing->self.etag;
    return check;
  }
  check.refused = refuse_folder_not_empty(drive);
  return check;
}

enum class ServerVersion { Same, Other, Gone, Unknown };

cf::NtStatus refuse_not_replaced(CloudDrive& drive, const RemoteComponents& components) {
  drive.refresh_requested = true;
  report_drive_warning(drive, "warning: " + shown_path(components) +
                                  " was not replaced: the server holds a newer version of it from another device.");
  return cf::kStatusCloudFileAccessDenied;
}

// Whether the server still holds the version of a file that the local item
// was based on: its placeholder's etag. A local item that is no file
// placeholder was never based on a server version. `checked` is the server
// file's version, when it holds a file.
ServerVersion server_version_of(CloudDrive& drive, const std::filesystem::path& path, const RemoteComponents& components,
                                std::string& error, Precondition* checked = nullptr) {
  const auto state = local_placeholder_state(path);
  std::optional<std::string> based_on;
  if (state && state->is_placeholder && !state->is_dir) {
    based_on = file_identity_etag(state->identity);
  } else if (state && !state->is_dir) {
    // A plain file that took the place of a placeholder (an editor's save)
    // is based on what that placeholder was.
    if (auto left = drive.left_in_sync.lock()) {
      const auto it = (*left)->find(platform::cloud_files::path_rules::path_text(path));
      if (it != (*left)->end()) based_on = file_identity_etag(it->second);
    }
  }
  auto entry = dav_propfind_entry(drive.dav, components);
  if (!entry) {
    if (entry.error().is_status(404)) return ServerVersion::Gone;
    error = entry.error().text();
    return ServerVersion::Unknown;
  }
  if (checked && !entry->is_dir()) *checked = Precondition::version(entry->etag);
  if (!based_on || entry->is_dir() || entry->etag != *based_on) return ServerVersion::Other;
  return ServerVersion::Same;
}

// The name a file renamed here came from; none when it was not moved here.
// The record goes: it speaks of the file, which is going.
std::optional<std::filesystem::path> take_moved_here(CloudDrive& drive, const std::filesystem::path& path) {
  auto moved = drive.moved_here.lock();
  if (!moved) return std::nullopt;
  const auto it = (*moved)->find(platform::cloud_files::path_rules::path_text(path));
  if (it == (*moved)->end()) return std::nullopt;
  std::filesystem::path origin = it->second;
  (*moved)->erase(it);
  return origin;
}

// A file moved here from a name where another item stands now, deleted while
// the server holds another device's newer version of it: an editor's save
// that moved the old version aside, wrote the new one under the name and
// deletes the old. The newer version goes to the conflict name of the name
// it was saved under, beside this device's new version, and not back under
// the name the editor gave its backup. The server moves it only while it is
// the version looked at and the conflict name is free. The copy's path;
// none when it was not moved.
std::optional<RemoteComponents> keep_as_conflict_copy_of(CloudDrive& drive, const std::filesystem::path& origin,
                                                         const RemoteComponents& components,
                                                         const Precondition& newer) {
  // Few: one second's conflicts of one name, or a server version that
  // changed again, which then stays where it is.
  constexpr unsigned kConflictNameAttempts = 5;
  if (newer.kind != Precondition::Kind::Version || !local_placeholder_state(origin)) return std::nullopt;
  auto copy = remote_path_components(drive, origin);
  if (!copy || copy->empty()) return std::nullopt;
  const std::string name = file_name_text(origin);
  for (unsigned attempt = 1; attempt <= kConflictNameAttempts; ++attempt) {
    copy->back() = conflict_name_now(drive, name, false, attempt);
    const ServerAnswer answer = dav_move(drive.dav, components, *copy, false, false, {}, newer);
    if (answer) return copy;
    if (!answer.error().is_status(412)) return std::nullopt;
  }
  return std::nullopt;
}

// A file deleted here whose server item is no longer the version it was
// based on: another device saved a newer one. That version stays on the
// server and shows here again at the refresh, as a conflict copy when the
// file was moved here from a name that holds another item now; none means
// the DELETE may go, under `checked` when the version was looked at.
std::optional<cf::NtStatus> keep_newer_server_version(CloudDrive& drive, const std::filesystem::path& path,
                                                      const RemoteComponents& components, Precondition& checked,
                                                      const std::optional<std::filesystem::path>& moved_from) {
  const auto state = local_placeholder_state(path);
  if (!state || state->is_dir || state->is_link) return std::nullopt;
  std::string error;
  switch (server_version_of(drive, path, components, error, &checked)) {
    case ServerVersion::Same:
      return std::nullopt;
    case ServerVersion::Gone:
      return cf::kStatusSuccess;
    case ServerVersion::Unknown:
      report_drive_warning(drive, kDeleteFailedPrefix + error);
      return cf::kStatusCloudFileUnsuccessful;
    case ServerVersion::Other:
      break;
  }
  drive.refresh_requested = true;
  if (moved_from && state->is_placeholder) {
    if (const auto copy = keep_as_conflict_copy_of(drive, *moved_from, components, checked)) {
      const std::string saved = shown_path(remote_path_components(drive, *moved_from).value_or(RemoteComponents{}));
      report_drive_warning(drive, "warning: " + saved + " was saved here while another device saved it too; this "
                                      "device's version stays " + saved + ", and the other device's version is kept "
                                      "as " + shown_path(*copy) + ".");
      return cf::kStatusSuccess;
    }
  }
  if (auto removed = drive.recently_removed.lock()) (*removed)->erase(platform::cloud_files::path_rules::path_text(path));
  report_drive_warning(drive, state->is_placeholder
                                  ? "warning: " + shown_path(components) +
                                        " was deleted here, but the server holds a newer version of it from another "
                                        "device; that version is kept and shows here again."
                                  : "warning: " + shown_path(components) +
                                        " was deleted here, but the server holds another file of that name, which "
                                        "this device never had; it is kept and shows here again.");
  return cf::kStatusSuccess;
}

// The version a plain file took the place of here (a file renamed or saved
// over the server's), which the server still holds under that name: none
// when the name's server item was never replaced here. It is taken, as the
// name leaves.
std::optional<std::string> take_left_in_sync(CloudDrive& drive, const std::filesystem::path& path) {
  auto left = drive.left_in_sync.lock();
  if (!left) return std::nullopt;
  const auto it = (*left)->find(platform::cloud_files::path_rules::path_text(path));
  if (it == (*left)->end()) return std::nullopt;
  std::string identity = std::move(it->second);
  (*left)->erase(it);
  return identity;
}

// A plain file that took the place of the server's version under its name
// is renamed away before it went up: what the name held here is gone from
// it, so the replaced version goes from the server too, under the version
// that was replaced. A newer one saved elsewhere meanwhile stays, and shows
// here again.
void remove_replaced_version(CloudDrive& drive, const std::filesystem::path& source,
                             const RemoteComponents& components) {
  const auto replaced = take_left_in_sync(drive, source);
  if (!replaced) return;
  const auto etag = file_identity_etag(*replaced);
  if (!etag) return;
  auto entry = dav_propfind_entry(drive.dav, components);
  if (!entry) {
    if (!entry.error().is_status(404)) report_drive_warning(drive, kMoveFailedPrefix + entry.error().text());
    return;
  }
  if (!entry->is_dir() && entry->etag == *etag) {
    const ServerAnswer answer = dav_delete(drive.dav, components, false, Precondition::version(entry->etag));
    if (answer || answer.error().is_status(404)) return;
    if (!answer.error().is_status(412)) {
      report_drive_warning(drive, kMoveFailedPrefix + answer.error().text());
      return;
    }
  }
  if (auto removed = drive.recently_removed.lock()) (*removed)->erase(platform::cloud_files::path_rules::path_text(source));
  drive.refresh_requested = true;
  report_drive_warning(drive, "warning: " + shown_path(components) +
                                  " was replaced here and then renamed, but the server holds a newer version of it "
                                  "from another device; that version is kept and shows here again.");
}

// A rename here that would replace a server file which is not the version
// the local target was based on (or was never seen here) is refused.
// Otherwise `replaced` is the version the MOVE may replace, or none when the
// target is gone from the server.
std::optional<cf::NtStatus> refuse_replacing_other_version(CloudDrive& drive, const std::filesystem::path& target,
                                                           const RemoteComponents& components,
                                                           std::optional<Precondition>& replaced) {
  std::string error;
  Precondition checked;
  switch (server_version_of(drive, target, components, error, &checked)) {
    case ServerVersion::Same:
      replaced = checked;
      return std::nullopt;
    case ServerVersion::Gone:
      return std::nullopt;
    case ServerVersion::Unknown:
      report_drive_warning(drive, kMoveFailedPrefix + error);
      return cf::kStatusCloudFileUnsuccessful;
    case ServerVersion::Other:
      break;
  }
  return refuse_not_replaced(drive, components);
}

}  // namespace

namespace {

// A file's rename or delete here while it is told to the server, and until
// the folder has carried it out, which it does once this is answered: no
// upload of its name, or of the name a rename gives it, begins meanwhile.
// Both are looked at again afterwards.
class NameBeingChanged {
 public:
  NameBeingChanged(CloudDrive& drive, const std::filesystem::path& path, const std::filesystem::path* target = nullptr)
      : drive_(drive), id_(++drive.name_changes_made) {
    NameChange change;
    change.id = id_;
    change.item = platform::cloud_files::path_beside_mount(path);
    struct stat st{};
    if (::lstat(change.item.c_str(), &st) == 0) {
      change.device = static_cast<std::uint64_t>(st.st_dev);
      change.inode = static_cast<std::uint64_t>(st.st_ino);
    }
    names_.push_back(platform::cloud_files::path_rules::path_text(path));
    if (target) names_.push_back(platform::cloud_files::path_rules::path_text(*target));
    auto uploads = drive_.uploads_in_flight.lock();
    if (auto changing = drive_.names_being_changed.lock())
      for (const std::string& name : names_) (*changing)->emplace(name, change);
  }
  ~NameBeingChanged() {
    // Carried out by the folder within moments; a refused change never is,
    // and holds the names' uploads back this long.
    constexpr auto kCarriedOutWithin = std::chrono::seconds(10);
    {
      auto uploads = drive_.uploads_in_flight.lock();
      if (auto changing = drive_.names_being_changed.lock())
        for (auto& [name, change] : **changing)
          if (change.id == id_) {
            change.told = true;
            change.until = std::chrono::steady_clock::now() + kCarriedOutWithin;
          }
    }
    for (const std::string& name : names_) mark_path_changed(drive_, name);
  }
  NameBeingChanged(const NameBeingChanged&) = delete;
  NameBeingChanged& operator=(const NameBeingChanged&) = delete;

 private:
  CloudDrive& drive_;
  std::uint64_t id_;
  std::vector<std::string> names_;
};

}  // namespace

cf::NtStatus delete_on_server(CloudDrive& drive, const std::filesystem::path& path, bool is_directory,
                              bool only_if_empty) {
  // Noted first, so a refresh meanwhile does not bring the item back.
  note_recently_removed(drive, path);
  std::optional<NameBeingChanged> changing;
  if (!is_directory) changing.emplace(drive, path);
  if (drive.removing) return cf::kStatusSuccess;
  // A stopping drive sees its folder go away; nothing it sees then is a
  // user's delete.
  if (drive.stop) return cf::kStatusCloudFileUnsuccessful;
  // Such items never reached the server.
  if (is_ignored_name(file_name_text(path))) return cf::kStatusSuccess;
  if (drive.read_only) return cf::kStatusCloudFileAccessDenied;
  const auto components = remote_path_components(drive, path);
  if (!components) return cf::kStatusSuccess;
  if (components->empty()) return cf::kStatusCloudFileAccessDenied;
  const auto moved_from = take_moved_here(drive, path);
  Precondition checked;
  if (is_directory && only_if_empty) {
    const EmptyFolderCheck check = refuse_unless_empty(drive, *components);
    if (check.refused) return *check.refused;
    // A DELETE now could only take what arrived there since.
    if (check.gone) return cf::kStatusSuccess;
    checked = Precondition::version(check.etag);
  }
  if (!is_directory) {
    // An upload that ended here is settling this name on the server: what
    // the server holds there is known once it is done.
    wait_until_settled(drive, {&path});
    // It replaced a file whose upload runs: that upload's end settles both.
    if (hand_over_replacement(drive, path, nullptr)) return cf::kStatusSuccess;
    // Its upload runs: what it stores is removed once it has ended.
    if (auto state = local_placeholder_state(path);
        state && !state->is_dir && !state->is_link && hand_over_to_upload(drive, path, nullptr, *state))
      return cf::kStatusSuccess;
    if (auto kept = keep_newer_server_version(drive, path, *components, checked, moved_from)) return *kept;
  }
  const ServerAnswer answer = dav_delete(drive.dav, *components, is_directory, checked);
  if (!answer && answer.error().is_status(412)) {
    // Changed on the server since the look: something arrived in the folder,
    // or another device saved the file.
    if (is_directory) return refuse_folder_not_empty(drive);
    Precondition again;
    if (auto kept = keep_newer_server_version(drive, path, *components, again, moved_from)) return *kept;
  }
  return apply(drive, delete_verdict(answer));
}

void acknowledge_delete(const CallbackRequest& request, cf::NtStatus status) {
  cf::OperationParameters params;
  params.ack_delete.completion_status = status;
  auto done = execute_cloud_files_operation(request, cf::OperationType::AckDelete, params);
  if (!done) report_on_current(kDeleteAckFailedPrefix, done.error());
}

void delete_worker(CallbackRequest request, std::shared_ptr<CloudDrive> drive, bool is_directory) {
  acknowledge_delete(request, delete_on_server(*drive, request.path, is_directory, true));
}

namespace {

constexpr std::size_t kLeftInSyncLimit = 4096;

void remember_left_in_sync(CloudDrive& drive, const std::filesystem::path& name, const std::string& identity) {
  auto left = drive.left_in_sync.lock();
  if (!left) return;
  // Only a bound: a name forgotten gives a conflict copy, never a loss.
  if ((*left)->size() >= kLeftInSyncLimit) (*left)->clear();
  (**left)[platform::cloud_files::path_rules::path_text(name)] = identity;
}

constexpr std::size_t kMovedHereLimit = 4096;

// A file placeholder the server moved with a rename here: where it came from.
// One moved on keeps the name it first left.
void remember_moved_here(CloudDrive& drive, const std::filesystem::path& source, const std::filesystem::path& target) {
  auto moved = drive.moved_here.lock();
  if (!moved) return;
  const std::string from = platform::cloud_files::path_rules::path_text(source);
  std::string origin = from;
  if (const auto it = (*moved)->find(from); it != (*moved)->end()) {
    origin = std::move(it->second);
    (*moved)->erase(it);
  }
  // Only a bound: a name forgotten keeps the other device's version under
  // the name it was moved to, never loses it.
  if ((*moved)->size() >= kMovedHereLimit) (*moved)->clear();
  // Moved back to where it was: not moved at all.
  std::string to = platform::cloud_files::path_rules::path_text(target);
  if (to != origin) (**moved)[std::move(to)] = std::move(origin);
}

void note_left_in_sync(CloudDrive& drive, const std::filesystem::path& source, const std::filesystem::path& target,
                       bool replaces_target) {
  const auto from = local_placeholder_state(source);
  if (!from || from->is_dir) return;
  // A new file saved over the server's: what arrives is not a placeholder
  // (a placeholder is moved on the server and keeps its own id).
  if (replaces_target && !from->is_placeholder) {
    const auto replaced = local_placeholder_state(target);
    if (replaced && replaced->is_placeholder && !replaced->is_dir && file_identity_etag(replaced->identity))
      remember_left_in_sync(drive, target, replaced->identity);
  }
  // Moved aside to a name never synchronised: the server is not told, so its
  // item stays under the old name, where the save comes next.
  if (from->is_placeholder && file_identity_etag(from->identity) && is_ignored_name(file_name_text(target)) &&
      !is_ignored_name(file_name_text(source)))
    remember_left_in_sync(drive, source, from->identity);
}

}  // namespace

cf::NtStatus rename_status(CloudDrive& drive, const std::filesystem::path& source, const std::filesystem::path& target,
                            bool source_in_scope, bool target_in_scope, bool is_directory, bool replaces_target) {
  // Moved in from elsewhere: the folder watcher records the new item.
  if (!source_in_scope) return cf::kStatusSuccess;
  // Moved out of the drive: gone from the drive's point of view.
  if (!target_in_scope) return delete_on_server(drive, source, is_directory);
  note_recently_removed(drive, source);
  std::optional<NameBeingChanged> changing;
  if (!is_directory) changing.emplace(drive, source, &target);
  if (!is_directory && !drive.removing && !drive.stop && !drive.read_only)
    note_left_in_sync(drive, source, target, replaces_target);
  if (is_ignored_name(file_name_text(source)) || is_ignored_name(file_name_text(target))) return cf::kStatusSuccess;
  if (drive.removing) return cf::kStatusSuccess;
  // A stopping drive sees its folder go away; nothing it sees then is a
  // user's delete.
  if (drive.stop) return cf::kStatusCloudFileUnsuccessful;
  if (drive.read_only) return cf::kStatusCloudFileAccessDenied;
  const auto from = remote_path_components(drive, source);
  const auto to = remote_path_components(drive, target);
  if (!from || !to) return cf::kStatusSuccess;
  // An upload that ended here is settling either name on the server: what
  // the server holds there is known once it is done.
  if (!is_directory) wait_until_settled(drive, {&source, &target});
  // The item is still at its old place while the notification runs.
  auto state = local_placeholder_state(source);
  // It replaced a file whose upload runs, and moves on: that upload's end
  // settles both, and it is looked at under its new name. A synced file
  // whose move waits for that end moves on over another file only as the
  // version it replaces is looked at now, as for any rename.
  if (!is_directory && (!replaces_target || moves_in_after_upload(drive, source))) {
    std::optional<Precondition> replaced;
    if (replaces_target)
      if (auto refused = refuse_replacing_other_version(drive, target, *to, replaced)) return *refused;
    if (hand_over_replacement(drive, source, &target,
                              replaced ? std::optional<std::string>(replaced->etag) : std::nullopt)) {
      mark_path_changed(drive, platform::cloud_files::path_rules::path_text(target));
      return cf::kStatusSuccess;
    }
  }
  // It replaces a file whose upload runs: the server may be reading that
  // file, which waits while this rename does, so nothing is asked of the
  // server now. The upload's end settles the replaced file as deleted here
  // and then this rename. A synced file renamed to a name that an uploading
  // file left waits for that upload's end the same way: the server may hold
  // that file's version there until then.
  if ((replaces_target || (state && state->is_placeholder)) && !is_directory && state && !state->is_dir &&
      !state->is_link && !is_upload_in_flight(drive, platform::cloud_files::path_rules::path_text(source)) &&
      is_upload_in_flight(drive, platform::cloud_files::path_rules::path_text(target))) {
    // Nothing is at a free name: it holds no file of its own to replace.
    const auto replaced =
        replaces_target ? local_placeholder_state(target) : std::optional<PlaceholderState>(PlaceholderState{});
    std::optional<std::string> source_etag;
    std::optional<std::string> goes_etag;
    if (state->is_placeholder) {
      source_etag = file_identity_etag(state->identity);
    } else if (auto left = drive.left_in_sync.lock()) {
      const auto it = (*left)->find(platform::cloud_files::path_rules::path_text(source));
      if (it != (*left)->end()) goes_etag = file_identity_etag(it->second);
    }
    if (replaced && !replaced->is_dir && !replaced->is_link && (!state->is_placeholder || source_etag) &&
        hand_over_replaced_to_upload(drive, target, *replaced, source, source_etag, goes_etag)) {
      if (goes_etag) (void)take_left_in_sync(drive, source);
      if (!state->is_placeholder) mark_path_changed(drive, platform::cloud_files::path_rules::path_text(target));
      return cf::kStatusSuccess;
    }
  }
  // A file whose upload runs: what the server holds under the old name is
  // known once it has ended, and moved or removed then. A file it replaces
  // here is looked at now, as for any rename.
  if (!is_directory && state && !state->is_dir && !state->is_link &&
      is_upload_in_flight(drive, platform::cloud_files::path_rules::path_text(source))) {
    std::optional<Precondition> replaced;
    // Back to the name it is uploaded under: what the server holds there is
    // that upload's, which its end settles.
    const bool back = replaces_target && returns_to_own_name(drive, source, target);
    // Over a file whose upload runs too: that upload's end settles it as
    // deleted here, before this one's carries the rename out.
    if (replaces_target && !back &&
        is_upload_in_flight(drive, platform::cloud_files::path_rules::path_text(target)) &&
        hand_over_rename_over_upload(drive, source, target, *state))
      return cf::kStatusSuccess;
    if (replaces_target && !back)
      if (auto refused = refuse_replacing_other_version(drive, target, *to, replaced)) return *refused;
    std::optional<std::string> replaced_etag;
    if (replaced) replaced_etag = replaced->etag;
    if (hand_over_to_upload(drive, source, &target, *state, replaces_target, replaced_etag)) return cf::kStatusSuccess;
    // The upload ended while the target was looked at: the file is what it
    // made of it, a synced one when it went up.
    state = local_placeholder_state(source);
  }
  // One the server does not know yet is uploaded under its new name by the
  // work loop.
  if (state && !state->is_placeholder) {
    // An upload of the file it replaces may have ended since that was
    // looked at, and made it a synced one.
    if (!is_directory) note_left_in_sync(drive, source, target, replaces_target);
    if (!state->is_dir) remove_replaced_version(drive, source, *from);
    mark_path_changed(drive, platform::cloud_files::path_rules::path_text(target));
    return cf::kStatusSuccess;
  }
  // The local rename replaces the target, so the server's MOVE overwrites
  // it too (a folder only when empty there); the moved item keeps its id.
  // It replaces only what was looked at: when the target was gone, the MOVE
  // may not overwrite what took the name since.
  std::optional<Precondition> replaced;
  if (replaces_target && is_directory) {
    const EmptyFolderCheck check = refuse_unless_empty(drive, *to);
    if (check.refused) return *check.refused;
    if (!check.gone) replaced = Precondition::version(check.etag);
  }
  if (replaces_target && !is_directory)
    if (auto refused = refuse_replacing_other_version(drive, target, *to, replaced)) return *refused;
  const ServerAnswer answer =
      dav_move(drive.dav, *from, *to, is_directory, replaced.has_value(), replaced.value_or(Precondition{}));
  // The target changed on the server since the look.
  if (replaces_target && !answer && answer.error().is_status(412))
    return is_directory ? refuse_folder_not_empty(drive) : refuse_not_replaced(drive, *to);
  if (answer && !is_directory) remember_moved_here(drive, source, target);
  return apply(drive, move_verdict(answer));
}

void acknowledge_rename(const CallbackRequest& request, cf::NtStatus status) {
  cf::OperationParameters params;
  params.ack_rename.completion_status = status;
  auto done = execute_cloud_files_operation(request, cf::OperationType::AckRename, params);
  if (!done) report_on_current(kRenameAckFailedPrefix, done.error());
}

void rename_worker(CallbackRequest request, std::filesystem::path target, std::shared_ptr<CloudDrive> drive,
                   bool source_in_scope, bool target_in_scope, bool is_directory, bool replaces_target) {
  acknowledge_rename(request, rename_status(*drive, request.path, target, source_in_scope, target_in_scope,
                                            is_directory, replaces_target));
}

}  // namespace keltrove::cloud_drive
