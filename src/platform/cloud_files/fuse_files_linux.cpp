// Files through the FUSE front: open and create, read and write, truncation,
// fsync and the last close, and what the kernel keeps of their pages.
#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <tuple>

#include "platform/cloud_files/fuse_front_internal.hpp"

namespace keltrove::platform::cloud_files::fuse_front {

namespace {

constexpr std::int64_t kReadAhead = 16 << 20;
constexpr std::size_t kCachedFilesLimit = 100'000;

// What a write or truncation by a program without CAP_FSETID clears on a
// local disk: set-user-ID, and set-group-ID where the group may execute.
// The drive itself may hold CAP_FSETID, so its own write would keep them.
mode_t without_suidgid(mode_t mode) {
  mode &= 07777 & ~S_ISUID;
  if ((mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP)) mode &= ~S_ISGID;
  return mode;
}
int clear_suidgid(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return neg_errno();
  if (!S_ISREG(st.st_mode) || without_suidgid(st.st_mode) == (st.st_mode & 07777)) return 0;
  return ::fchmod(fd, without_suidgid(st.st_mode)) == 0 ? 0 : neg_errno();
}
int clear_suidgid(const fs::path& file) {
  struct stat st{};
  const detail::SysPath call(file);
  if (::lstat(call.c_str(), &st) != 0) return neg_errno();
  if (!S_ISREG(st.st_mode) || without_suidgid(st.st_mode) == (st.st_mode & 07777)) return 0;
  return ::chmod(call.c_str(), without_suidgid(st.st_mode)) == 0 ? 0 : neg_errno();
}

// The kernel's read-ahead sends a sequential reader's reads a little out of
// order; a read this close to where the last one ended still continues it.
constexpr std::int64_t kSequentialSlack = 2 << 20;
// A reader that has gone this far in order is taken to go on: small reads
// (a header, a seek and a peek) never fetch more than their own read-ahead.
constexpr std::int64_t kSequentialRun = 1 << 20;

bool reads_in_order(Handle* h, std::int64_t offset, std::int64_t size) {
  std::lock_guard<std::mutex> lock(h->seq_mu);
  if (offset > h->seq_end + kSequentialSlack || offset + kSequentialSlack < h->seq_end) {
    h->seq_run = 0;
    h->seq_end = offset;
  }
  h->seq_run += size;
  h->seq_end = std::max(h->seq_end, offset + size);
  return h->seq_run >= kSequentialRun;
}

// Judged from the open file itself: its name may be gone or name another
// file by now.
bool all_on_disk(const Handle* h) { return detail::data_all_on_disk(h->fd).value_or(true); }

// The key of a file's content; none when its state cannot be read.
std::optional<ContentKey> content_of(int fd, const fs::path& user) {
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto item = get_item_state(user);
  if (!item) return std::nullopt;
  return ContentKey{st.st_ino, st.st_size, detail::clamped_ns(st.st_mtim), std::move(item->file_identity)};
}

// A write or truncation by another program lands on real data, never in a
// hole, and never between a dehydration's in-sync check and its punch. The
// lock is taken at every call: a refresh or an unpin may have dehydrated the
// file since the handle's last write. An unlinked file (no path) can no
// longer be dehydrated.
Result<std::shared_lock<std::shared_mutex>> lock_for_write(const char* path, Handle* h, bool own) {
  if (!path) return std::shared_lock<std::shared_mutex>{};
  return detail::lock_for_write(user_path(path), back_path(path), h ? &h->seen : nullptr, !own);
}

// Another program's reads put only the file's own bytes in the kernel's
// pages: whole data read from disk, or data waited for (op_read), never a
// hole. So the pages stay right for as long as the content is the same.
void keep_or_drop_pages(int fd, const fs::path& user, struct fuse_file_info* fi) {
  Front& f = front();
  auto content = content_of(fd, user);
  std::lock_guard<std::mutex> lock(f.cached_mu);
  if (!content) {
    struct stat st{};
    if (::fstat(fd, &st) == 0) f.cached.erase(st.st_ino);
    return;
  }
  ContentKey& key = *content;
  auto it = f.cached.find(key.ino);
  if (it != f.cached.end() && it->second == key) {
    fi->keep_cache = 1;
    return;
  }
  // Only a bound on what is remembered; a forgotten file reads again.
  if (it == f.cached.end() && f.cached.size() >= kCachedFilesLimit) f.cached.clear();
  f.cached[key.ino] = std::move(key);
}

// `begun`: the save that the open's truncation began, which the handle takes on.
int open_handle(const char* path, struct fuse_file_info* fi, int fd, std::optional<SaveKey> begun = std::nullopt) {
  const Caller c = caller();
  const bool writing = (fi->flags & O_ACCMODE) != O_RDONLY;
  auto file = driver::open_file(user_path(path), c.requester, writing);
  if (!file) {
    if (begun) end_save(*begun, -1, false);
    ::close(fd);
    return -to_errno(file.error());
  }
  auto* h = new Handle{std::move(*file), fd, c.own};
  if (begun) {
    h->save = *begun;
    h->saving = true;
    // Another file took the name between the truncation and the open: the
    // truncated one keeps its mark, and this one is marked before it changes.
    struct stat st{};
    if (::fstat(fd, &st) == 0 && SaveKey{st.st_dev, st.st_ino} != *begun) {
      end_save(*begun, -1, false);
      h->saving = false;
    }
  }
  fi->keep_cache = 0;
  if (c.own) {
    // This process reads holes as they are, also where a dehydration made
    // them while it reads; those zeros never reach the kernel's pages, which
    // other programs read.
    fi->direct_io = 1;
  } else {
    keep_or_drop_pages(fd, user_path(path), fi);
    // A file open for writing only is never read (nor mapped) through its
    // handle, so its writes need not pass through the kernel's pages: the
    // kernel hands the writer's memory to the write instead of copying it
    // into pages first, and drops what a reader holds of the range once
    // the write is done, so the next read comes from the file.
    if (front().writes_past_pages && (fi->flags & O_ACCMODE) == O_WRONLY) fi->direct_io = 1;
  }
  // The kernel may hold an older size from a listing: it asks again.
  if (!fi->keep_cache && !c.own && !(fi->flags & O_TRUNC)) fuse_invalidate_path(front().fuse, path);
  {
    std::lock_guard<std::mutex> lock(front().handles_mu);
    front().handles.insert(h);
  }
  fi->fh = reinterpret_cast<std::uint64_t>(h);
  return 0;
}

}  // namespace

// Kernels drop what a reader holds of a file in their pages once a
// direct_io write to it is done from 6.18.3 (and 6.19) on. Earlier ones keep
// it, so there every write of another program goes through the pages,
// which it changes as it goes.
bool kernel_drops_pages_after_direct_writes() {
  struct utsname u{};
  if (::uname(&u) != 0) return false;
  int major = 0, minor = 0, patch = 0;
  if (std::sscanf(u.release, "%d.%d.%d", &major, &minor, &patch) < 2) return false;
  return std::tuple(major, minor, patch) >= std::tuple(6, 18, 3);
}

namespace {

// A change through an open file that failed cuts its save off: the file may
// hold part of what the program meant to write.
int noting_failure(Handle* h, int result) {
  if (h && result < 0) h->failed.store(true, std::memory_order_relaxed);
  return result;
}

// Before another program's change by name (an open for writing, a
// truncation): it waits while an upload reads the file.
Result<driver::WriterEntry> enter_as_writer(const char* path) {
  return driver::enter_as_writer(user_path(path), [] { return fuse_interrupted() != 0; });
}

int truncate_through(const char* path, off_t size, Handle* h) {
  // Through an open file, a change of its save.
  if (h) {
    if (const int e = note_save(h)) return e;
  }
  // Cutting to nothing needs none of the old data (a save that works offline).
  if (size == 0 && named(path) && !caller().own) {
    auto cut = detail::truncate_to_zero(back_path(path));
    if (!cut) return -to_errno(cut.error());
    return t_kill_suidgid ? clear_suidgid(back_path(path)) : 0;
  }
  auto held = lock_for_write(named(path), h, caller().own);
  if (!held) return -EIO;
  if (named(path) && !caller().own)
    if (auto r = detail::clear_in_sync_mark(back_path(path), h ? &h->unmarked : nullptr); !r) return -to_errno(r.error());
  if (h) {
    if (::ftruncate(h->fd, size) != 0) return neg_errno();
    return t_kill_suidgid ? clear_suidgid(h->fd) : 0;
  }
  if (::truncate(detail::SysPath(back_path(path)).c_str(), size) != 0) return neg_errno();
  return t_kill_suidgid ? clear_suidgid(back_path(path)) : 0;
}

int write_through(const char* path, const char* buf, size_t size, off_t offset, Handle* h) {
  auto held = lock_for_write(named(path), h, h->own);
  if (!held) return -EIO;
  // The first change through the file clears its in-sync mark before it
  // lands; the handle remembers, so later writes read no record.
  if (named(path) && !h->own)
    if (auto r = detail::clear_in_sync_mark(back_path(path), &h->unmarked); !r) return -to_errno(r.error());
  if (const int e = note_save(h)) return e;
  if (t_kill_suidgid)
    if (const int e = clear_suidgid(h->fd)) return e;
  const ssize_t n = ::pwrite(h->fd, buf, size, offset);
  // The client's own writes pass by the kernel's pages (direct_io), which
  // other programs read.
  if (h->own && n > 0) queue_notice(front(), path);
  return n < 0 ? neg_errno() : static_cast<int>(n);
}

}  // namespace

int op_truncate(const char* path, off_t size, struct fuse_file_info* fi) {
  Handle* h = handle_of(fi);
  if (!h && !path) return -ESTALE;
  // Through a file open for writing no upload reads it; by name, it may.
  std::optional<driver::WriterEntry> entry;
  if (!h && !caller().own) {
    auto entered = enter_as_writer(path);
    if (!entered) return -EINTR;
    entry.emplace(std::move(*entered));
  }
  return noting_failure(h, truncate_through(path, size, h));
}

int op_open(const char* path, struct fuse_file_info* fi) {
  if (const int e = populate_parent(path)) return e;
  // Held until the open is registered as a writer's.
  std::optional<driver::WriterEntry> entry;
  if (((fi->flags & O_ACCMODE) != O_RDONLY || (fi->flags & O_TRUNC)) && !caller().own) {
    auto entered = enter_as_writer(path);
    if (!entered) return -EINTR;
    entry.emplace(std::move(*entered));
  }
  std::shared_lock<std::shared_mutex> truncating;
  std::optional<SaveKey> begun;
  // A save that replaces the whole file needs none of the old data.
  if ((fi->flags & O_TRUNC) && (fi->flags & O_ACCMODE) != O_RDONLY && !caller().own) {
    // The truncation is the save's first change: the mark comes before it.
    SaveKey key;
    if (const int e = begin_save(-1, back_path(path), key)) return e;
    begun = key;
    if (auto cut = detail::truncate_to_zero(back_path(path)); !cut) {
      end_save(key, -1, false);
      return -to_errno(cut.error());
    }
  } else if (fi->flags & O_TRUNC) {
    auto held = lock_for_write(path, nullptr, caller().own);
    if (!held) return -EIO;
    truncating = std::move(*held);
  }
  const int fd = ::open(detail::SysPath(back_path(path)).c_str(), (fi->flags & ~(O_CREAT | O_EXCL | O_NOCTTY)) | O_CLOEXEC);
  if (fd < 0) {
    const int e = neg_errno();
    if (begun) end_save(*begun, -1, false);
    return e;
  }
  if (truncating.owns_lock()) truncating.unlock();
  if ((fi->flags & O_TRUNC) && t_kill_suidgid)
    if (const int e = clear_suidgid(fd)) {
      if (begun) end_save(*begun, -1, false);
      ::close(fd);
      return e;
    }
  return open_handle(path, fi, fd, begun);
}

int op_create(const char* path, mode_t mode, struct fuse_file_info* fi) {
  if (is_hidden(path)) return -EPERM;
  if (const int e = populate_parent(path)) return e;
  // The kernel looked the name up before the folder was listed: an existing
  // file is opened as any open would, truncation and all.
  struct stat existing{};
  if ((fi->flags & O_EXCL) == 0 && ::lstat(detail::SysPath(back_path(path)).c_str(), &existing) == 0) return op_open(path, fi);
  const int fd = ::open(detail::SysPath(back_path(path)).c_str(), fi->flags | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return neg_errno();
  return open_handle(path, fi, fd);
}

int op_read(const char* path, char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
  auto* h = reinterpret_cast<Handle*>(fi->fh);
  if (h->own) {
    const ssize_t n = ::pread(h->fd, buf, size, offset);
    return n < 0 ? neg_errno() : static_cast<int>(n);
  }
  // A read of data all on disk takes no lock; one that a dehydration met
  // may hold holes, and asks again.
  // A file without a name can no longer be dehydrated.
  const fs::path backing = path ? back_path(path) : fs::path();
  const std::uint64_t drops = path ? detail::data_drops(backing) : 0;
  if (all_on_disk(h)) {
    const ssize_t n = ::pread(h->fd, buf, size, offset);
    if (n < 0) return neg_errno();
    if (!path || detail::data_drops(backing) == drops) return static_cast<int>(n);
  }
  // Data missing from a file that lost its name: nothing can fetch it now.
  if (!named(path)) return -EIO;
  driver::ReadOptions options;
  // The kernel's own read-ahead sends several reads at once; each read that
  // falls within this window waits for the request that asked for it. It is
  // what the provider fetches at most per request.
  options.optional_length = kReadAhead;
  options.fetch_ahead = reads_in_order(h, offset, static_cast<std::int64_t>(size));
  options.interrupted = [] { return fuse_interrupted() != 0; };
  auto got = driver::read_into(h->file, offset, static_cast<std::int64_t>(size), buf, options);
  if (!got) return got.error().code == kRequestCanceled ? -EINTR : -EIO;
  return static_cast<int>(*got);
}

int op_write(const char* path, const char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
  auto* h = reinterpret_cast<Handle*>(fi->fh);
  return noting_failure(h, write_through(path, buf, size, offset, h));
}

int op_release(const char*, struct fuse_file_info* fi) {
  auto* h = reinterpret_cast<Handle*>(fi->fh);
  // The program has closed the file: what it wrote is all there, unless a
  // change failed on the way.
  if (h->saving) end_save(h->save, h->fd, !h->failed.load(std::memory_order_relaxed));
  {
    std::lock_guard<std::mutex> lock(front().handles_mu);
    front().handles.erase(h);
  }
  front().released.notify_all();
  ::close(h->fd);
  delete h;  // closing the file cancels what still waits on it
  return 0;
}

int op_fsync(const char*, int datasync, struct fuse_file_info* fi) {
  auto* h = reinterpret_cast<Handle*>(fi->fh);
  return noting_failure(h, (datasync ? ::fdatasync(h->fd) : ::fsync(h->fd)) == 0 ? 0 : neg_errno());
}

// Space reserved ahead of the data would upload as zeros; programs that ask
// for it fall back to writing.
int op_fallocate(const char*, int, off_t, off_t, struct fuse_file_info*) { return -EOPNOTSUPP; }

}  // namespace keltrove::platform::cloud_files::fuse_front
