/*
 * Implements the shared placeholder helpers: answering a platform request with a filled-in
 * operation record, splitting a placeholder's identity bytes, reading an item's local state in one
 * platform call, naming rules, FILETIME conversion, the create records for a listing, conflict
 * renames, and the drive's warning channel and bookkeeping maps. Every piece of shared state lives
 * on the CloudDrive and is reached through its lock() accessors, each held for one lookup or
 * insertion. A warning cause stays told until forget_drive_warning erases it, so
 * report_drive_warning_once and forget_drive_warning are meant to be used as a pair.
 */
#include "cloud_drive_windows/placeholder_toolkit.hpp"

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <chrono>
#include <cerrno>

#include "base/text.hpp"
#include "platform/cloud_files/conflict_names.hpp"
#include "platform/cloud_files/path_rules.hpp"

namespace keltrove::cloud_drive {

namespace fs = std::filesystem;
namespace cf = platform::cloud_files;
namespace rules = platform::cloud_files::path_rules;

namespace {

// The size of the operation's own member in the native parameter record.
std::uint32_t member_size(cf::OperationType type) {
  // Any type not listed gives 0, so its param_size becomes just the 8 that
  // execute_cloud_files_operation adds.
  switch (type) {
    case cf::OperationType::TransferData:
    case cf::OperationType::TransferPlaceholders:
      return 32;
    case cf::OperationType::AckDehydrate:
      return 24;
    case cf::OperationType::AckDelete:
    case cf::OperationType::AckRename:
      return 8;
    default:
      return 0;
  }
}

// The identity bytes a placeholder may carry in the native info buffer
// (8192 bytes, after its 28-byte head).
constexpr std::size_t kIdentityLimit = 8164;

}  // namespace

cf::Status execute_cloud_files_operation(const CallbackRequest& request, cf::OperationType type,
                                         cf::OperationParameters& params) {
  // The three keys come from the request, which ties the answer to the callback that asked for it.
  cf::OperationInfo info;
  info.struct_size = cf::kOperationInfoSize;
  info.type = type;
  info.connection_key = request.connection_key;
  info.transfer_key = request.transfer_key;
  info.request_key = request.request_key;
  // For example, AckDelete gives 8 + 8 = 16 and TransferData gives 32 + 8 = 40.
  params.param_size = member_size(type) + 8;
  return cf::execute(info, params);
}

std::optional<PlaceholderIdentity> parse_placeholder_identity(std::string_view bytes) {
  if (!base::is_valid_utf8(bytes)) return std::nullopt;
  std::vector<std::string_view> pieces;
  // Each separator ends a piece, and the text after the last one is a final piece, so "" yields
  // one empty piece and pieces[0] always exists.
  for (std::size_t start = 0;;) {
    const auto cut = bytes.find(kIdentitySeparator, start);
    pieces.push_back(bytes.substr(start, cut == std::string_view::npos ? std::string_view::npos : cut - start));
    if (cut == std::string_view::npos) break;
    start = cut + 1;
  }
  // For example, "f" US "id" US "tag" gives File{"tag"}, "f" US "id" gives File{""}, and a lone
  // "f" gives none. Pieces after the third are ignored.
  if (pieces[0] == "f") {
    if (pieces.size() < 2) return std::nullopt;
    return PlaceholderIdentity{PlaceholderIdentity::File{pieces.size() > 2 ? std::string(pieces[2]) : std::string()}};
  }
  // A folder identity accepts any trailing pieces.
  if (pieces[0] == "d") return PlaceholderIdentity{PlaceholderIdentity::Folder{}};
  return std::nullopt;
}

std::optional<std::string> file_identity_etag(std::string_view bytes) {
  const auto identity = parse_placeholder_identity(bytes);
  if (!identity) return std::nullopt;
  // An empty etag from a two-piece file identity comes back as "", not as none.
  if (const auto* file = std::get_if<PlaceholderIdentity::File>(&identity->value)) return file->etag;
  return std::nullopt;
}

std::optional<PlaceholderState> local_placeholder_state(const std::filesystem::path& path) {
  // One look at the item: a refresh asks this of every item of a folder.
  auto item = cf::get_item_state(path);
  if (!item) return std::nullopt;

  PlaceholderState state;
  state.size = static_cast<std::uint64_t>(item->size);
  state.modified_ms = item->last_write_ms;
  state.modified_ns = item->last_write_ns;
  state.changed_ns = item->change_ns;
  state.attributes = item->tag.file_attributes;
  // Both are needed: the reparse attribute alone, without the name-surrogate tag bit, is not a
  // link.
  state.is_link = (item->tag.file_attributes & cf::kFileAttributeReparsePoint) != 0 &&
                  (item->tag.reparse_tag & cf::kReparseTagNameSurrogate) != 0;
  // A link to a folder is not a folder here, so walks never descend through it.
  state.is_dir = (item->tag.file_attributes & cf::kFileAttributeDirectory) != 0 && !state.is_link;

  const std::uint32_t flags = cf::placeholder_state_from_attribute_tag(item->tag.file_attributes, item->tag.reparse_tag);
  // An invalid flag set leaves all four flags false.
  if (flags != cf::kPlaceholderStateInvalid) {
    state.is_placeholder = (flags & cf::kPlaceholderStatePlaceholder) != 0;
    state.in_sync = (flags & cf::kPlaceholderStateInSync) != 0;
    state.partial = (flags & cf::kPlaceholderStatePartial) != 0;
    state.partially_on_disk = (flags & cf::kPlaceholderStatePartiallyOnDisk) != 0;
  }
  if (state.is_placeholder) {
    // The identity is cut to the bytes the native info buffer can hold.
    state.identity = item->file_identity.substr(0, kIdentityLimit);
    // For a placeholder this replaces the in_sync value taken from the flags with the item's own
    // recorded state.
    state.in_sync = item->in_sync_state == cf::InSyncState::InSync;
    state.unwritten_since_in_sync = item->unwritten_since_in_sync;
  }
  return state;
}

cf::Status mark_placeholder_in_sync(const std::filesystem::path& path) {
  return cf::set_in_sync_state(path, cf::InSyncState::InSync, cf::kSetInSyncFlagNone);
}

std::optional<std::vector<std::string>> remote_path_components(const CloudDrive& drive,
                                                               const std::filesystem::path& path) {
  return rules::components_below(drive.root_lower, rules::path_text(path));
}

std::string shown_path(const std::vector<std::string>& components) {
  std::string out;
  // For example, {"a","b"} gives "a/b". An empty first piece adds no separator, so {"", "b"} gives
  // "b".
  for (const std::string& piece : components) out += (out.empty() ? "" : "/") + piece;
  return out;
}

std::string file_name_text(const std::filesystem::path& path) {
  // The last component that names something: "." and empty ones (a trailing
  // separator) do not.
  std::string last;
  // "a/b/" yields "a", "b" and an empty part, so the result is "b". A bare root yields "".
  for (const auto& part : path) {
    const std::string text = part.native();
    if (text.empty() || text == "." || (text.size() == 1 && text[0] == rules::kSeparator)) continue;
    last = text;
  }
  if (last == "..") return "";
  return base::utf8_lossy(last);
}

bool is_ignored_name(std::string_view name) {
  // These prefixes are matched before case folding, so only the exact spelling counts.
  if (name.size() >= 2 && (name.starts_with("._") || name.starts_with("~$"))) return true;
  const std::string lower = rules::fold_case(name);
  for (const char* exact : {".ds_store", "thumbs.db", "desktop.ini", ".localized", ".hidden"}) {
    if (lower == exact) return true;
  }
  if (lower.starts_with(".~lock.") || lower.starts_with("~wrl") || lower.ends_with(".tmp") ||
      lower.ends_with(".crdownload") || lower.ends_with(".part"))
    return true;
  // A conflict copy of an ignored name, such as one made from "Thumbs.db", is ignored as its
  // original is.
  const auto original = cf::name_before_conflict(name);
  return original && is_ignored_name(*original);
}

bool is_valid_windows_name(std::string_view name) {
  // The length limit counts bytes, not characters.
  if (name.empty() || name.size() > 255) return false;
  if (name.back() == ' ' || name.back() == '.') return false;
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20) return false;
    if (std::string_view("<>:\"/\\|?*").find(ch) != std::string_view::npos) return false;
  }
  return !rules::is_windows_reserved_name(name);
}

