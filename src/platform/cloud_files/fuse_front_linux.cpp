// The FUSE front over a backing folder. Every operation of another program
// goes through the driver, as the filter driver of the native platform would
// route it; this process's own operations pass straight through.
#define FUSE_USE_VERSION 312
#include <fuse3/fuse.h>
#include <fuse3/fuse_lowlevel.h>
#include <linux/fuse.h>

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>
#include <tuple>

#include "base/log.hpp"
#include "platform/cloud_files/conflict_names.hpp"
#include "platform/cloud_files/driver.hpp"
#include "platform/cloud_files/fuse_front.hpp"
#include "platform/cloud_files/internal.hpp"
#include "platform/cloud_files/path_rules.hpp"

extern char** environ;

namespace keltrove::platform::cloud_files {

namespace fs = std::filesystem;

namespace {

std::atomic<bool> g_enabled{false};

constexpr std::int64_t kReadAhead = 16 << 20;
// How long a stop lets programs that are saving through the mount finish
// and close their files.
constexpr auto kSaveGrace = std::chrono::seconds(10);
constexpr std::size_t kCachedFilesLimit = 100'000;
// How long a change of the layer's own waits for the kernel to drop the
// file's pages. A read under way holds its pages until it is answered, and
// one that waits for a download may take long: the change goes on, and the
// pages go once that read is done.
constexpr auto kNotifyWait = std::chrono::seconds(2);

struct Handle;

// What a file's content is known by: the layer keeps a file's times across
// hydration and dehydration, so the same inode, size, modification time and
// identity mean the same bytes, and anything else that changes them (an
// update from the server, a write) changes one of these.
struct ContentKey {
  ino_t ino = 0;
  std::int64_t size = -1;
  std::int64_t mtime_ns = 0;
  std::string identity;
  bool operator==(const ContentKey&) const = default;
};

struct Front {
  fs::path root;
  fs::path backing;
  // Files open through the mount that lost their name (hidden_path).
  fs::path hidden;
  // Every request is seen as it arrives (read_request), so a file that is
  // unlinked or replaced while open keeps a name the kernel can still reach.
  bool sees_requests = false;
  // The kernel drops a reader's pages of a range once a direct_io write to
  // it is done, so a file open for writing only may be written past them
  // (open_handle).
  bool writes_past_pages = false;
  struct fuse* fuse = nullptr;
  // What each file held when an open last dropped the kernel's pages of it.
  // Every page since came from a read of that content or of a later one, and
  // a later one has another key: an open that finds the same key keeps the
  // pages, any other drops them and records its own.
  std::mutex cached_mu;
  std::map<ino_t, ContentKey> cached;
  std::thread loop;
  std::promise<void> ended;
  // Files open through the mount. A connection that is aborted while a
  // program still holds a file never sends its release; the loop closes
  // what is left once it has ended.
  std::mutex handles_mu;
  std::set<Handle*> handles;
  // Folders the client itself holds open through the mount (its watcher's
  // and its refresh's listings). libfuse frees what it keeps for an open
  // folder only at its release, so the loop may end only once they are all
  // released.
  std::mutex own_folders_mu;
  std::condition_variable own_folders_released;
  int own_folders = 0;
  // Told of every release, and of the loop's end.
  std::condition_variable released;
  // Set, under its lock, before the loop destroys `fuse`: from then on
  // nothing else may touch it.
  std::mutex fuse_mu;
  bool loop_over = false;
  // Set by a stop that must end the loop while programs hold files: the
  // client's next statfs ends it once answered.
  std::atomic<bool> ending{false};
  // Files whose content the layer changed under the mount, by their path in
  // it, for the notifier to tell the kernel (tell_kernel). A change waits
  // for its ticket to be told, or for the notifier to have been stuck in
  // one notification for kNotifyWait.
  std::mutex notify_mu;
  std::condition_variable notify_cv;
  std::set<std::string> to_notify;
  std::uint64_t queued = 0;
  std::uint64_t notified = 0;
  bool notifying = false;
  std::chrono::steady_clock::time_point notifying_since;
  // Set before the connection ends: from then on nothing is told, and once
  // no notification is on its way `fuse` may go.
  bool notify_over = false;
  std::thread notifier;
};

std::mutex g_fronts_mu;
std::map<std::string, std::shared_ptr<Front>>& fronts() {
  static auto* m = new std::map<std::string, std::shared_ptr<Front>>;
  return *m;
}

Front& front() { return *static_cast<Front*>(fuse_get_context()->private_data); }

// The kernel waits for the pages it drops to be unlocked, and a page is
// locked while a read of it waits for its answer. So the kernel is told
// from a thread of its own, never from a request's handler (the file's
// read may wait for that very handler) nor with a lock held that a handler
// may wait for.
void tell_kernel(Front* f) {
  pthread_setname_np(pthread_self(), "kt-cf-notify");
  std::unique_lock<std::mutex> lock(f->notify_mu);
  for (;;) {
    f->notify_cv.wait(lock, [&] { return f->notify_over || !f->to_notify.empty(); });
    if (f->notify_over) return;
    const std::set<std::string> batch = std::move(f->to_notify);
    f->to_notify.clear();
    const std::uint64_t upto = f->queued;
    f->notifying = true;
    for (const std::string& path : batch) {
      if (f->notify_over) break;
      f->notifying_since = std::chrono::steady_clock::now();
      lock.unlock();
      // ENOENT: the kernel holds nothing of the file; ENOTCONN and the like:
      // the connection is ending, and its pages with it.
      (void)fuse_invalidate_path(f->fuse, path.c_str());
      lock.lock();
    }
    f->notifying = false;
    if (!f->notify_over) f->notified = upto;
    f->notify_cv.notify_all();
  }
}

// Queues the kernel's notice for `path` (its path in the mount); the ticket
// to wait for, none once the connection ends. Lock held.
std::optional<std::uint64_t> queue_notice_locked(Front& f, std::string path) {
  if (f.notify_over) return std::nullopt;
  f.to_notify.insert(std::move(path));
  f.notify_cv.notify_all();
  return ++f.queued;
}

void queue_notice(Front& f, const char* path) {
  if (!path) return;
  std::lock_guard<std::mutex> lock(f.notify_mu);
  (void)queue_notice_locked(f, path);
}

// Stops the notifier and waits until no notification is on its way.
void end_notices(Front& f) {
  std::unique_lock<std::mutex> lock(f.notify_mu);
  f.notify_over = true;
  f.notify_cv.notify_all();
  f.notify_cv.wait(lock, [&] { return !f.notifying; });
}

// `path`'s path in the mount ("/a/b"), given its path under the root or in
// the backing folder; none when it is in neither.
std::optional<std::string> mount_path_of(const Front& f, const fs::path& path) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  const std::string p = (ec ? path : absolute).lexically_normal().native();
  for (const fs::path* base : {&f.root, &f.backing}) {
    const std::string& b = base->native();
    if (p.size() > b.size() && p.compare(0, b.size(), b) == 0 && p[b.size()] == '/') return p.substr(b.size());
  }
  return std::nullopt;
}

// An open file that a program unlinks, or renames another file over, keeps
// a name of libfuse's own making until its last close ("hard_remove" off):
// without one, the kernel's fstat and fchmod of it, which come without the
// open file, would find nothing. Such files live outside the folder tree, so
// no listing, refresh or upload ever meets them.
constexpr std::string_view kHiddenPrefix = ".fuse_hidden";

std::string_view name_of(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}
bool is_hidden(const char* path) { return path && name_of(path).starts_with(kHiddenPrefix); }

// The path by which the layer knows a file: none once the file has lost its
// name (libfuse then passes no path, or the hidden one).
const char* named(const char* path) { return is_hidden(path) ? nullptr : path; }

fs::path rel_of(const char* path) { return fs::path(path[0] == '/' ? path + 1 : path); }
fs::path user_path(const char* path) {
  const fs::path rel = rel_of(path);
  return rel.empty() ? front().root : front().root / rel;
}
fs::path back_path(const char* path) {
  if (is_hidden(path)) return front().hidden / std::string(name_of(path));
  const fs::path rel = rel_of(path);
  return rel.empty() ? front().backing : front().backing / rel;
}

// The kernel request the calling worker thread serves. Unlinking an open file
// and renaming over one both reach the file system as a rename to a hidden
// name; only the request tells a removal from a replacement.
constexpr std::uint32_t kRequestUnlink = FUSE_UNLINK;
thread_local std::uint32_t t_request = 0;

// With FUSE_HANDLE_KILLPRIV_V2 the kernel stops asking for a file's
// security.capability before each write (one round trip per write() less)
// and leaves it to the file system to clear set-user-ID and set-group-ID
// bits on a write or truncation by a program without CAP_FSETID. libfuse
// 3.14 can neither ask for it nor pass those requests' flags on, so the
// worker reads them here: the request's and the INIT reply's flags.
thread_local bool t_kill_suidgid = false;
thread_local std::uint64_t t_init_offering_v2 = 0;  // the unique of an INIT that offers it

template <class T>
T field_at(const void* buf, std::size_t at) {
  T v;
  std::memcpy(&v, static_cast<const char*>(buf) + at, sizeof v);
  return v;
}

ssize_t read_request(int fd, void* buf, size_t len, void*) {
  const ssize_t n = ::read(fd, buf, len);
  t_request = 0;
  t_kill_suidgid = false;
  if (n < static_cast<ssize_t>(sizeof(fuse_in_header))) return n;
  const auto size = static_cast<std::size_t>(n);
  constexpr std::size_t body = sizeof(fuse_in_header);
  t_request = field_at<std::uint32_t>(buf, offsetof(fuse_in_header, opcode));
  switch (t_request) {
    case FUSE_WRITE:
      if (size >= body + offsetof(fuse_write_in, write_flags) + 4)
        t_kill_suidgid = field_at<std::uint32_t>(buf, body + offsetof(fuse_write_in, write_flags)) & FUSE_WRITE_KILL_SUIDGID;
      break;
    case FUSE_SETATTR:
      if (size >= body + offsetof(fuse_setattr_in, valid) + 4)
        t_kill_suidgid = field_at<std::uint32_t>(buf, body + offsetof(fuse_setattr_in, valid)) & FATTR_KILL_SUIDGID;
      break;
    case FUSE_OPEN:
      if (size >= body + offsetof(fuse_open_in, open_flags) + 4)
        t_kill_suidgid = field_at<std::uint32_t>(buf, body + offsetof(fuse_open_in, open_flags)) & FUSE_OPEN_KILL_SUIDGID;
      break;
    case FUSE_CREATE:  // of a name the kernel did not know was there (op_create)
      if (size >= body + offsetof(fuse_create_in, open_flags) + 4)
        t_kill_suidgid = field_at<std::uint32_t>(buf, body + offsetof(fuse_create_in, open_flags)) & FUSE_OPEN_KILL_SUIDGID;
      break;
    case FUSE_INIT:
      if (size >= body + offsetof(fuse_init_in, flags) + 4 &&
          (field_at<std::uint32_t>(buf, body + offsetof(fuse_init_in, flags)) & FUSE_HANDLE_KILLPRIV_V2))
        t_init_offering_v2 = field_at<std::uint64_t>(buf, offsetof(fuse_in_header, unique));
      break;
    default:
      break;
  }
  return n;
}

ssize_t write_reply(int fd, struct iovec* iov, int count, void*) {
  // libfuse answers INIT on the worker that read it, header then body.
  if (t_init_offering_v2 != 0 && count >= 2 && iov[0].iov_len == sizeof(fuse_out_header) &&
      iov[1].iov_len >= offsetof(fuse_init_out, flags) + 4) {
    const auto unique = field_at<std::uint64_t>(iov[0].iov_base, offsetof(fuse_out_header, unique));
    const auto error = field_at<std::int32_t>(iov[0].iov_base, offsetof(fuse_out_header, error));
    if (unique == t_init_offering_v2) {
      t_init_offering_v2 = 0;
      if (error == 0) {
        auto flags = field_at<std::uint32_t>(iov[1].iov_base, offsetof(fuse_init_out, flags));
        flags |= FUSE_HANDLE_KILLPRIV_V2;
        std::memcpy(static_cast<char*>(iov[1].iov_base) + offsetof(fuse_init_out, flags), &flags, sizeof flags);
      }
    }
  }
  return ::writev(fd, iov, count);
}

const struct fuse_custom_io kRequestIo = {write_reply, read_request, nullptr, nullptr};

bool is_internal_attr(const char* name) { return std::strncmp(name, detail::kRecordAttr, std::strlen(detail::kRecordAttr)) == 0; }

// Security labels and access lists are not kept in the folder: no server
// holds them, and the kernel enforces neither on this mount. Saying that
// they are not supported, rather than absent for this item, lets a program
// that looks at every item (ls -l) stop asking after the first.
bool is_unkept_attr(const char* name) {
  return std::strncmp(name, "security.", 9) == 0 || std::strncmp(name, "system.", 7) == 0;
}

// FUSE names the calling thread; the provider needs the process.
struct Caller {
  bool own = false;
  driver::Requester requester;
};

Caller caller() {
  const pid_t tid = fuse_get_context()->pid;
  Caller c;
  const std::string task = "/proc/self/task/" + std::to_string(tid);
  if (tid > 0 && ::access(task.c_str(), F_OK) == 0) {
    c.own = true;
    c.requester.process_id = static_cast<std::uint32_t>(::getpid());
    return c;
  }
  c.requester.process_id = static_cast<std::uint32_t>(tid);
  std::ifstream status("/proc/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Tgid:", 0) == 0) {
      c.requester.process_id = static_cast<std::uint32_t>(std::strtoul(line.c_str() + 5, nullptr, 10));
      break;
    }
  }
  return c;
}

