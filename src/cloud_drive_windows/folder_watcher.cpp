// kt-watch on inotify. inotify watches one folder at a time, so the tree is
// followed by one watch per folder: a folder that appears (made or moved in)
// gets its watch and those of the folders below it, and everything already in
// it is recorded, since items can land there before its watch exists. Links
// are never followed, and folders with an ignored name are not watched at all.
//
// The watches are on the folder's backing folder while it is mounted, never
// on the mount: a watch added through the mount looks the folder up there,
// and a lookup that waits on the mount (a program's rename in the same
// folder waiting on the server) would hold this thread for good if the
// process were killed. There the watcher also sees the drive's own changes
// (placeholders a refresh made, data brought down); the loop finds those in
// sync and leaves them.
//
// How the Windows situations map here:
//   the root folder cannot be opened      -> inotify_add_watch of the root fails
//   the event cannot be created           -> inotify_init1 fails
//   the directory read fails (pause, retry)-> read() of the inotify queue fails,
//                                            or a watch for a folder below the
//                                            root cannot be added (then a
//                                            refresh is asked for, no pause)
//   the wait for the read fails (end)     -> poll() fails, or the root's watch
//                                            goes away while the drive runs
//   a read of 0 bytes (changes lost)      -> IN_Q_OVERFLOW
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/os_error.hpp"
#include "cloud_drive_windows/placeholder_toolkit.hpp"
#include "cloud_drive_windows/work_loop.hpp"
#include "platform/cloud_files/fuse_front.hpp"
#include "platform/cloud_files/path_rules.hpp"

namespace keltrove::cloud_drive {
namespace {

namespace fs = std::filesystem;
namespace rules = platform::cloud_files::path_rules;

constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_ATTRIB |
                                     IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;
constexpr int kPollMilliseconds = 500;
constexpr std::size_t kBufferBytes = 65536;
// A program writing in small pieces raises an event per write. Waiting this
// long after a read lets the kernel fold repeated events of one file into
// one, so the watcher wakes at most fifty times a second, not once a write
// (each wake takes the processor from the writer and the mount); the quiet
// period the loop waits for is far longer.
constexpr auto kGatherPause = std::chrono::milliseconds(20);
constexpr auto kRetryPause = std::chrono::seconds(2);

constexpr char kCannotWatchPrefix[] = "warning: the Keltrove folder cannot be watched: ";
constexpr char kEventFailedPrefix[] = "warning: watcher event failed: ";
constexpr char kStoppedPrefix[] = "warning: watching the Keltrove folder stopped: ";
constexpr char kFailedPrefix[] = "warning: watching the Keltrove folder failed: ";

bool has_ignored_piece(const fs::path& relative) {
  for (const auto& piece : relative) {
    if (is_ignored_name(piece.native())) return true;
  }
  return false;
}

// Whether `path` is `prefix` or below it.
bool is_within(const fs::path& path, const fs::path& prefix) {
  auto p = path.begin();
  for (auto q = prefix.begin(); q != prefix.end(); ++q, ++p) {
    if (p == path.end() || *p != *q) return false;
  }
  return true;
}

class TreeWatch {
 public:
  TreeWatch(CloudDrive& drive, int fd)
      : drive_(drive), fd_(fd), watched_root_(platform::cloud_files::path_beside_mount(drive.root)) {}

  // The watch of the root and of every folder below it; errno when the root
  // itself cannot be watched.
  int watch_root() {
    const int wd = ::inotify_add_watch(fd_, watched_root_.c_str(), kWatchMask);
    if (wd < 0) return errno;
    root_wd_ = wd;
    folders_[wd] = fs::path();
    watch_below(fs::path(), false);
    return 0;
  }

  // Handles one event. False when the watcher must end.
  bool handle(const inotify_event& event) {
    if ((event.mask & IN_Q_OVERFLOW) != 0) {
      drive_.refresh_requested = true;
      return true;
    }
    if ((event.mask & IN_IGNORED) != 0) {
      folders_.erase(event.wd);
      if (event.wd == root_wd_ && !drive_.stop) {
        report_drive_warning(drive_, kFailedPrefix + base::os_error_text(ENOENT));
        return false;
      }
      return true;
    }
    // Events about a watched folder itself reach its parent's watch too.
    if (event.len == 0) return true;
    const auto folder = folders_.find(event.wd);
    if (folder == folders_.end()) return true;
    const fs::path relative = folder->second / event.name;
    if (has_ignored_piece(relative)) return true;
    mark_path_changed(drive_, rules::path_text(drive_.root / relative));
    if ((event.mask & IN_ISDIR) == 0) return true;

    if ((event.mask & IN_MOVED_FROM) != 0) {
      moved_away_[event.cookie] = relative;
    } else if ((event.mask & IN_MOVED_TO) != 0) {
      if (auto from = moved_away_.find(event.cookie); from != moved_away_.end()) {
        rename_watches(from->second, relative);
        moved_away_.erase(from);
      }
      watch_folder(relative);
    } else if ((event.mask & IN_CREATE) != 0) {
      watch_folder(relative);
    }
    return true;
  }

