#pragma once
// Shared by the layer's own files: the placeholder record in its extended
// attribute, per-file serialisation, and the call log.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/cloud_files/cloud_files.hpp"
#include "platform/cloud_files/driver.hpp"

namespace keltrove::platform::cloud_files::detail {

inline constexpr const char* kRecordAttr = "user.keltrove.cf";
inline constexpr const char* kIdentityAttr = "user.keltrove.cf.id";
// On a file another program is saving through the mount: set before its
// first change, removed when the last program saving it closes it. Left
// behind when the program was cut off (the client stopped or died, or the
// connection was lost), it tells that the file may hold part of a save.
inline constexpr const char* kWritingAttr = "user.keltrove.cf.writing";

using Range = std::pair<std::int64_t, std::int64_t>;  // [first, end)

// A file time in nanoseconds since 1970, held at the nearest end where it does
// not fit (before 1677, after 2262), so every comparison of the layer agrees.
inline std::int64_t clamped_ns(const struct timespec& ts) {
  std::int64_t ns = 0;
  if (__builtin_mul_overflow(static_cast<std::int64_t>(ts.tv_sec), std::int64_t{1'000'000'000}, &ns) ||
      __builtin_add_overflow(ns, static_cast<std::int64_t>(ts.tv_nsec), &ns))
    return ts.tv_sec < 0 ? INT64_MIN : INT64_MAX;
  return ns;
}

// The same time in whole milliseconds, rounded down (tv_nsec is never
// negative), so 1969 stays before 1970; held only at the ends of 64 bits.
inline std::int64_t clamped_ms(const struct timespec& ts) {
  std::int64_t ms = 0;
  if (__builtin_mul_overflow(static_cast<std::int64_t>(ts.tv_sec), std::int64_t{1000}, &ms) ||
      __builtin_add_overflow(ms, static_cast<std::int64_t>(ts.tv_nsec) / 1'000'000, &ms))
    return ts.tv_sec < 0 ? INT64_MIN : INT64_MAX;
  return ms;
}

// Size, mtime and a bound on ctime, taken whenever the layer itself changed
// the file. The kernel sets ctime when the record is written, after the stamp
// was taken, so ctime is only checked against a bound a little later than the
// write (kCtimeSlackNs); a write by another program changes mtime or size.
struct Stamp {
  std::int64_t size = -1;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_limit_ns = 0;
};
inline constexpr std::int64_t kCtimeSlackNs = 50'000'000;

struct Record {
  char kind = 0;  // 'f' file, 'd' folder, 'r' a sync root's own folder; 0 for a plain item
  bool marked_in_sync = false;
  bool populated = false;
  PinState pin = PinState::Unspecified;
  std::int64_t creation_time = 0;  // FILETIME; Linux cannot set a birth time
  std::vector<Range> ranges;       // data on disk, sorted and merged
  Stamp stamp;
  // The stamp's bound on ctime when the item was last stored in sync; 0 when
  // unknown. No program can set ctime, so a ctime within it proves nothing
  // wrote to the file since, even a write that put its size and mtime back.
  std::int64_t synced_ctime_limit_ns = 0;
  std::string identity;
  // The record attribute carried the identity too, so its own attribute
  // need not be read.
  bool identity_inline = false;
  // Set only while the layer changes a file's size, times or data: the size
  // and mtime the change leaves. A client killed half-way leaves the file in
  // one of the two states, and both read as what the record says (see
  // write_record_before_change).
  std::optional<std::pair<std::int64_t, std::int64_t>> expected;
};

// The record of an item: none for a plain item (no attribute); an error when
// the attribute cannot be read (kUserXattrsUnsupported on tmpfs).
Result<std::optional<Record>> read_record(const std::filesystem::path& path);
// Writes the record and, when `write_identity`, the identity attribute. The
// stamp is taken here from `st` (the item's state after the layer's change).
// Any change in progress (`expected`) is over.
Status write_record(const std::filesystem::path& path, Record record, const struct stat& st, bool write_identity);
// Before the layer changes a file's size, times or data: stores `record` as
// it will be after the change (its ranges already without the data to be
// dropped), with the size and mtime the change leaves as `expected`. The
// item then reads in sync in its state before and after the change, and
// never claims data that may be gone.
Status write_record_before_change(const std::filesystem::path& path, Record record, const struct stat& st,
                                  std::int64_t expected_size, std::int64_t expected_mtime_ns);
Status remove_record(const std::filesystem::path& path);

// In sync: marked so and the item unchanged since the stamp.
bool effective_in_sync(const Record& record, const struct stat& st);
// Nothing has changed the item since it was last stored in sync.
bool unwritten_since_in_sync(const Record& record, const struct stat& st);
// Whether a file placeholder is in sync now (false for anything else).
bool file_in_sync(const std::filesystem::path& backing_path);
// A file in sync before a rename (or a new access time) is still its
// version after it: the change moved only its change time, and the stamp
// follows. Nothing when a write changed its size or time meanwhile.
void keep_in_sync_after_rename(const std::filesystem::path& backing_path);
// The ranges on disk as they are now: a file changed by another program
// since the stamp holds real data where it grew.
std::vector<Range> current_ranges(const Record& record, const struct stat& st);
bool covers(const std::vector<Range>& ranges, std::int64_t first, std::int64_t end);
// Whether all of an open file's data is on disk, judged from the file itself
// (its name may be gone); none when its state cannot be read.
std::optional<bool> data_all_on_disk(int fd);
void add_range(std::vector<Range>& ranges, std::int64_t first, std::int64_t end);
void remove_range(std::vector<Range>& ranges, std::int64_t first, std::int64_t end);
// The parts of [first, end) not in `ranges`.
std::vector<Range> missing(const std::vector<Range>& ranges, std::int64_t first, std::int64_t end);

// The lock of one item (striped by backing path) within this process. The
// layer's own changes to an item hold it exclusively (ItemGuard); writes by
// programs hold it shared (lock_for_write), so a write lands either before a
// dehydration's in-sync check, which it then fails, or after the data is
// dropped, once the write has brought it back.
struct ItemLock {
  std::shared_mutex mu;
  std::uint64_t changes = 0;  // exclusive holds ended; guarded by mu
  // Data dropped (a hole punched, a size changed), counted before it goes.
  std::atomic<std::uint64_t> drops{0};
};

class ItemGuard {
 public:
  explicit ItemGuard(const std::filesystem::path& backing_path);
  ~ItemGuard();
  ItemGuard(const ItemGuard&) = delete;
  ItemGuard& operator=(const ItemGuard&) = delete;

 private:
  ItemLock& item_;
};

// What an open file remembers of the last time a write found its data all on
// disk: which lock and how many exclusive holds had ended by then. While that
// is unchanged nothing can have dropped data, so a write needs no new look at
// the record.
using WholeSeen = std::atomic<std::uint64_t>;

// Takes the item's lock shared for a write or truncation. With `bring_data`
// (a program other than the client) the file's missing data comes onto disk
// first, outside the lock, and is looked for again under it, as often as a
// dehydration takes it away meanwhile. Fails when the data cannot be brought.
Result<std::shared_lock<std::shared_mutex>> lock_for_write(const std::filesystem::path& user_path,
                                                           const std::filesystem::path& backing_path,
                                                           WholeSeen* seen, bool bring_data);

// Reads that find the data on disk take no lock: a read that sees the same
// count of drops before and after it cannot hold a hole made meanwhile.
// note_data_drop is called before data goes, under the item's lock.
std::uint64_t data_drops(const std::filesystem::path& backing_path);
void note_data_drop(const std::filesystem::path& backing_path);

// Held while a program is told an item's attributes. The layer puts a
// file's times back after it writes data in or drops it, under the item's
// lock; the kernel, which drops a file's pages when its time changes, so
// never sees a change that is not one.
std::shared_lock<std::shared_mutex> hold_against_changes(const std::filesystem::path& backing_path);
// The same, by the backing path's text, for a listing that holds each item
// in turn without making a path of each.
std::shared_lock<std::shared_mutex> hold_against_changes_of(const std::string& backing_native);

// The layer changed a file's content or size under the mount (not through
// it): the kernel is told to drop the file's pages and attributes, so a
// program that holds it open never reads its old bytes beside new ones.
// Called with none of the layer's locks held; it waits, for a bounded time,
// until the kernel has dropped them (a read under way holds its pages).
// Nothing for a path under no mount.
void content_changed(const std::filesystem::path& path);

// Calls content_changed when it goes, once happened() was called. Declared
// before an ItemGuard, it goes after the lock is released.
class ContentChange {
 public:
  explicit ContentChange(const std::filesystem::path& path) : path_(path) {}
  ~ContentChange() {
    if (happened_) content_changed(path_);
  }
  ContentChange(const ContentChange&) = delete;
  ContentChange& operator=(const ContentChange&) = delete;
  void happened() { happened_ = true; }

 private:
  const std::filesystem::path& path_;
  bool happened_ = false;
};

// Held while a program's open is registered: it lands before or after a
// change of the layer's own, which holds the item's lock, never in its
// middle.
std::shared_lock<std::shared_mutex> hold_for_open(const std::filesystem::path& backing_path);

// Whether a program holds the file open through the layer (the layer's own
// opens to bring data do not count). Called under the item's lock: opens
// register under its shared side, so none slips in before the change.
bool held_open_by_program(const std::filesystem::path& path);

// Runs the step hook, when a test has set one.
void step(driver::Step at, const std::filesystem::path& backing_path);

// Probes a folder for user extended attributes.
Status check_user_xattrs(const std::filesystem::path& path);

// Writes data into a file placeholder's holes; keeps times and in-sync.
// With `raised_for`, only while the placeholder still has that identity:
// bytes of an older version never land in a newer one. A refusal fails with
// kRequestCanceled and sets `superseded`.
Status transfer_data(const std::filesystem::path& path, const void* buffer, std::int64_t offset,
                     std::int64_t length, const std::string* raised_for = nullptr, bool* superseded = nullptr);
// A program truncates the file to nothing: no data needs to come first (so
// it works offline). A placeholder keeps its identity but is a local change
// now, with nothing missing: what the program writes next is its data.
Status truncate_to_zero(const std::filesystem::path& backing_path);
// Before a program's change of a file placeholder through the mount (a
// write, a truncation, a new last write time): the file is no longer marked
// in sync, nor unwritten since, so no change can pass for the server's
// version, whatever size and times it leaves. Called under the item's lock,
// shared; nothing to do for a file not so marked.
Status clear_in_sync_record(const std::filesystem::path& backing_path);
// The same through an open file that remembers (`memo`) when it last found
// the mark cleared: while no change of the layer's own has held the item's
// lock since, nothing can have marked it again, and no record is read.
Status clear_in_sync_mark(const std::filesystem::path& backing_path, WholeSeen* memo);
// Creates placeholders in a folder (create_placeholders without its logging).
Status create_placeholders_in(const std::filesystem::path& base_dir, PlaceholderCreateInfo* infos, std::size_t count,
                              bool stop_on_error, std::uint32_t* entries_processed);
Status set_populated(const std::filesystem::path& folder);
// A placeholder folder (or a root's folder) not populated yet.
Result<bool> needs_population(const std::filesystem::path& folder);
// Lists a placeholder folder under a connected root that is not populated
// yet through the provider, as a program's listing would, and waits for it.
// Nothing to do for a populated folder or one outside every root.
Status populate_folder(const std::filesystem::path& folder, const driver::Requester& requester);
// Drops all of a file's data (the system's dehydration).
Status dehydrate_all(const std::filesystem::path& path);

// A path as one system call takes it. One the kernel would refuse as too
// long for a single call (PATH_MAX with its NUL: a deep item, or one whose
// backing folder's prefix takes it past the bound) is reached through a
// descriptor of its folder, opened a piece at a time relative to the one
// before, as "/proc/self/fd/N/name"; any other path is passed as it is, at
// no cost. Built from a path that outlives it, or from one moved in.
class SysPath {
 public:
  explicit SysPath(const std::filesystem::path& path) : path_(&path) { reach(); }
  explicit SysPath(std::filesystem::path&& path) : owned_(std::move(path)), path_(&owned_) { reach(); }
  ~SysPath();
  SysPath(const SysPath&) = delete;
  SysPath& operator=(const SysPath&) = delete;
  const char* c_str() const { return folder_fd_ >= 0 ? via_folder_.c_str() : path_->c_str(); }

 private:
  void reach() {
    if (path_->native().size() >= kLongPath) reach_through_folder();
  }
  void reach_through_folder();
  static constexpr std::size_t kLongPath = 4096;  // PATH_MAX

  std::filesystem::path owned_;
  const std::filesystem::path* path_;
  int folder_fd_ = -1;
  std::string via_folder_;
};

// Registered roots by canonical path, for the driver's scope checks.
std::vector<std::filesystem::path> registered_root_paths();

// Mounted roots: the folder a program sees is a FUSE mount, and the files,
// attributes and sparse data live in a backing folder. The layer does its own
// file-system work there, so it never re-enters the mount. A path under no
// mounted root is its own backing path.
void add_mount(const std::filesystem::path& root, const std::filesystem::path& backing);
void remove_mount(const std::filesystem::path& root);
std::filesystem::path backing(const std::filesystem::path& path);

// The FUSE front, started and stopped with a root's connection when it is
// switched on (fuse_front.hpp).
// With `lists_on_demand` (the provider serves listings), a root mounted for
// the first time is not populated: a program's first look in it waits for
// the provider's listing, as in any folder never listed.
Status mount_front(const std::filesystem::path& root, bool lists_on_demand);
void unmount_front(const std::filesystem::path& root);
// Moves what a backing folder holds back into its root (after unmounting).
Status restore_backing(const std::filesystem::path& root);
void clear_stale_mount(const std::filesystem::path& root);

// What the writing mark of an open file says (fuse_saves_linux.cpp).
enum class SaveState {
  None,
  // A program of this run is saving it through the mount.
  UnderWay,
  // Marked, with no save under way: its writer was cut off.
  CutOff,
};
SaveState save_state(int fd);

// Creates `folder` and any missing parents, and makes every folder from `top`
// down to it private to the user (0700), tightening a looser one: they hold
// the user's decrypted files and their names.
Status make_private_folder(const std::filesystem::path& folder, const std::filesystem::path& top);

// The wall clock, or the one a test set (driver::set_wall_clock).
std::chrono::system_clock::time_point wall_clock_now();

void log_call(std::string kind, std::string path, std::string detail);
std::string hex32(std::uint32_t value);

// Shared by the files of the placeholders themselves: their records, their
// creation and updates, their data and their state.
namespace placeholders {

inline Error fail(HResult code, std::string message) { return Error{code, std::move(message)}; }

// Times outside 1677..2262 (a file set to the FILETIME epoch, say) do not
// fit in 64 bits of nanoseconds: they are held at the nearest end.
inline std::int64_t timespec_ns(const struct timespec& ts) { return detail::clamped_ns(ts); }

struct timespec file_time_to_timespec(std::int64_t ft);
Result<struct stat> lstat_of(const std::filesystem::path& path);
inline bool is_unsupported(int e) { return e == EOPNOTSUPP || e == ENOTSUP; }
Error xattr_unsupported(const std::filesystem::path& path);

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

Result<Record> placeholder_record(const std::filesystem::path& path);
Status finish(const std::filesystem::path& path, Record rec, bool write_identity);
Status finish_change(const std::filesystem::path& path, Record rec, bool write_identity, std::int64_t expected_size,
                     std::int64_t expected_mtime_ns);
Status punch(const std::filesystem::path& path, Record& rec, std::int64_t first, std::int64_t end);
bool drop_identity_copy_for_room(std::string& text);
bool identity_fits_record(const std::string& identity);
std::string stamped_record(Record& record, const struct stat& st);

}  // namespace placeholders

}  // namespace keltrove::platform::cloud_files::detail