int to_errno(const Error& e) {
  switch (static_cast<std::uint32_t>(e.code)) {
    case 0x80070002: return ENOENT;
    case 0x80070003: return ENOTDIR;
    case 0x80070005:
    case 0x8007018B: return EACCES;
    case 0x800700B7: return EEXIST;
    case 0x80070091: return ENOTEMPTY;
    case 0x80070070: return ENOSPC;
    case 0x80070011: return EXDEV;
    case 0x80070057: return EINVAL;
    case 0x8007018E: return EINTR;
    default: return EIO;
  }
}

int neg_errno() { return -errno; }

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
  if (::lstat(file.c_str(), &st) != 0) return neg_errno();
  if (!S_ISREG(st.st_mode) || without_suidgid(st.st_mode) == (st.st_mode & 07777)) return 0;
  return ::chmod(file.c_str(), without_suidgid(st.st_mode)) == 0 ? 0 : neg_errno();
}

// ---------------------------------------------------------------- saves

// Saves under way in this process: files other programs have changed
// through the mount since they opened them, by inode (a file renamed while
// it is saved stays the same save), with how many open files are saving
// each. A file carries the writing mark from the first change of its first
// save until the last one is released; the mark of a file with no save
// under way is one whose writer was cut off.
using SaveKey = std::pair<dev_t, ino_t>;

