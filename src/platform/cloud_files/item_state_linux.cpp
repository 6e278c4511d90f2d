// What an item is as the system tells it: its attributes and tag, its
// state and placeholder information, and the ranges of its data on disk.
#include <sys/stat.h>

#include <optional>

#include "platform/cloud_files/internal.hpp"
#include "platform/cloud_files/path_rules.hpp"

namespace keltrove::platform::cloud_files {

namespace fs = std::filesystem;
using detail::Range;
using detail::Record;
using namespace detail::placeholders;

namespace {

// The attributes and tag of an item from its lstat and, unless it is a link,
// its record.
AttributeTagInfo attribute_tag_of(const struct stat& st, const std::optional<Record>& record) {
  // Links get the symlink tag and nothing from any record.
  AttributeTagInfo info;
  if (S_ISLNK(st.st_mode)) {
    info.file_attributes = kFileAttributeReparsePoint;
    info.reparse_tag = kReparseTagSymlink;
    return info;
  }
  const bool folder = S_ISDIR(st.st_mode);
  info.file_attributes = folder ? kFileAttributeDirectory : kFileAttributeNormal;
  if ((st.st_mode & S_IWUSR) == 0) info.file_attributes |= kFileAttributeReadonly;
  if (!record) return info;
  const Record& r = *record;
  if (folder || r.kind != 'f') info.file_attributes &= ~kFileAttributeNormal;
  // A placeholder is always a reparse point, so the Normal attribute, which stands only alone, is
  // cleared for every item with a record.
  info.file_attributes &= ~kFileAttributeNormal;
  info.file_attributes |= kFileAttributeReparsePoint;
  // The tag's state bits, as placeholder_state_from_attribute_tag reads them back: 0x1000 in sync,
  // 0x2000 partial, 0x4000 partly on disk, 0x8000 a sync root.
  std::uint32_t state = 0;
  if (r.kind == 'r') {
    state = 0x1000;  // a root's own folder is always in sync
    if (!r.populated) state |= 0x2000;
  } else {
    if (detail::effective_in_sync(r, st)) state |= 0x1000;
    if (folder) {
      if (!r.populated) state |= 0x2000;
    } else {
      // A 100-byte file with data on [0, 40) is partial and partly on disk, and offline; with no
      // ranges at all it is partial only.
      const auto ranges = detail::current_ranges(r, st);
      if (!detail::covers(ranges, 0, st.st_size)) {
        state |= 0x2000;
        info.file_attributes |= kFileAttributeOffline | kFileAttributeRecallOnDataAccess;
        if (!ranges.empty()) state |= 0x4000;
      }
    }
  }
  if (r.pin == PinState::Pinned) info.file_attributes |= kFileAttributePinned;
  if (r.pin == PinState::Unpinned) info.file_attributes |= kFileAttributeUnpinned;
  info.reparse_tag = kReparseTagCloud | state;
  if (r.kind == 'r') info.reparse_tag |= 0x8000;  // the root variant
  return info;
}

}  // namespace

// A read_record failure, such as a file system without user attributes, is returned rather than
// treating the item as plain.
Result<AttributeTagInfo> get_attribute_tag_info(const fs::path& given_path) {
  const fs::path path = detail::backing(given_path);
  auto st = lstat_of(path);
  if (!st) return std::unexpected(st.error());
  if (S_ISLNK(st->st_mode)) return attribute_tag_of(*st, std::nullopt);
  auto rec = detail::read_record(path);
  if (!rec) return std::unexpected(rec.error());
  return attribute_tag_of(*st, *rec);
}

Result<ItemState> get_item_state(const fs::path& given_path) {
  const fs::path path = detail::backing(given_path);
  auto st = lstat_of(path);
  if (!st) return std::unexpected(st.error());
  std::optional<Record> record;
  if (!S_ISLNK(st->st_mode)) {
    auto rec = detail::read_record(path);
    if (!rec) return std::unexpected(rec.error());
    record = std::move(*rec);
  }
  ItemState state;
  // Folders and links report a size of 0.
  state.size = S_ISREG(st->st_mode) ? static_cast<std::int64_t>(st->st_size) : 0;
  // Held as the in-sync checks hold it, or a time past 2262 would never
  // match and the file would go up again and again.
  state.last_write_ns = timespec_ns(st->st_mtim);
  state.last_write_ms = detail::clamped_ms(st->st_mtim);
  state.change_ns = timespec_ns(st->st_ctim);
  state.tag = attribute_tag_of(*st, record);
  // A plain item keeps the defaults: no in-sync state and no identity.
  if (record) {
    // A root's own folder counts as in sync and unwritten whatever its stamp says.
    state.in_sync_state = (record->kind == 'r' || detail::effective_in_sync(*record, *st)) ? InSyncState::InSync
                                                                                          : InSyncState::NotInSync;
    state.unwritten_since_in_sync = record->kind == 'r' || detail::unwritten_since_in_sync(*record, *st);
    state.file_identity = std::move(record->identity);
  }
  return state;
}

// Anything without the reparse point attribute or whose tag is not a cloud tag under the mask has
// no states; kReparseTagCloud | 0x3000 gives placeholder, in sync and partial.
std::uint32_t placeholder_state_from_attribute_tag(std::uint32_t attributes, std::uint32_t tag) {
  if ((attributes & kFileAttributeReparsePoint) == 0 || (tag & kReparseTagCloudMask) != kReparseTagCloud)
    return kPlaceholderStateNoStates;
  std::uint32_t state = kPlaceholderStatePlaceholder;
  if (tag & 0x1000) state |= kPlaceholderStateInSync;
  if (tag & 0x2000) state |= kPlaceholderStatePartial;
  if (tag & 0x4000) state |= kPlaceholderStatePartiallyOnDisk;
  if (tag & 0x8000) state |= kPlaceholderStateSyncRoot;
  return state;
}

Result<PlaceholderBasicInfo> get_placeholder_info(const fs::path& given_path) {
  const fs::path path = detail::backing(given_path);
  auto rec = detail::read_record(path);
  if (!rec) return std::unexpected(rec.error());
  auto st = lstat_of(path);
  if (!st) return std::unexpected(st.error());
  // The record is read before the lstat, so a missing item reports the error of read_record.
  if (!*rec) return std::unexpected(fail(kNotACloudFile, "The item is not a cloud file: " + path_rules::path_text(path)));
  PlaceholderBasicInfo info;
  info.pin_state = (*rec)->pin;
  info.in_sync_state = ((*rec)->kind == 'r' || detail::effective_in_sync(**rec, *st)) ? InSyncState::InSync
                                                                                     : InSyncState::NotInSync;
  info.file_id = static_cast<std::int64_t>(st->st_ino);
  // The first registered root whose key holds the path as given (not its backing path) supplies
  // the root's inode; it stays unset when none does or its stat fails.
  for (const fs::path& root : detail::registered_root_paths()) {
    if (path_rules::components_below(path_rules::root_key(root), path_rules::path_text(given_path))) {
      struct stat rs{};
      if (::stat(root.c_str(), &rs) == 0) info.sync_root_file_id = static_cast<std::int64_t>(rs.st_ino);
      break;
    }
  }
  info.file_identity = std::move((*rec)->identity);
  return info;
}

Result<std::vector<FileRange>> ranges_on_disk(const fs::path& given_path) {
  const fs::path path = detail::backing(given_path);
  auto st = lstat_of(path);
  if (!st) return std::unexpected(st.error());
  auto rec = detail::read_record(path);
  if (!rec) return std::unexpected(rec.error());
  std::vector<FileRange> out;
  // A plain item or a non-file placeholder holds all its bytes: one range of its whole size, or
  // none for a folder or an empty file.
  if (!*rec || (*rec)->kind != 'f') {
    if (!S_ISDIR(st->st_mode) && st->st_size > 0) out.push_back({0, st->st_size});
    return out;
  }
  // Each [first, end) becomes an offset and a length: [4096, 8192) gives {4096, 4096}.
  for (const Range& r : detail::current_ranges(**rec, *st)) out.push_back({r.first, r.second - r.first});
  return out;
}

}  // namespace keltrove::platform::cloud_files