std::int64_t millis_to_file_time(std::int64_t ms) {
  // A server time of 0 or before 1970 is a time like any other: the file
  // shows it, and an upload sends it back unchanged.
  // Held where the FILETIME and its distance from 1970 both still fit.
  constexpr std::int64_t kLimit = (INT64_MAX - cf::kUnixEpochFileTime) / 10'000;
  // The value is clamped before it is multiplied, so ms * 10'000 plus the epoch offset cannot
  // overflow. For example, 1000 ms becomes 10,000,000 ticks after the epoch.
  return std::clamp(ms, -kLimit, kLimit) * 10'000 + cf::kUnixEpochFileTime;
}

cf::FsMetadata placeholder_fs_metadata(const Entry& entry) {
  cf::FsMetadata meta;
  const std::int64_t modified = millis_to_file_time(entry.modified);
  // A creation time of 0 or earlier counts as missing and takes the modified time.
  meta.creation_time = entry.created > 0 ? millis_to_file_time(entry.created) : modified;
  meta.last_access_time = modified;
  meta.last_write_time = modified;
  meta.change_time = modified;
  // Only the kind "dir" makes a folder. Any other kind is a file of entry.size bytes.
  if (entry.kind == "dir") {
    meta.file_attributes = cf::kFileAttributeDirectory;
    meta.file_size = 0;
  } else {
    meta.file_attributes = cf::kFileAttributeNormal;
    meta.file_size = static_cast<std::int64_t>(entry.size);
  }
  return meta;
}