struct Saves {
  // Held across the one attribute call that goes with a first begin, a last
  // end or a look, and nothing else, so a look never finds a mark between
  // its save's end and its removal.
  std::mutex mu;
  std::map<SaveKey, int> open;
};

Saves& saves() {
  static auto* s = new Saves;
  return *s;
}

// Counts a save of the file (by its descriptor, or by its path when it is
// not open yet) and marks it first; 0 or a negated errno.
int begin_save(int fd, const fs::path& path, SaveKey& key) {
  struct stat st{};
  if ((fd >= 0 ? ::fstat(fd, &st) : ::lstat(path.c_str(), &st)) != 0) return neg_errno();
  key = {st.st_dev, st.st_ino};
  Saves& s = saves();
  std::lock_guard<std::mutex> lock(s.mu);
  int& n = s.open[key];
  if (n == 0) {
    const int r = fd >= 0 ? ::fsetxattr(fd, detail::kWritingAttr, "1", 1, 0)
                          : ::lsetxattr(path.c_str(), detail::kWritingAttr, "1", 1, 0);
    if (r != 0) {
      const int e = errno;
      s.open.erase(key);
      return -e;
    }
  }
  ++n;
  return 0;
}

// Ends one save. With `finished` (its program closed the file) the last one
// takes the mark away; otherwise the mark stays, and the file is not
// uploaded until a later save ends.
void end_save(const SaveKey& key, int fd, bool finished) {
  Saves& s = saves();
  std::lock_guard<std::mutex> lock(s.mu);
  auto it = s.open.find(key);
  if (it == s.open.end() || --it->second > 0) return;
  s.open.erase(it);
  if (finished && fd >= 0) (void)::fremovexattr(fd, detail::kWritingAttr);
}

}  // namespace

namespace detail {

SaveState save_state(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return SaveState::None;
  Saves& s = saves();
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.open.contains(SaveKey{st.st_dev, st.st_ino})) return SaveState::UnderWay;
  if (::fgetxattr(fd, kWritingAttr, nullptr, 0) >= 0) return SaveState::CutOff;
  // A mark that cannot be read may still be there.
  return errno == ENODATA || errno == ENOTSUP ? SaveState::None : SaveState::CutOff;
}

void content_changed(const fs::path& path) {
  try {
    std::shared_ptr<Front> f;
    std::optional<std::uint64_t> ticket;
    {
      std::lock_guard<std::mutex> guard(g_fronts_mu);
      for (auto& [root, candidate] : fronts()) {
        auto in_mount = mount_path_of(*candidate, path);
        if (!in_mount) continue;
        f = candidate;
        std::lock_guard<std::mutex> lock(f->notify_mu);
        ticket = queue_notice_locked(*f, std::move(*in_mount));
        break;
      }
    }
    // A request's handler never waits for the kernel (tell_kernel).
    if (!ticket || fuse_get_context() != nullptr) return;
    std::unique_lock<std::mutex> lock(f->notify_mu);
    f->notify_cv.wait_for(lock, kNotifyWait, [&] {
      return f->notified >= *ticket || f->notify_over ||
             (f->notifying && std::chrono::steady_clock::now() - f->notifying_since >= kNotifyWait);
    });
  } catch (const std::exception&) {
    // No memory for the notice: the pages go at the file's next open.
  }
}

}  // namespace detail