  // After each read: folders moved away with no arrival in the tree have left
  // it, and their watches must not report under the old names.
  void end_of_read() {
    for (const auto& [cookie, relative] : moved_away_) {
      for (auto it = folders_.begin(); it != folders_.end();) {
        if (it->first != root_wd_ && is_within(it->second, relative)) {
          ::inotify_rm_watch(fd_, it->first);
          it = folders_.erase(it);
        } else {
          ++it;
        }
      }
    }
    moved_away_.clear();
  }

 private:
  // A folder that appeared: its watch, those below it, and a record of every
  // item in it.
  void watch_folder(const fs::path& relative) {
    if (!add_watch(relative)) return;
    watch_below(relative, true);
  }

  bool add_watch(const fs::path& relative) {
    const int wd = ::inotify_add_watch(fd_, (watched_root_ / relative).c_str(), kWatchMask);
    if (wd >= 0) {
      folders_[wd] = relative;
      return true;
    }
    // Gone already, or a link: nothing to follow.
    if (errno == ENOENT || errno == ENOTDIR) return false;
    // Out of watches, most likely: changes below are found by the refresh.
    report_drive_warning(drive_, kStoppedPrefix + base::os_error_text(errno));
    drive_.refresh_requested = true;
    return false;
  }

  void watch_below(const fs::path& top, bool record) {
    std::vector<fs::path> pending{top};
    while (!pending.empty() && !drive_.stop) {
      const fs::path relative = std::move(pending.back());
      pending.pop_back();
      std::error_code ec;
      fs::directory_iterator it(watched_root_ / relative, ec);
      if (ec) continue;
      for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const fs::path child = relative / it->path().filename();
        if (is_ignored_name(child.filename().native())) continue;
        if (record) mark_path_changed(drive_, rules::path_text(drive_.root / child));
        std::error_code type_ec;
        if (it->symlink_status(type_ec).type() != fs::file_type::directory) continue;
        if (add_watch(child)) pending.push_back(child);
      }
    }
  }

  void rename_watches(const fs::path& from, const fs::path& to) {
    for (auto& [wd, relative] : folders_) {
      if (wd == root_wd_ || !is_within(relative, from)) continue;
      fs::path renamed = to;
      auto piece = relative.begin();
      for (auto q = from.begin(); q != from.end(); ++q) ++piece;
      for (; piece != relative.end(); ++piece) renamed /= *piece;
      relative = renamed;
    }
  }

  CloudDrive& drive_;
  const int fd_;
  // The folder the watches are on: the backing folder while the root is
  // mounted, else the root. Events are recorded under the root's paths.
  const fs::path watched_root_;
  int root_wd_ = -1;
  // Each watched folder, relative to the root ("" for the root).
  std::unordered_map<int, fs::path> folders_;
  // Folders moved away during the current read, by rename cookie.
  std::unordered_map<std::uint32_t, fs::path> moved_away_;
};

void pause_unless_stopped(const CloudDrive& drive) {
  const auto until = std::chrono::steady_clock::now() + kRetryPause;
  while (!drive.stop && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Walks the records of one read; false when the watcher must end. The
// kernel pads each record so the next one is aligned for its header.
bool handle_read(TreeWatch& watch, const char* buffer, std::size_t bytes) {
  std::size_t offset = 0;
  while (offset + sizeof(inotify_event) <= bytes) {
    const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
    const std::size_t size = sizeof(inotify_event) + event->len;
    if (offset + size > bytes) break;
    if (!watch.handle(*event)) return false;
    offset += size;
  }
  watch.end_of_read();
  return true;
}

}  // namespace

void folder_watcher(std::shared_ptr<CloudDrive> drive) {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) {
    report_drive_warning(*drive, kEventFailedPrefix + base::last_os_error_text());
    return;
  }
  TreeWatch watch(*drive, fd);
  if (const int error = watch.watch_root(); error != 0) {
    report_drive_warning(*drive, kCannotWatchPrefix + base::os_error_text(error));
    ::close(fd);
    return;
  }
  // inotify records are aligned for their header.
  std::vector<std::uint64_t> storage(kBufferBytes / sizeof(std::uint64_t));
  char* buffer = reinterpret_cast<char*>(storage.data());
  while (!drive->stop) {
    pollfd waiting{fd, POLLIN, 0};
    const int ready = ::poll(&waiting, 1, kPollMilliseconds);
    if (ready < 0) {
      if (errno == EINTR) continue;
      report_drive_warning(*drive, kFailedPrefix + base::last_os_error_text());
      break;
    }
    if (ready == 0) continue;
    const ssize_t got = ::read(fd, buffer, kBufferBytes);
    if (got < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      report_drive_warning(*drive, kStoppedPrefix + base::last_os_error_text());
      pause_unless_stopped(*drive);
      continue;
    }
    if (!handle_read(watch, buffer, static_cast<std::size_t>(got))) break;
    std::this_thread::sleep_for(kGatherPause);
  }
  ::close(fd);
}

}  // namespace keltrove::cloud_drive
