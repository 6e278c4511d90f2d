#pragma once
// Shared by the files of the FUSE front (fuse_*_linux.cpp): the state of one
// mount, an open file's handle, and the helpers every operation uses. Every
// operation of another program goes through the driver, as the filter driver
// of the native platform would route it; this process's own operations pass
// straight through.
#define FUSE_USE_VERSION 312
#include <fuse3/fuse.h>
#include <fuse3/fuse_lowlevel.h>
#include <linux/fuse.h>

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>

#include "platform/cloud_files/driver.hpp"
#include "platform/cloud_files/internal.hpp"

namespace keltrove::platform::cloud_files::fuse_front {

namespace fs = std::filesystem;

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

// The mounted fronts by their root's path (fuse_mount_linux.cpp).
extern std::mutex g_fronts_mu;
std::map<std::string, std::shared_ptr<Front>>& fronts();

// The front of the request the calling worker serves.
inline Front& front() { return *static_cast<Front*>(fuse_get_context()->private_data); }

// ---------------------------------------------------------------- names (fuse_operations_linux.cpp)

bool is_hidden(const char* path);
// The path by which the layer knows a file: none once the file has lost its
// name (libfuse then passes no path, or the hidden one).
const char* named(const char* path);
fs::path rel_of(const char* path);
// A path in the mount as the user's path under the root, and as its path in
// the backing folder.
fs::path user_path(const char* path);
fs::path back_path(const char* path);

// FUSE names the calling thread; the provider needs the process.
struct Caller {
  bool own = false;
  driver::Requester requester;
};
Caller caller();

int to_errno(const Error& e);
inline int neg_errno() { return -errno; }
inline Error fail(HResult code, std::string message) { return Error{code, std::move(message)}; }

// Another program's lookup, create or open of a name in a placeholder folder
// that is not populated yet lists the folder through the provider first.
int populate_parent(const char* path);

// ---------------------------------------------------------------- requests (fuse_request_flags_linux.cpp)

// The kernel request the calling worker thread serves. Unlinking an open file
// and renaming over one both reach the file system as a rename to a hidden
// name; only the request tells a removal from a replacement.
inline constexpr std::uint32_t kRequestUnlink = FUSE_UNLINK;
extern thread_local std::uint32_t t_request;
// The request asks that set-user-ID and set-group-ID bits go (a write or
// truncation by a program without CAP_FSETID).
extern thread_local bool t_kill_suidgid;
extern const struct fuse_custom_io kRequestIo;

// ---------------------------------------------------------------- saves (fuse_saves_linux.cpp)

// Saves under way in this process: files other programs have changed
// through the mount since they opened them, by inode (a file renamed while
// it is saved stays the same save), with how many open files are saving
// each. A file carries the writing mark from the first change of its first
// save until the last one is released; the mark of a file with no save
// under way is one whose writer was cut off.
using SaveKey = std::pair<dev_t, ino_t>;

// Counts a save of the file (by its descriptor, or by its path when it is
// not open yet) and marks it first; 0 or a negated errno.
int begin_save(int fd, const fs::path& path, SaveKey& key);
// Ends one save. Once the last one has ended, the mark goes when every save
// of it `finished` (its program closed the file, and no change through it
// failed); otherwise it stays, and the file is not uploaded until a later
// save ends.
void end_save(const SaveKey& key, int fd, bool finished);

struct Handle {
  driver::OpenFile file;
  int fd = -1;
  bool own = false;
  detail::WholeSeen seen{0};  // when a writer last found the data all on disk
  detail::WholeSeen unmarked{0};  // when a change last found the in-sync mark cleared
  // How far the reader has gone through the file in order.
  std::mutex seq_mu;
  std::int64_t seq_end = 0;
  std::int64_t seq_run = 0;
  // Another program's file that it has changed since it opened it.
  std::mutex save_mu;
  std::atomic<bool> saving{false};
  // A write, truncation or fsync through it failed: whatever follows, its
  // save did not go through whole, so it ends cut off.
  std::atomic<bool> failed{false};
  SaveKey save{};
};

// Before a program's first change through an open file: the save begins.
int note_save(Handle* h);

Handle* handle_of(struct fuse_file_info* fi);

// ---------------------------------------------------------------- notices (fuse_notices_linux.cpp)

// Tells the kernel, from the notifier's own thread, to drop the pages of the
// files the layer changed under the mount.
void tell_kernel(Front* f);
// Queues the kernel's notice for `path` (its path in the mount).
void queue_notice(Front& f, const char* path);
// Stops the notifier and waits until no notification is on its way.
void end_notices(Front& f);

// ---------------------------------------------------------------- the mount (fuse_mount_linux.cpp)

void detach_mount(const fs::path& root);
void abort_connection(dev_t dev);
fs::path hidden_folder_for(const fs::path& backing);
Status move_entries(const fs::path& from, const fs::path& to);

// ---------------------------------------------------------------- operations

const struct fuse_operations& operations();  // fuse_operations_linux.cpp
bool kernel_drops_pages_after_direct_writes();  // fuse_files_linux.cpp

void* op_init(struct fuse_conn_info* conn, struct fuse_config* cfg);
// Files and their content (fuse_files_linux.cpp).
int op_open(const char* path, struct fuse_file_info* fi);
int op_create(const char* path, mode_t mode, struct fuse_file_info* fi);
int op_read(const char* path, char* buf, size_t size, off_t offset, struct fuse_file_info* fi);
int op_write(const char* path, const char* buf, size_t size, off_t offset, struct fuse_file_info* fi);
int op_truncate(const char* path, off_t size, struct fuse_file_info* fi);
int op_fsync(const char* path, int datasync, struct fuse_file_info* fi);
int op_release(const char* path, struct fuse_file_info* fi);
int op_fallocate(const char* path, int mode, off_t offset, off_t length, struct fuse_file_info* fi);
// Names: making, removing, renaming (fuse_names_linux.cpp).
int op_mkdir(const char* path, mode_t mode);
int op_mknod(const char* path, mode_t mode, dev_t dev);
int op_symlink(const char* target, const char* link);
int op_readlink(const char* path, char* buf, size_t size);
int op_remove(const char* path);
int op_rename(const char* from, const char* to, unsigned int flags);
int op_link(const char* from, const char* to);
// Attributes, extended attributes and the file system's (fuse_attributes_linux.cpp).
int op_getattr(const char* path, struct stat* st, struct fuse_file_info* fi);
int op_chmod(const char* path, mode_t mode, struct fuse_file_info* fi);
int op_chown(const char* path, uid_t uid, gid_t gid, struct fuse_file_info* fi);
int op_utimens(const char* path, const struct timespec tv[2], struct fuse_file_info* fi);
int op_access(const char* path, int mask);
int op_statfs(const char* path, struct statvfs* st);
int op_setxattr(const char* path, const char* name, const char* value, size_t size, int flags);
int op_getxattr(const char* path, const char* name, char* value, size_t size);
int op_listxattr(const char* path, char* list, size_t size);
int op_removexattr(const char* path, const char* name);
// Folders' listings (fuse_folders_linux.cpp).
int op_opendir(const char* path, struct fuse_file_info* fi);
int op_readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t offset, struct fuse_file_info* fi,
               enum fuse_readdir_flags flags);
int op_releasedir(const char* path, struct fuse_file_info* fi);

}  // namespace keltrove::platform::cloud_files::fuse_front