namespace {

struct Handle {
  driver::OpenFile file;
  int fd = -1;
  bool own = false;
  detail::WholeSeen seen{0};  // when a writer last found the data all on disk
  // How far the reader has gone through the file in order.
  std::mutex seq_mu;
  std::int64_t seq_end = 0;
  std::int64_t seq_run = 0;
  // Another program's file that it has changed since it opened it.
  std::mutex save_mu;
  std::atomic<bool> saving{false};
  SaveKey save{};
};

// Before a program's first change through an open file: the save begins.
int note_save(Handle* h) {
  if (h->own || h->saving.load(std::memory_order_acquire)) return 0;
  std::lock_guard<std::mutex> lock(h->save_mu);
  if (h->saving.load(std::memory_order_relaxed)) return 0;
  if (const int e = begin_save(h->fd, fs::path(), h->save)) return e;
  h->saving.store(true, std::memory_order_release);
  return 0;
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
  return ContentKey{st.st_ino, st.st_size,
                    static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                    std::move(item->file_identity)};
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

void* op_init(struct fuse_conn_info* conn, struct fuse_config* cfg) {
  // Every batch of a listing comes with its attributes (op_readdir), not
  // only the first one: otherwise each later item costs a lookup.
  conn->want &= ~FUSE_CAP_READDIRPLUS_AUTO;
  // Placeholders change under the mount (hydration, dehydration, updates by
  // the provider). The kernel keeps attributes for a second, long enough for
  // a listing to use what the folder's read gave it, and pages only across
  // opens that find the content unchanged (open_handle); a new name shows
  // at once.
  cfg->attr_timeout = 1.0;
  cfg->entry_timeout = 1.0;
  cfg->negative_timeout = 0;
  cfg->use_ino = 1;
  cfg->kernel_cache = 0;
  // Every request must pass read_request to be told apart.
  conn->want &= ~FUSE_CAP_SPLICE_READ;
  cfg->hard_remove = front().sees_requests ? 0 : 1;
  return fuse_get_context()->private_data;
}

// Another program's lookup, create or open of a name in a placeholder
// folder that is not populated yet lists the folder through the provider
// first, so it meets the server's names: an exclusive create of one of them
// fails, and a program finds what it looks for without a listing.
int populate_parent(const char* path) {
  if (!path || is_hidden(path) || rel_of(path).empty()) return 0;
  const fs::path folder = user_path(path).parent_path();
  auto needs = detail::needs_population(folder);
  if (!needs || !*needs) return 0;
  const Caller c = caller();
  if (c.own) return 0;
  auto populated = detail::populate_folder(folder, c.requester);
  return populated ? 0 : -to_errno(populated.error());
}

Handle* handle_of(struct fuse_file_info* fi) { return fi ? reinterpret_cast<Handle*>(fi->fh) : nullptr; }

int op_getattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
  Handle* h = handle_of(fi);
  if (!h && !path) return -ESTALE;
  if (!h)
    if (const int e = populate_parent(path)) return e;
  std::shared_lock<std::shared_mutex> held;
  if (path) held = detail::hold_against_changes(back_path(path));
  if (h) return ::fstat(h->fd, st) == 0 ? 0 : neg_errno();
  return ::lstat(back_path(path).c_str(), st) == 0 ? 0 : neg_errno();
}

int op_readlink(const char* path, char* buf, size_t size) {
  const ssize_t n = ::readlink(back_path(path).c_str(), buf, size - 1);
  if (n < 0) return neg_errno();
  buf[n] = '\0';
  return 0;
}

// The names of hidden files are libfuse's own: an item made under one would
// live outside the folder tree and go at the next mount.
int op_mkdir(const char* path, mode_t mode) {
  if (is_hidden(path)) return -EPERM;
  if (const int e = populate_parent(path)) return e;
  return ::mkdir(back_path(path).c_str(), mode) == 0 ? 0 : neg_errno();
}

int op_remove(const char* path) {
  // The last close of a file that lost its name: it is already gone for the
  // server and for every program.
  if (is_hidden(path)) return ::unlink(back_path(path).c_str()) == 0 ? 0 : neg_errno();
  auto r = driver::remove(user_path(path), caller().requester);
  return r ? 0 : -to_errno(r.error());
}

// Special files cannot be kept on the server; a plain file made this way is
// an ordinary new file.
int op_mknod(const char* path, mode_t mode, dev_t) {
  if (!S_ISREG(mode) || is_hidden(path)) return -EPERM;
  return ::mknod(back_path(path).c_str(), mode, 0) == 0 ? 0 : neg_errno();
}

// An open file that loses its name keeps its inode under `hidden`. For an
// unlink the file goes as any removal does (the server first); for a rename
// over it, the rename that follows replaces its name.
int hide_open_file(const char* from, const char* hidden) {
  const fs::path kept = back_path(hidden);
  if (::link(back_path(from).c_str(), kept.c_str()) != 0) return neg_errno();
  if (t_request == kRequestUnlink) {
    auto r = driver::remove(user_path(from), caller().requester);
    if (!r) {
      ::unlink(kept.c_str());
      return -to_errno(r.error());
    }
  }
  return 0;
}

int op_symlink(const char* target, const char* link) {
  if (is_hidden(link)) return -EPERM;
  if (const int e = populate_parent(link)) return e;
  return ::symlink(target, back_path(link).c_str()) == 0 ? 0 : neg_errno();
}

int op_rename(const char* from, const char* to, unsigned int flags) {
  // Two items trading places would need two moves on the server at once.
  if (flags & RENAME_EXCHANGE) return -EOPNOTSUPP;
  if (flags == 0 && is_hidden(to) && !is_hidden(from)) return hide_open_file(from, to);
  auto r = driver::rename(user_path(from), user_path(to), caller().requester, (flags & RENAME_NOREPLACE) == 0);
  return r ? 0 : -to_errno(r.error());
}

int op_link(const char*, const char*) { return -EPERM; }

int op_chmod(const char* path, mode_t mode, struct fuse_file_info* fi) {
  if (Handle* h = handle_of(fi)) return ::fchmod(h->fd, mode) == 0 ? 0 : neg_errno();
  if (!path) return -ESTALE;
  return ::chmod(back_path(path).c_str(), mode) == 0 ? 0 : neg_errno();
}

int op_chown(const char* path, uid_t uid, gid_t gid, struct fuse_file_info* fi) {
  if (Handle* h = handle_of(fi)) return ::fchown(h->fd, uid, gid) == 0 ? 0 : neg_errno();
  if (!path) return -ESTALE;
  return ::lchown(back_path(path).c_str(), uid, gid) == 0 ? 0 : neg_errno();
}

int op_truncate(const char* path, off_t size, struct fuse_file_info* fi) {
  Handle* h = handle_of(fi);
  if (!h && !path) return -ESTALE;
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
  if (h) {
    if (::ftruncate(h->fd, size) != 0) return neg_errno();
    return t_kill_suidgid ? clear_suidgid(h->fd) : 0;
  }
  if (::truncate(back_path(path).c_str(), size) != 0) return neg_errno();
  return t_kill_suidgid ? clear_suidgid(back_path(path)) : 0;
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

int op_open(const char* path, struct fuse_file_info* fi) {
  if (const int e = populate_parent(path)) return e;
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
  const int fd = ::open(back_path(path).c_str(), (fi->flags & ~(O_CREAT | O_EXCL | O_NOCTTY)) | O_CLOEXEC);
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
  if ((fi->flags & O_EXCL) == 0 && ::lstat(back_path(path).c_str(), &existing) == 0) return op_open(path, fi);
  const int fd = ::open(back_path(path).c_str(), fi->flags | O_CREAT | O_CLOEXEC, mode);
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
  auto held = lock_for_write(named(path), h, h->own);
  if (!held) return -EIO;
  if (const int e = note_save(h)) return e;
  if (t_kill_suidgid)
    if (const int e = clear_suidgid(h->fd)) return e;
  const ssize_t n = ::pwrite(h->fd, buf, size, offset);
  // The client's own writes pass by the kernel's pages (direct_io), which
  // other programs read.
  if (h->own && n > 0) queue_notice(front(), path);
  return n < 0 ? neg_errno() : static_cast<int>(n);
}

int op_statfs(const char*, struct statvfs* st) {
  const int r = ::statvfs(front().backing.c_str(), st) == 0 ? 0 : neg_errno();
  if (front().ending && caller().own) fuse_exit(front().fuse);
  return r;
}

int op_release(const char*, struct fuse_file_info* fi) {
  auto* h = reinterpret_cast<Handle*>(fi->fh);
  // The program has closed the file: what it wrote is all there.
  if (h->saving) end_save(h->save, h->fd, true);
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
  return (datasync ? ::fdatasync(h->fd) : ::fsync(h->fd)) == 0 ? 0 : neg_errno();
}

int op_setxattr(const char* path, const char* name, const char* value, size_t size, int flags) {
  if (std::strcmp(name, kPinnedAttr) == 0) {
    const std::string v(value, size);
    if (v != "1" && v != "0") return -EINVAL;
    auto r = set_pin_state(user_path(path), v == "1" ? PinState::Pinned : PinState::Unpinned, kSetPinFlagNone);
    if (!r) return r.error().code == kNotACloudFile ? -ENOTSUP : -to_errno(r.error());
    return 0;
  }
  if (is_internal_attr(name)) return -EPERM;
  if (is_unkept_attr(name)) return -EOPNOTSUPP;
  return ::lsetxattr(back_path(path).c_str(), name, value, size, flags) == 0 ? 0 : neg_errno();
}

int op_getxattr(const char* path, const char* name, char* value, size_t size) {
  if (std::strcmp(name, kPinnedAttr) == 0) {
    auto info = get_placeholder_info(user_path(path));
    if (!info || (info->pin_state != PinState::Pinned && info->pin_state != PinState::Unpinned)) return -ENODATA;
    if (size == 0) return 1;
    if (size < 1) return -ERANGE;
    value[0] = info->pin_state == PinState::Pinned ? '1' : '0';
    return 1;
  }
  if (is_internal_attr(name)) return -ENODATA;
  if (is_unkept_attr(name)) return -EOPNOTSUPP;
  const ssize_t n = ::lgetxattr(back_path(path).c_str(), name, value, size);
  return n < 0 ? neg_errno() : static_cast<int>(n);
}

int op_listxattr(const char* path, char* list, size_t size) {
  std::string names;
  std::string raw(65536, '\0');
  const ssize_t n = ::llistxattr(back_path(path).c_str(), raw.data(), raw.size());
  if (n < 0) return neg_errno();
  for (std::size_t pos = 0; pos < static_cast<std::size_t>(n);) {
    const char* name = raw.data() + pos;
    const std::size_t len = std::strlen(name);
    if (!is_internal_attr(name) && !is_unkept_attr(name)) names.append(name, len + 1);
    pos += len + 1;
  }
  auto info = get_placeholder_info(user_path(path));
  if (info && (info->pin_state == PinState::Pinned || info->pin_state == PinState::Unpinned))
    names.append(kPinnedAttr, std::strlen(kPinnedAttr) + 1);
  if (size == 0) return static_cast<int>(names.size());
  if (size < names.size()) return -ERANGE;
  std::memcpy(list, names.data(), names.size());
  return static_cast<int>(names.size());
}

int op_removexattr(const char* path, const char* name) {
  if (std::strcmp(name, kPinnedAttr) == 0) {
    auto r = set_pin_state(user_path(path), PinState::Unspecified, kSetPinFlagNone);
    return r ? 0 : -ENODATA;
  }
  if (is_internal_attr(name)) return -EPERM;
  if (is_unkept_attr(name)) return -EOPNOTSUPP;
  return ::lremovexattr(back_path(path).c_str(), name) == 0 ? 0 : neg_errno();
}

// The names of an open folder, as its listing gave them; read on from an
// offset into them, so the kernel can be handed each item's attributes.
struct DirHandle {
  std::vector<std::string> names;
  bool fresh = false;  // listed at the open and not read yet
  bool own = false;    // opened by the client itself
};

Result<std::vector<std::string>> list_names(const char* path, const Caller& c) {
  if (!c.own) return driver::list_folder(user_path(path), c.requester);
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(back_path(path), ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().native());
  if (ec) return std::unexpected(os_error(ec.value(), path_rules::path_text(back_path(path))));
  return names;
}

int op_opendir(const char* path, struct fuse_file_info* fi) {
  const Caller c = caller();
  // A folder that is not populated is listed by the provider first.
  auto names = list_names(path, c);
  if (!names) return -to_errno(names.error());
  if (c.own) {
    std::lock_guard<std::mutex> lock(front().own_folders_mu);
    ++front().own_folders;
  }
  fi->fh = reinterpret_cast<std::uint64_t>(new DirHandle{std::move(*names), true, c.own});
  return 0;
}

int op_readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t offset, struct fuse_file_info* fi,
               enum fuse_readdir_flags flags) {
  auto* d = reinterpret_cast<DirHandle*>(fi->fh);
  // Reading from the start again (rewinddir) shows the folder as it is now.
  if (offset == 0 && !d->fresh) {
    auto names = list_names(path, caller());
    if (!names) return -to_errno(names.error());
    d->names = std::move(*names);
  }
  d->fresh = false;
  // A listing that asks for attributes gets them with the names, so a
  // program that looks at every item (ls -l) makes no round trip per item.
  // Only entries given with their offsets reach the kernel with them.
  const bool wants_attributes = (flags & FUSE_READDIR_PLUS) != 0;
  std::string item = wants_attributes ? back_path(path).native() + '/' : std::string();
  const std::size_t folder_length = item.size();
  const int dir = wants_attributes ? ::open(item.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
  const auto none = static_cast<fuse_fill_dir_flags>(0);
  const off_t count = static_cast<off_t>(d->names.size()) + 2;
  for (off_t at = std::max<off_t>(offset, 0); at < count; ++at) {
    if (at < 2) {
      if (filler(buf, at == 0 ? "." : "..", nullptr, at + 1, none) != 0) break;
      continue;
    }
    const std::string& name = d->names[static_cast<std::size_t>(at - 2)];
    struct stat st{};
    bool plus = false;
    if (dir >= 0) {
      item.resize(folder_length);
      item += name;
      auto held = detail::hold_against_changes_of(item);
      plus = ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    }
    if (filler(buf, name.c_str(), plus ? &st : nullptr, at + 1, plus ? FUSE_FILL_DIR_PLUS : none) != 0) break;
  }
  if (dir >= 0) ::close(dir);
  return 0;
}

int op_releasedir(const char*, struct fuse_file_info* fi) {
  auto* d = reinterpret_cast<DirHandle*>(fi->fh);
  if (d->own) {
    std::lock_guard<std::mutex> lock(front().own_folders_mu);
    --front().own_folders;
    front().own_folders_released.notify_all();
  }
  delete d;
  return 0;
}

int op_access(const char* path, int mask) { return ::access(back_path(path).c_str(), mask) == 0 ? 0 : neg_errno(); }

int op_utimens(const char* path, const struct timespec tv[2], struct fuse_file_info* fi) {
  if (Handle* h = handle_of(fi)) return ::futimens(h->fd, tv) == 0 ? 0 : neg_errno();
  if (!path) return -ESTALE;
  return ::utimensat(AT_FDCWD, back_path(path).c_str(), tv, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : neg_errno();
}

// Space reserved ahead of the data would upload as zeros; programs that ask
// for it fall back to writing.
int op_fallocate(const char*, int, off_t, off_t, struct fuse_file_info*) { return -EOPNOTSUPP; }

const struct fuse_operations& operations() {
  static const struct fuse_operations ops = [] {
    struct fuse_operations o{};
    o.init = op_init;
    o.getattr = op_getattr;
    o.readlink = op_readlink;
    o.mknod = op_mknod;
    o.mkdir = op_mkdir;
    o.unlink = op_remove;
    o.rmdir = op_remove;
    o.symlink = op_symlink;
    o.rename = op_rename;
    o.link = op_link;
    o.chmod = op_chmod;
    o.chown = op_chown;
    o.truncate = op_truncate;
    o.open = op_open;
    o.read = op_read;
    o.write = op_write;
    o.statfs = op_statfs;
    o.release = op_release;
    o.fsync = op_fsync;
    o.setxattr = op_setxattr;
    o.getxattr = op_getxattr;
    o.listxattr = op_listxattr;
    o.removexattr = op_removexattr;
    o.opendir = op_opendir;
    o.readdir = op_readdir;
    o.releasedir = op_releasedir;
    o.access = op_access;
    o.create = op_create;
    o.utimens = op_utimens;
    o.fallocate = op_fallocate;
    return o;
  }();
  return ops;
}

// Runs a program without a shell and waits for it; false when it fails.
bool run_quietly(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void detach_mount(const fs::path& root) {
  if (::umount2(root.c_str(), MNT_DETACH) == 0) return;
  run_quietly({"fusermount3", "-u", "-q", "-z", root.string()});
}

// Ends a connection whose mount is gone but whose files are still held open,
// so its loop stops instead of serving them for ever.
void abort_connection(dev_t dev) {
  const fs::path abort = fs::path("/sys/fs/fuse/connections") / std::to_string(minor(dev)) / "abort";
  std::ofstream out(abort);
  if (out) out << "1";
}

Error fail(HResult code, std::string message) { return Error{code, std::move(message)}; }

// Beside the backing folder, on the same file system, so a file can be linked
// there; what a client that died left in it was unlinked long ago.
fs::path hidden_folder_for(const fs::path& backing) { return fs::path(backing.native() + ".open"); }

Status move_entries(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path target = to / it->path().filename();
    if (fs::symlink_status(target).type() != fs::file_type::not_found) continue;  // kept where it is
    if (::rename(it->path().c_str(), target.c_str()) != 0) {
      if (errno == EXDEV)
        return std::unexpected(fail(kNotSupported, "The folder " + path_rules::path_text(from) + " and " +
                                                       path_rules::path_text(to) + " lie on different file systems"));
      return std::unexpected(os_error(errno, path_rules::path_text(it->path())));
    }
  }
  if (ec) return std::unexpected(os_error(ec.value(), path_rules::path_text(from)));
  return {};
}

Error move_error(int err, const fs::path& from, const fs::path& to, const fs::path& item) {
  if (err == EXDEV)
    return fail(kNotSupported, "The folder " + path_rules::path_text(from) + " and " + path_rules::path_text(to) +
                                   " lie on different file systems");
  return os_error(err, path_rules::path_text(item));
}

// An item kept under a conflict name is a new local item, whatever it was
// copied from: no record of the layer's may make it pass for a placeholder.
void forget_records(const fs::path& item) {
  struct stat st{};
  if (::lstat(item.c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) return;
  (void)detail::remove_record(item);
  if (!S_ISDIR(st.st_mode)) return;
  std::error_code ec;
  for (fs::directory_iterator it(item, ec), end; !ec && it != end; it.increment(ec)) forget_records(it->path());
}

// A folder that an arriving folder of its name merges into: one whose items
// are all here (a plain folder, or a placeholder folder already listed). In
// a folder never listed the server's names are not known yet, so nothing
// could tell what clashes.
bool can_merge_into(const fs::path& folder) {
  auto rec = detail::read_record(folder);
  if (!rec) return false;
  if (!*rec) return true;
  return ((*rec)->kind == 'd' || (*rec)->kind == 'r') && (*rec)->populated;
}

Status keep_as_conflict(const fs::path& source, const fs::path& to, bool folder, const std::tm& at) {
  const std::string name = source.filename().native();
  for (unsigned attempt = 1; attempt <= 1000; ++attempt) {
    const std::string kept = conflict_name(name, folder, at, attempt);
    const int err = rename_no_replace(source, to / kept);
    if (err == EEXIST || err == ENOTEMPTY) continue;
    if (err != 0) return std::unexpected(move_error(err, source.parent_path(), to, source));
    forget_records(to / kept);
    // The folder shows both where the source was.
    base::log::warning("cloud folder: " + path_rules::path_text(source) +
                       ", saved while the folder was not connected, has the name of an item the drive holds; it is "
                       "kept beside it as " +
                       path_rules::path_text(source.parent_path() / kept));
    return {};
  }
  return std::unexpected(fail(kAlreadyExists, "No conflict name is free for " + path_rules::path_text(source)));
}

// Moves what `from` (the bare folder, or a folder in it) holds into `to`,
// its place in the backing folder. An item never replaces one of its name
// and is never left behind below the mount: a folder meeting a folder it
// can merge into moves item by item, anything else is kept beside the other
// under a conflict name stamped `at`. Every step is one rename, so the
// next mount finishes what a crash cut short.
Status move_into_backing(const fs::path& from, const fs::path& to, const std::tm& at) {
  // The names first: the folder changes while it is moved out of.
  std::vector<fs::path> names;
  std::error_code ec;
  for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename());
  if (ec) return std::unexpected(os_error(ec.value(), path_rules::path_text(from)));
  for (const fs::path& name : names) {
    const fs::path source = from / name;
    const fs::path target = to / name;
    const int err = rename_no_replace(source, target);
    if (err == 0 || err == ENOENT) continue;
    if (err != EEXIST && err != ENOTEMPTY) return std::unexpected(move_error(err, from, to, source));
    struct stat src{}, dst{};
    if (::lstat(source.c_str(), &src) != 0) return std::unexpected(os_error(errno, path_rules::path_text(source)));
    if (::lstat(target.c_str(), &dst) != 0) return std::unexpected(os_error(errno, path_rules::path_text(target)));
    if (S_ISDIR(src.st_mode) && S_ISDIR(dst.st_mode) && can_merge_into(target)) {
      if (auto moved = move_into_backing(source, target, at); !moved) return moved;
      if (::rmdir(source.c_str()) != 0) return std::unexpected(os_error(errno, path_rules::path_text(source)));
      continue;
    }
    if (auto kept = keep_as_conflict(source, to, S_ISDIR(src.st_mode), at); !kept) return kept;
  }
  return {};
}

}  // namespace

void use_fuse_front(bool on) { g_enabled = on; }
bool fuse_front_enabled() { return g_enabled; }

void detach_stale_mount(const fs::path& folder) { detail::clear_stale_mount(folder); }

std::expected<void, std::string> fuse_available() {
  struct stat st{};
  if (::stat("/dev/fuse", &st) != 0)
    return std::unexpected(std::string("FUSE is not available on this system: /dev/fuse is missing (load the fuse "
                                       "module or give the container the device)"));
  const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0)
    return std::unexpected("FUSE is not available on this system: /dev/fuse cannot be opened: " +
                           std::string(std::strerror(errno)));
  ::close(fd);
  return {};
}

namespace {

// The folder of the layer's own data that holds the backing folders, and
// the backing folder of `root` in it; none without a data folder.
std::optional<std::pair<fs::path, fs::path>> backing_place(const fs::path& root) {
  // FNV-1a of the canonical path: stable, and one folder per root.
  std::uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : root.native()) h = (h ^ c) * 1099511628211ULL;
  char key[17];
  std::snprintf(key, sizeof key, "%016llx", static_cast<unsigned long long>(h));
  if (const char* over = std::getenv("KELTROVE_CLOUD_FILES_BACKING"); over && *over)
    return std::pair{fs::path(over), fs::path(over) / key};
  fs::path base;
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data) {
    base = data;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = fs::path(home) / ".local" / "share";
  } else {
    // Never a shared folder such as /tmp: it would hold the decrypted files.
    return std::nullopt;
  }
  return std::pair{base / "keltrove-cloud-files", base / "keltrove-cloud-files" / "backing" / key};
}

}  // namespace