PlaceholderBatch build_placeholder_infos(CloudDrive& drive, const std::filesystem::path& folder,
                                         const std::vector<Entry>& entries) {
  PlaceholderBatch batch;
  for (const Entry& entry : entries) {
    // Names only Windows forbids are shown as they are here.
    if (!rules::is_valid_local_name(entry.name)) {
      bool first_time = false;
      // Only the first insertion of a name reports. When the lock yields nothing, the entry is
      // skipped without a warning.
      if (auto warned = drive.warned_names.lock()) first_time = (*warned)->insert(entry.name).second;
      if (first_time) report_drive_warning(drive, kNameNotAllowedWarning);
      continue;
    }
    // An entry without an id is skipped silently.
    if (!entry.id) continue;
    // Present locally; anything unreadable counts as absent. Asked of the
    // platform, not of the folder: a program may hold the folder while it
    // waits for this very listing.
    if (cf::get_attribute_tag_info(folder / entry.name)) continue;
    cf::PlaceholderCreateInfo info;
    info.relative_file_name = entry.name;
    info.fs_metadata = placeholder_fs_metadata(entry);
    info.file_identity = placeholder_identity(entry);
    // The new placeholder is made already in sync with the listed version.
    info.flags = cf::kPlaceholderCreateFlagMarkInSync;
    batch.infos.push_back(std::move(info));
  }
  return batch;
}

std::string conflict_name_now(CloudDrive& drive, const std::string& name, bool is_folder, unsigned attempt) {
  // The drive's clock, not the system clock, decides the timestamp in the name.
  const std::time_t now = std::chrono::system_clock::to_time_t(drive.clock.system());
  std::tm local{};
  ::localtime_r(&now, &local);
  return cf::conflict_name(name, is_folder, local, attempt);
}

