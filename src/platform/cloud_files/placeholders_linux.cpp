// Placeholders made and changed: created in a folder, converted from a
// plain item and back, updated to a new version, their in-sync and pin
// states set.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "platform/cloud_files/internal.hpp"
#include "platform/cloud_files/path_rules.hpp"

namespace keltrove::platform::cloud_files {

namespace fs = std::filesystem;
using detail::Range;
using detail::Record;
using namespace detail::placeholders;

namespace {

// Under the item's lock: a program's write takes it too, so one that landed
// after the caller looked shows here, and none lands before the change.
Status check_unchanged(const struct stat& st, const SeenVersion* seen) {
  // Folders are never checked. A change_ns of 0 means the caller recorded no change time, so only
  // size and mtime are compared.
  if (!seen || S_ISDIR(st.st_mode)) return {};
  if (st.st_size == seen->size && timespec_ns(st.st_mtim) == seen->last_write_ns &&
      (seen->change_ns == 0 || timespec_ns(st.st_ctim) == seen->change_ns))
    return {};
  return std::unexpected(fail(kNotInSync, "The file changed since it was looked at"));
}

// Checks the identity's length against kMaxFileIdentityLength before anything on disk is touched.
Status check_identity(std::string_view identity) {
  if (identity.size() > kMaxFileIdentityLength)
    return std::unexpected(fail(kInvalidArgument, "The file identity is longer than 4096 bytes"));
  return {};
}

// Accepts a single path component only: no '/', no NUL, and neither "." nor "..".
bool is_valid_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

namespace detail {

namespace {

// Makes a file placeholder under no name and links it in whole, so that a
// client killed half-way never leaves a plain file of zeros where the
// placeholder belongs: the work loop would take that for the user's file
// and upload it over the server's. Like O_EXCL, an item already at `target`
// is not replaced. None when the file system cannot make unnamed files; the
// caller then makes it in place. `dir_fd`, when open, is `dir` itself: the
// file is made and linked relative to it, which spares the kernel a walk of
// the whole path twice per placeholder.
std::optional<Status> create_file_whole(const fs::path& dir, int dir_fd, const fs::path& target, const Record& rec,
                                        std::int64_t size, const struct timespec (&times)[2]) {
  const bool relative = dir_fd >= 0;
  // Makes an unnamed file with mode 0600 in the folder.
  Fd fd(::openat(relative ? dir_fd : AT_FDCWD, relative ? "." : dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    // These errors mean the file system cannot make unnamed files, so the caller falls back to
    // making the file in place; other errors are returned.
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return std::nullopt;
    return std::unexpected(os_error(errno, path_rules::path_text(target)));
  }
  // ftruncate gives the file its full size as zeros, and the times are set before the stat, so the
  // stamp holds them.
  if (::ftruncate(fd.get(), size) != 0 || ::futimens(fd.get(), times) != 0)
    return std::unexpected(os_error(errno, path_rules::path_text(target)));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_error(errno));
  Record stored = rec;
  std::string encoded = stamped_record(stored, st);
  // One attribute where the record carries the identity; a new file has no
  // other to clear.
  const auto failed = [&]() -> Status {
    if (is_unsupported(errno)) return std::unexpected(xattr_unsupported(target));
    return std::unexpected(os_error(errno, path_rules::path_text(target)));
  };
  const auto set = [&](const char* name, const std::string& value) {
    return ::fsetxattr(fd.get(), name, value.data(), value.size(), 0) == 0;
  };
  // When the record carries the identity, only the record attribute is written.
  const bool carried = identity_fits_record(stored.identity);
  if (!carried && !set(kIdentityAttr, stored.identity)) return failed();
  // On a failure for want of room, the copy is dropped, the identity goes to its own attribute,
  // and the record is written once more.
  if (!set(kRecordAttr, encoded)) {
    if (!drop_identity_copy_for_room(encoded)) return failed();
    if (!stored.identity.empty() && !set(kIdentityAttr, stored.identity)) return failed();
    if (!set(kRecordAttr, encoded)) return failed();
  }
  // Linking the /proc/self/fd entry with AT_SYMLINK_FOLLOW gives the open unnamed file a name.
  // linkat fails if the target exists, so no item is replaced.
  const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
  if (::linkat(AT_FDCWD, self.c_str(), relative ? dir_fd : AT_FDCWD,
               relative ? target.filename().c_str() : target.c_str(), AT_SYMLINK_FOLLOW) != 0)
    return std::unexpected(os_error(errno, path_rules::path_text(target)));
  // The link moved the change time. Within the stamp's slack the record
  // holds as it stands; past it (a thread held up on a loaded machine) the
  // stamp follows, or the new placeholder would not count as in sync.
  struct stat linked{};
  // If the link left ctime within the limit and size and mtime unchanged, the stored record
  // stands.
  if (::fstat(fd.get(), &linked) == 0 && timespec_ns(linked.st_ctim) <= stored.stamp.ctime_limit_ns &&
      linked.st_size == st.st_size && timespec_ns(linked.st_mtim) == timespec_ns(st.st_mtim))
    return Status{};
  // Otherwise finish stamps rec again from the linked file's current state.
  return finish(target, rec, false);
}

}  // namespace

// Each entry's result is 0 or its error code. The first error is returned once all entries are
// done. entries_processed counts failed entries too, except the one that ends the loop under
// stop_on_error.
Status create_placeholders_in(const fs::path& given_dir, PlaceholderCreateInfo* infos, std::size_t count,
                              bool stop_on_error, std::uint32_t* entries_processed) {
  const fs::path base_dir = backing(given_dir);
  if (entries_processed) *entries_processed = 0;
  if (auto r = check_user_xattrs(base_dir); !r) return r;
  // Without it each file is made by its whole path, as before.
  const Fd dir_fd(::open(base_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  std::optional<Error> first_error;
  for (std::size_t i = 0; i < count; ++i) {
    PlaceholderCreateInfo& info = infos[i];
    auto one = [&]() -> Status {
      if (!is_valid_name(info.relative_file_name))
        return std::unexpected(fail(kInvalidArgument, "Not a file name: " + info.relative_file_name));
      if (auto r = check_identity(info.file_identity); !r) return r;
      const fs::path target = base_dir / info.relative_file_name;
      const bool folder = (info.fs_metadata.file_attributes & kFileAttributeDirectory) != 0;
      Record rec;
      rec.kind = folder ? 'd' : 'f';
      rec.marked_in_sync = (info.flags & kPlaceholderCreateFlagMarkInSync) != 0;
      // Only folders created with DisableOnDemandPopulation start populated.
      rec.populated = folder && (info.flags & kPlaceholderCreateFlagDisableOnDemandPopulation) != 0;
      rec.creation_time = info.fs_metadata.creation_time;
      rec.identity = info.file_identity;
      // Index 0 is the access time and index 1 the modification time, as futimens takes them.
      const struct timespec times[2] = {file_time_to_timespec(info.fs_metadata.last_access_time),
                                        file_time_to_timespec(info.fs_metadata.last_write_time)};
      // The guard is held until the lambda returns, so the item is made, recorded and timed in one
      // step.
      detail::ItemGuard guard(target);
      if (folder) {
        // mkdir fails with EEXIST if anything already has the name, so no item is replaced.
        if (::mkdir(target.c_str(), 0700) != 0) return std::unexpected(os_error(errno, path_rules::path_text(target)));
        // The record goes on before the times: writing it would not move them,
        // but a failure must not leave a folder that looks populated.
        if (auto r = finish(target, rec, true); !r) {
          ::rmdir(target.c_str());
          return r;
        }
        Fd fd(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (fd.get() >= 0) ::futimens(fd.get(), times);
        // futimens moved mtime and ctime after the first stamp, so the record is stamped again.
        // This also happens when the open failed and the times were not set.
        return finish(target, rec, false);
      }
      // Rejected before anything is made on disk.
      if (info.fs_metadata.file_size < 0)
        return std::unexpected(fail(kInvalidArgument, "A negative file size"));
      // A value means the unnamed path was taken, whether it succeeded or failed; none means the
      // file is made in place.
      if (auto made = create_file_whole(base_dir, dir_fd.get(), target, rec, info.fs_metadata.file_size, times))
        return *made;
      // O_EXCL and O_NOFOLLOW keep an existing item or link from being reused.
      Fd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
      if (fd.get() < 0) return std::unexpected(os_error(errno, path_rules::path_text(target)));
      // Every failure after the create unlinks the partial file.
      auto undo = [&](Error e) -> Status {
        ::unlink(target.c_str());
        return std::unexpected(std::move(e));
      };
      if (::ftruncate(fd.get(), info.fs_metadata.file_size) != 0) return undo(os_error(errno));
      if (::futimens(fd.get(), times) != 0) return undo(os_error(errno));
      struct stat st{};
      if (::fstat(fd.get(), &st) != 0) return undo(os_error(errno));
      if (auto r = write_record(target, rec, st, true); !r) return undo(r.error());
      return {};
    };
    auto r = one();
    info.result = r ? 0 : r.error().code;
    if (!r && !first_error) first_error = r.error();
    if (!r && stop_on_error) break;
    if (entries_processed) ++*entries_processed;
  }
  if (first_error) return std::unexpected(*first_error);
  return {};
}

// Returns false when there is no record. Only a 'd' or 'r' record that is not yet populated needs
// population.
Result<bool> needs_population(const fs::path& given_folder) {
  const fs::path folder = detail::backing(given_folder);
  auto rec = read_record(folder);
  if (!rec) return std::unexpected(rec.error());
  if (!*rec) return false;
  return ((*rec)->kind == 'd' || (*rec)->kind == 'r') && !(*rec)->populated;
}

// A folder with no record gets a root record 'r'. A file record is refused.
Status set_populated(const fs::path& given_folder) {
  const fs::path folder = detail::backing(given_folder);
  detail::ItemGuard guard(folder);
  auto rec = read_record(folder);
  if (!rec) return std::unexpected(rec.error());
  Record r = *rec ? std::move(**rec) : Record{};
  if (r.kind == 0) r.kind = 'r';  // a root's own folder, which carries no identity
  if (r.kind == 'f') return std::unexpected(fail(kInvalidArgument, "Not a folder"));
  r.populated = true;
  auto st = lstat_of(folder);
  if (!st) return std::unexpected(st.error());
  // A root record is always marked in sync; a folder keeps its current mark.
  r.marked_in_sync = r.kind == 'r' ? true : effective_in_sync(r, *st) || r.marked_in_sync;
  return write_record(folder, std::move(r), *st, false);
}

}  // namespace detail

// ---------------------------------------------------------------- placeholder operations

Status create_placeholders(const fs::path& base_dir, std::span<PlaceholderCreateInfo> infos, std::uint32_t flags,
                           std::uint32_t* entries_processed) {
  // Only the kCreateFlagStopOnError bit of the flags is used.
  detail::log_call("CREATE_PLACEHOLDERS", path_rules::path_text(base_dir), "count=" + std::to_string(infos.size()));
  return detail::create_placeholders_in(base_dir, infos.data(), infos.size(), (flags & kCreateFlagStopOnError) != 0,
                                        entries_processed);
}

// An existing placeholder keeps its record, with current ranges folded in. Otherwise a new record
// is made: a plain file counts as wholly on disk, and a folder is populated unless on-demand
// population is asked for. The populated state of an existing root record is carried over.
Status convert_to_placeholder(const fs::path& given_path, std::string_view file_identity, std::uint32_t flags,
                              const SeenVersion* unchanged_since) {
  const fs::path path = detail::backing(given_path);
  detail::log_call("CONVERT", path_rules::path_text(given_path), "flags=" + detail::hex32(flags));
  if (auto r = check_identity(file_identity); !r) return r;
  detail::ContentChange change(given_path);
  detail::ItemGuard guard(path);
  auto st = lstat_of(path);
  if (!st) return std::unexpected(st.error());
  if (auto r = check_unchanged(*st, unchanged_since); !r) return r;
  if (!S_ISDIR(st->st_mode) && !S_ISREG(st->st_mode))
    return std::unexpected(fail(kInvalidArgument, "Only files and folders can be cloud files"));
  auto existing = detail::read_record(path);
  if (!existing) return std::unexpected(existing.error());
  Record rec;
  const bool folder = S_ISDIR(st->st_mode);
  if (*existing && (*existing)->kind != 'r') {
    rec = std::move(**existing);
    rec.ranges = detail::current_ranges(rec, *st);
  } else {
    rec.kind = folder ? 'd' : 'f';
    rec.populated = folder && (flags & kConvertFlagEnableOnDemandPopulation) == 0;
    rec.creation_time = current_file_time();
    if (!folder) rec.ranges = {{0, st->st_size}};
    if (*existing) rec.populated = (*existing)->populated || rec.populated;
  }
  rec.identity = std::string(file_identity);
  rec.marked_in_sync = (flags & kConvertFlagMarkInSync) != 0;
  if (!folder && (flags & kConvertFlagDehydrate) != 0) {
    // At this point marked_in_sync comes only from the flag, and effective_in_sync is false for an
    // unmarked record. So dehydration goes ahead only with kConvertFlagMarkInSync.
    if (!rec.marked_in_sync && !detail::effective_in_sync(rec, *st))
      return std::unexpected(fail(kNotInSync, "The file is not in sync; its data would be lost"));
    change.happened();
    if (auto r = punch(path, rec, 0, st->st_size); !r) return r;
  }
  return finish(path, std::move(rec), true);
}

Status update_placeholder(const fs::path& given_path, const FsMetadata* metadata, const std::string* file_identity,
                          std::span<const FileRange> dehydrate_ranges, std::uint32_t flags,
                          const SeenVersion* unchanged_since) {
  const fs::path path = detail::backing(given_path);
  detail::log_call("UPDATE", path_rules::path_text(given_path), "flags=" + detail::hex32(flags));
  if (file_identity)
    if (auto r = check_identity(*file_identity); !r) return r;
  detail::ContentChange change(given_path);
  detail::ItemGuard guard(path);
  // This path serves only a bare DisableOnDemandPopulation request on a root record, which
  // placeholder_record would otherwise refuse.
  if (flags == kUpdateFlagDisableOnDemandPopulation && !metadata && !file_identity && dehydrate_ranges.empty()) {
    auto own = detail::read_record(path);
    if (!own) return std::unexpected(own.error());
    if (*own && (*own)->kind == 'r') {
      if ((*own)->populated) return {};
      auto st = lstat_of(path);
      if (!st) return std::unexpected(st.error());
      (*own)->populated = true;
      return detail::write_record(path, std::move(**own), *st, false);
    }
  }
  auto rec = placeholder_record(path);
  if (!rec) return std::unexpected(rec.error());
  auto st = lstat_of(path);
  if (!st) return std::unexpected(st.error());
  if (auto r = check_unchanged(*st, unchanged_since); !r) return r;
  const bool folder = S_ISDIR(st->st_mode);
  if (folder && (flags & kUpdateFlagDisableOnDemandPopulation)) rec->populated = true;
  // Judged before any change, so later steps cannot alter the answer.
  const bool in_sync = detail::effective_in_sync(*rec, *st);
  if ((flags & kUpdateFlagVerifyInSync) && !in_sync)
    return std::unexpected(fail(kNotInSync, "The file is not in sync"));
  const bool drops_data = !folder && ((flags & kUpdateFlagDehydrate) || !dehydrate_ranges.empty());
  // The open check applies only when a file's data or size would change.
  if ((flags & kUpdateFlagFailWhenOpen) && !folder && (metadata || drops_data) &&
      detail::held_open_by_program(given_path))
    return std::unexpected(fail(kCloudFileInUse, "The file is open in another program"));
  if (drops_data && !in_sync)
    return std::unexpected(fail(kNotInSync, "The file is not in sync; its local changes would be lost"));
  rec->ranges = detail::current_ranges(*rec, *st);
  // Renewing the stamp with a stale mark would make a program's unsynced write read as in sync, so
  // the effective state is stored instead.
  rec->marked_in_sync = in_sync;
  if (metadata && !folder && metadata->file_size < 0)
    return std::unexpected(fail(kInvalidArgument, "A negative file size"));
  const bool changes_file = !folder && (metadata || drops_data);
  // These are the size and mtime the change is meant to leave; finish_change compares the file
  // against them.
  const std::int64_t size_after = metadata && !folder ? metadata->file_size : st->st_size;
  std::int64_t mtime_after =
      metadata ? timespec_ns(file_time_to_timespec(metadata->last_write_time)) : timespec_ns(st->st_mtim);
  if (changes_file) {
    // Written first, as it will be after the change, so that a client
    // killed half-way leaves a placeholder that reads its data from the
    // provider: never the old bytes cut or grown to the new size, nor holes,
    // taken for a local change and uploaded.
    Record before = *rec;
    // Example: ranges [0,100), size_after 50, and a dehydrate range at offset 10 of length 20 give
    // [0,10),[30,50). A negative length runs to the end, and a negative offset is clamped to 0.
    detail::remove_range(before.ranges, size_after, INT64_MAX);
    if (flags & kUpdateFlagDehydrate) before.ranges.clear();
    for (const FileRange& range : dehydrate_ranges) {
      const std::int64_t end = range.length < 0 ? size_after : std::min(size_after, range.offset + range.length);
      detail::remove_range(before.ranges, std::max<std::int64_t>(range.offset, 0), end);
    }
    // Stores the intended state before any change, so effective_in_sync accepts the file if the
    // update stops part way.
    if (auto r = detail::write_record_before_change(path, std::move(before), *st, size_after, mtime_after); !r)
      return r;
    change.happened();
  }
  if (metadata && !folder) {
    detail::note_data_drop(path);
    if (::truncate(detail::SysPath(path).c_str(), metadata->file_size) != 0)
      return std::unexpected(os_error(errno, path_rules::path_text(path)));
    // Bytes past the new size are no longer on disk.
    detail::remove_range(rec->ranges, metadata->file_size, INT64_MAX);
    detail::step(driver::Step::SizeChanged, path);
  }
  if (metadata) {
    rec->creation_time = metadata->creation_time;
    const struct timespec times[2] = {file_time_to_timespec(metadata->last_access_time),
                                      file_time_to_timespec(metadata->last_write_time)};
    // AT_SYMLINK_NOFOLLOW sets the times on a link itself rather than on its target.
    if (::utimensat(AT_FDCWD, detail::SysPath(path).c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
      return std::unexpected(os_error(errno, path_rules::path_text(path)));
    // As the file system keeps it: some keep times coarser than asked.
    if (changes_file) {
      auto set = lstat_of(path);
      if (!set) return std::unexpected(set.error());
      // finish_change then compares against the mtime the file system actually kept.
      mtime_after = timespec_ns(set->st_mtim);
    }
  }
  if (drops_data) {
    // Stats after the truncation, so the spans punched follow the file's current size.
    auto now = lstat_of(path);
    if (!now) return std::unexpected(now.error());
    if (flags & kUpdateFlagDehydrate) {
      if (auto r = punch(path, *rec, 0, now->st_size); !r) return r;
    }
    for (const FileRange& range : dehydrate_ranges) {
      // Uses the same clamping as the record written before the change.
      const std::int64_t end = range.length < 0 ? now->st_size : std::min(now->st_size, range.offset + range.length);
      if (auto r = punch(path, *rec, std::max<std::int64_t>(range.offset, 0), end); !r) return r;
    }
  }
  if (file_identity) rec->identity = *file_identity;
  if (flags & kUpdateFlagMarkInSync) rec->marked_in_sync = true;
  // Applied last, so it wins when both in-sync flags are given.
  if (flags & kUpdateFlagClearInSync) rec->marked_in_sync = false;
  // The identity attribute is rewritten only when a new identity was given.
  if (changes_file) return finish_change(path, std::move(*rec), file_identity != nullptr, size_after, mtime_after);
  return finish(path, std::move(*rec), file_identity != nullptr);
}

// Allowed only for a folder or for a file whose data is all on disk; it then removes both
// attributes. The flags are ignored.
Status revert_placeholder(const fs::path& given_path, std::uint32_t) {
  const fs::path path = detail::backing(given_path);
  detail::log_call("REVERT", path_rules::path_text(given_path), "");
  detail::ItemGuard guard(path);
  auto rec = placeholder_record(path);
  if (!rec) return std::unexpected(rec.error());
  auto st = lstat_of(path);
  if (!st) return std::unexpected(st.error());
  if (!S_ISDIR(st->st_mode) && !detail::covers(detail::current_ranges(*rec, *st), 0, st->st_size))
    return std::unexpected(fail(kInvalidRequest, "The file's data is not all on this device"));
  return detail::remove_record(path);
}

// Ranges are folded in before the mark is set, because write_record stamps the current size. The
// unnamed parameters are ignored.
Status set_in_sync_state(const fs::path& given_path, InSyncState state, std::uint32_t, std::int64_t*) {
  const fs::path path = detail::backing(given_path);
  detail::log_call("SET_IN_SYNC", path_rules::path_text(given_path),
                   std::string("state=") + (state == InSyncState::InSync ? "1" : "0"));
  detail::ItemGuard guard(path);
  auto rec = placeholder_record(path);
  if (!rec) return std::unexpected(rec.error());
  auto st = lstat_of(path);
  if (!st) return std::unexpected(st.error());
  rec->ranges = detail::current_ranges(*rec, *st);
  rec->marked_in_sync = state == InSyncState::InSync;
  return detail::write_record(path, std::move(*rec), *st, false);
}

Status set_pin_state(const fs::path& given_path, PinState state, std::uint32_t) {
  const fs::path path = detail::backing(given_path);
  detail::log_call("SET_PIN", path_rules::path_text(given_path), "state=" + std::to_string(static_cast<unsigned>(state)));
  detail::ItemGuard guard(path);
  auto rec = placeholder_record(path);
  if (!rec) return std::unexpected(rec.error());
  auto st = lstat_of(path);
  if (!st) return std::unexpected(st.error());
  // Stores the effective state, so a file written since its last stamp loses its mark instead of
  // gaining a fresh stamp.
  rec->marked_in_sync = detail::effective_in_sync(*rec, *st);
  rec->ranges = detail::current_ranges(*rec, *st);
  rec->pin = state;
  return detail::write_record(path, std::move(*rec), *st, false);
}

}  // namespace keltrove::platform::cloud_files