fs::path backing_folder_for(const fs::path& root) {
  auto place = backing_place(root);
  return place ? place->second : fs::path();
}

namespace detail {

Status mount_front(const fs::path& root, bool lists_on_demand) {
  if (auto ok = fuse_available(); !ok) return std::unexpected(fail(kNotSupported, ok.error()));
  auto f = std::make_shared<Front>();
  f->root = root;
  const auto place = backing_place(root);
  if (!place)
    return std::unexpected(fail(kFileNotFound, "The cloud drive has no folder for its data: neither XDG_DATA_HOME "
                                               "nor HOME is set"));
  f->backing = place->second;
  if (auto made = make_private_folder(f->backing, place->first); !made) return made;
  if (auto r = check_user_xattrs(f->backing); !r) return r;
  f->hidden = hidden_folder_for(f->backing);
  std::error_code ec;
  fs::remove_all(f->hidden, ec);
  // It holds the data of files still open, as private as the backing folder.
  const bool can_hide = make_private_folder(f->hidden, place->first).has_value();
  // What the folder held while it was not mounted moves behind it.
  const std::time_t now = std::chrono::system_clock::to_time_t(detail::wall_clock_now());
  std::tm local{};
  ::localtime_r(&now, &local);
  if (auto moved = move_into_backing(root, f->backing, local); !moved) return moved;
  // The root's own record (populated) belongs with the backing folder.
  if (auto rec = read_record(root); rec && *rec) {
    struct stat st{};
    if (::lstat(f->backing.c_str(), &st) == 0) write_record(f->backing, **rec, st, false);
    remove_record(root);
  }
  if (auto rec = read_record(f->backing); lists_on_demand && rec && !*rec) {
    struct stat st{};
    Record never_listed;
    never_listed.kind = 'r';
    never_listed.marked_in_sync = true;
    if (::lstat(f->backing.c_str(), &st) == 0) write_record(f->backing, never_listed, st, false);
  }
  std::string fsname = "fsname=keltrove,subtype=keltrove,default_permissions";
  char arg0[] = "keltrove";
  char arg1[] = "-o";
  std::vector<char*> argv{arg0, arg1, fsname.data()};
  struct fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
  add_mount(root, f->backing);
  f->fuse = fuse_new(&args, &operations(), sizeof(struct fuse_operations), f.get());
  fuse_opt_free_args(&args);
  if (!f->fuse) {
    remove_mount(root);
    return std::unexpected(fail(kFail, "The FUSE file system could not be created"));
  }
  if (fuse_mount(f->fuse, root.c_str()) != 0) {
    fuse_destroy(f->fuse);
    remove_mount(root);
    return std::unexpected(fail(kAccessDenied, "The folder " + path_rules::path_text(root) +
                                                   " could not be mounted with FUSE (no permission to mount?)"));
  }
  // Without seeing the requests, an open file that loses its name loses it
  // for the kernel too (hard_remove), and fstat of it fails with ESTALE.
  struct fuse_session* se = fuse_get_session(f->fuse);
  const bool reads_requests = fuse_session_custom_io(se, &kRequestIo, fuse_session_fd(se)) == 0;
  f->sees_requests = can_hide && reads_requests;
  f->writes_past_pages = kernel_drops_pages_after_direct_writes();
  // The loop thread owns a share of the front: a program that still holds a
  // file after the unmount is served until it lets go.
  f->loop = std::thread([f] {
    struct fuse* fuse = f->fuse;
    pthread_setname_np(pthread_self(), "kt-cf-fuse");
    struct fuse_loop_config* cfg = fuse_loop_cfg_create();
    // Readers wait inside the front for the provider; enough threads keep
    // the client's own requests moving meanwhile.
    fuse_loop_cfg_set_max_threads(cfg, 64);
    fuse_loop_cfg_set_idle_threads(cfg, 4);
    fuse_loop_mt(fuse, cfg);
    fuse_loop_cfg_destroy(cfg);
    {
      std::lock_guard<std::mutex> lock(f->fuse_mu);
      f->loop_over = true;
    }
    // A connection that ended of itself (unmounted from outside) ends any
    // notification on its way.
    end_notices(*f);
    // Only now, with no worker left reading the device, may its descriptor
    // be closed; the mount itself was detached before the loop ended.
    fuse_unmount(fuse);
    fuse_destroy(fuse);
    {
      std::lock_guard<std::mutex> lock(f->handles_mu);
      for (Handle* h : f->handles) {
        // Never released: the program was cut off, and its save with it.
        if (h->saving) end_save(h->save, h->fd, false);
        ::close(h->fd);
        delete h;
      }
      f->handles.clear();
    }
    f->released.notify_all();
    f->ended.set_value();
  });
  f->notifier = std::thread(tell_kernel, f.get());
  std::lock_guard<std::mutex> guard(g_fronts_mu);
  fronts()[root.native()] = std::move(f);
  return {};
}

void unmount_front(const fs::path& root) {
  std::shared_ptr<Front> f;
  {
    std::lock_guard<std::mutex> guard(g_fronts_mu);
    auto it = fronts().find(root.native());
    if (it == fronts().end()) return;
    f = std::move(it->second);
    fronts().erase(it);
  }
  // While the loop still serves the reads whose pages a notification on its
  // way waits for: the provider is gone, so they end soon.
  end_notices(*f);
  f->notifier.join();
  // The drive has been told to stop, so its own listings end soon; the
  // releases of those that just ended may still be on their way.
  {
    std::unique_lock<std::mutex> lock(f->own_folders_mu);
    f->own_folders_released.wait_for(lock, std::chrono::seconds(2), [&] { return f->own_folders == 0; });
  }
  struct stat st{};
  const bool have_dev = ::stat(root.c_str(), &st) == 0;
  // Holds on to the mount past its detach, to reach the loop with one more
  // request when it must end.
  const int held = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  // Detached lazily: no new open reaches the mount, while the files that
  // programs hold open are still served. A save under way may finish and
  // be closed, within a bound; readers are not waited for, as nothing of
  // theirs can be lost.
  detach_mount(root);
  {
    std::unique_lock<std::mutex> lock(f->handles_mu);
    f->released.wait_for(lock, kSaveGrace, [&] {
      return std::none_of(f->handles.begin(), f->handles.end(), [](const Handle* h) { return h->saving.load(); });
    });
  }
  bool busy = false;
  {
    std::lock_guard<std::mutex> lock(f->handles_mu);
    busy = !f->handles.empty();
  }
  if (!busy && held >= 0) {
    // The last hold on the mount: its connection ends, and the loop with it.
    ::close(held);
  } else {
    // Where the system lets it be aborted, the connection ends at once;
    // otherwise once the loop has answered one more request (a statfs always
    // reaches it), stopped and closed its device. A program still saving is
    // cut off there, and its file keeps its writing mark.
    if (have_dev) abort_connection(st.st_dev);
    f->ending = true;
    if (held >= 0) {
      struct statvfs sv{};
      (void)::fstatvfs(held, &sv);
      ::close(held);
    } else {
      std::lock_guard<std::mutex> lock(f->fuse_mu);
      if (!f->loop_over) fuse_exit(f->fuse);
    }
  }
  if (f->ended.get_future().wait_for(std::chrono::seconds(2)) == std::future_status::ready) {
    f->loop.join();
  } else {
    f->loop.detach();  // a program still holds the connection; the loop ends with it
  }
  remove_mount(root);
  // The root's record goes back with the folder's content.
  if (auto rec = read_record(f->backing); rec && *rec) {
    struct stat bst{};
    if (::lstat(root.c_str(), &bst) == 0) write_record(root, **rec, bst, false);
  }
}

Status restore_backing(const fs::path& root) {
  const fs::path folder = backing_folder_for(root);
  std::error_code ec;
  if (folder.empty() || !fs::is_directory(folder, ec)) return {};
  if (auto moved = move_entries(folder, root); !moved) return moved;
  remove_record(folder);
  fs::remove(folder, ec);  // only when nothing was left behind
  fs::remove_all(hidden_folder_for(folder), ec);
  return {};
}

// A mount whose client has gone answers nothing; it is detached so the
// folder can be mounted again.
void clear_stale_mount(const fs::path& root) {
  // The kernel may still answer a stat from its cache of the mount's
  // attributes; a statfs always asks the connection.
  struct statvfs st{};
  if (::statvfs(root.c_str(), &st) != 0 && errno == ENOTCONN) detach_mount(root);
}

}  // namespace detail

}  // namespace keltrove::platform::cloud_files