std::optional<fs::path> move_to_conflict_name(CloudDrive& drive, const fs::path& path, bool is_folder) {
  // Far more than one second's conflicts of one name can need.
  constexpr unsigned kConflictNameAttempts = 1000;
  // The time is read once, so every attempt carries the same timestamp and only the attempt number
  // changes.
  const std::time_t now = std::chrono::system_clock::to_time_t(drive.clock.system());
  std::tm local{};
  ::localtime_r(&now, &local);
  const std::string name = path.filename().native();
  for (unsigned attempt = 1; attempt <= kConflictNameAttempts; ++attempt) {
    const fs::path target = path.parent_path() / cf::conflict_name(name, is_folder, local, attempt);
    const int err = cf::rename_no_replace(path, target);
    // The name is taken by a file or a folder, so the next attempt number is tried.
    if (err == EEXIST || err == ENOTEMPTY) continue;
    // Any other failure, such as the item having gone, ends the search.
    if (err != 0) return std::nullopt;
    return target;
  }
  return std::nullopt;
}

void report_drive_warning(CloudDrive& drive, const std::string& text) {
  if (auto last = drive.last_warning.lock()) {
    **last = std::string(base::first_scalars(base::utf8_lossy(text), kLastWarningScalars));
  }
  // The full text goes to the sink, but only when one is set and callable.
  if (drive.log_sink && *drive.log_sink) (*drive.log_sink)("warning", text);
}

void report_drive_warning_once(CloudDrive& drive, const std::string& cause, const std::string& text) {
  bool first_time = false;
  // When the lock yields nothing, first_time stays false and nothing is told.
  if (auto told = drive.warned_causes.lock()) first_time = (*told)->insert(cause).second;
  if (first_time) report_drive_warning(drive, text);
}

void forget_drive_warning(CloudDrive& drive, const std::string& cause) {
  if (auto told = drive.warned_causes.lock()) (*told)->erase(cause);
}

void report_worker_failure(CloudDrive& drive, const char* worker, const std::string& cause) {
  // The key joins worker and cause, so one cause met by two workers is told once for each.
  report_drive_warning_once(drive, std::string("worker\x1f") + worker + "\x1f" + cause,
                            std::string("warning: a task of the cloud drive (") + worker + ") failed: " + cause +
                                "; it is answered as failed and tried again later.");
}

void note_recently_removed(CloudDrive& drive, const std::filesystem::path& path) {
  // As the name stands: another name differing only in case is another item.
  const std::string key = rules::path_text(path);
  const auto now = drive.clock.monotonic();
  // A repeated removal overwrites the time, which restarts the window for that path.
  if (auto removed = drive.recently_removed.lock()) (**removed)[key] = now;
}

void mark_path_changed(CloudDrive& drive, const std::string& path_text) {
  const auto now = drive.clock.monotonic();
  // Assignment overwrites any earlier time, restarting the quiet period.
  if (auto changed = drive.changed.lock()) (**changed)[path_text] = now;
}

void mark_path_found_unsynced(CloudDrive& drive, const std::string& path_text) {
  const auto now = drive.clock.monotonic();
  // try_emplace keeps a time already recorded, so a running quiet period is not pushed back.
  if (auto changed = drive.changed.lock()) (**changed).try_emplace(path_text, now);
}

bool is_upload_in_flight(CloudDrive& drive, const std::string& path_text) {
  auto uploads = drive.uploads_in_flight.lock();
  // An unavailable map answers false.
  return uploads && (*uploads)->contains(path_text);
}

bool is_name_being_changed(CloudDrive& drive, const std::string& path_text) {
  auto changing = drive.names_being_changed.lock();
  // As with uploads, a map that cannot be locked answers false.
  return changing && (*changing)->contains(path_text);
}

}  // namespace keltrove::cloud_drive
