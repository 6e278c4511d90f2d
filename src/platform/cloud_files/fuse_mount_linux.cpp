// The FUSE front's mount: where its backing folder lies, what the folder held
// before it was mounted, the mount and its connection's end, and the folder's
// return once the drive is removed.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "platform/cloud_files/conflict_names.hpp"
#include "platform/cloud_files/fuse_front.hpp"
#include "platform/cloud_files/fuse_front_internal.hpp"
#include "platform/cloud_files/path_rules.hpp"

extern char** environ;

namespace keltrove::platform::cloud_files::fuse_front {

std::mutex g_fronts_mu;
std::map<std::string, std::shared_ptr<Front>>& fronts() {
  static auto* m = new std::map<std::string, std::shared_ptr<Front>>;
  return *m;
}

namespace {

std::atomic<bool> g_enabled{false};

// How long a stop lets programs that are saving through the mount finish
// and close their files.
constexpr auto kSaveGrace = std::chrono::seconds(10);

// A look at a mount that may never answer gets this long.
constexpr auto kLookBound = std::chrono::seconds(3);

// Waits for a child at most `bound`, then kills it. Its wait status, or none
// when it did not end in time. A child that cannot be reaped even once
// killed (it waits in the kernel on a mount nobody serves) is reaped by a
// thread of its own whenever it ends.
std::optional<int> wait_bounded(pid_t pid, std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  int status = 0;
  for (;;) {
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) return status;
    if (got < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  const auto reaped_by = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (std::chrono::steady_clock::now() < reaped_by) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  try {
    std::thread([pid] {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
  }
  return std::nullopt;
}

// Runs a program without a shell and waits for it, within a bound; false
// when it fails or does not end in time.
bool run_quietly(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return false;
  const auto status = wait_bounded(pid, kLookBound);
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

}  // namespace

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

namespace {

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

}  // namespace keltrove::platform::cloud_files::fuse_front

namespace keltrove::platform::cloud_files {

namespace fs = std::filesystem;

void use_fuse_front(bool on) { fuse_front::g_enabled = on; }
bool fuse_front_enabled() { return fuse_front::g_enabled; }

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

std::optional<std::string> fuse_setup_problem(const fs::path& device, std::string_view search_path) {
  const std::string lead = "the cloud folder cannot be connected: ";
  struct stat st{};
  if (::stat(device.c_str(), &st) != 0) {
    return lead + device.string() +
           " is missing (install fuse3 with \"sudo apt install fuse3\" and load the fuse module; a container needs "
           "--device /dev/fuse)";
  }
  const int fd = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    const int code = errno;
    return lead + device.string() + " cannot be opened: " + std::strerror(code) +
           " (it must be readable and writable by every user, as the fuse3 package sets it up)";
  }
  ::close(fd);
  // libfuse mounts for a user through this helper, and unmounts with it.
  for (std::size_t at = 0; at <= search_path.size();) {
    const std::size_t end = std::min(search_path.find(':', at), search_path.size());
    const std::string_view folder = search_path.substr(at, end - at);
    if (!folder.empty()) {
      const fs::path helper = fs::path(folder) / "fusermount3";
      if (::access(helper.c_str(), X_OK) == 0) return std::nullopt;
    }
    at = end + 1;
  }
  return lead + "fusermount3 is not installed (sudo apt install fuse3)";
}

void log_fuse_setup_problem() {
  const char* path = std::getenv("PATH");
  if (auto problem = fuse_setup_problem("/dev/fuse", path != nullptr ? path : "/usr/bin:/bin")) {
    base::log::warning(*problem);
  }
}

fs::path backing_folder_for(const fs::path& root) {
  auto place = fuse_front::backing_place(root);
  return place ? place->second : fs::path();
}

namespace detail {

Status mount_front(const fs::path& root, bool lists_on_demand) {
  using namespace fuse_front;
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
  using namespace fuse_front;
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
  // The device from what the kernel holds already: a stat that asked the
  // mount would wait on this process's own loop, which a kill of the process
  // meanwhile would leave waiting for good.
  struct statx sx{};
  const bool have_dev = ::statx(AT_FDCWD, root.c_str(), AT_STATX_DONT_SYNC, STATX_TYPE, &sx) == 0;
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
    if (have_dev) abort_connection(makedev(sx.stx_dev_major, sx.stx_dev_minor));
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
  using namespace fuse_front;
  const fs::path folder = backing_folder_for(root);
  std::error_code ec;
  if (folder.empty() || !fs::is_directory(folder, ec)) return {};
  // While mounted the folder showed the backing folder's mode, and other
  // users could not enter the mount at all: before the files come back, the
  // folder loses every group and other bit the backing folder does not have,
  // or files copied in with 0644 would become readable to others.
  if (const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); fd >= 0) {
    struct stat own{}, shown{};
    if (::fstat(fd, &own) == 0 && ::stat(folder.c_str(), &shown) == 0 && own.st_uid == ::geteuid()) {
      const mode_t narrowed = (own.st_mode & 07777) & ~(077 & ~shown.st_mode);
      if (narrowed != (own.st_mode & 07777) && ::fchmod(fd, narrowed) != 0) {
        const int err = errno;
        ::close(fd);
        return std::unexpected(os_error(err, path_rules::path_text(root)));
      }
    }
    ::close(fd);
  }
  if (auto moved = move_entries(folder, root); !moved) return moved;
  remove_record(folder);
  fs::remove(folder, ec);  // only when nothing was left behind
  fs::remove_all(hidden_folder_for(folder), ec);
  return {};
}

namespace {

// A mount point as the mount table writes it: space, tab, newline and
// backslash as three octal digits after a backslash.
std::string unescape_mount_field(const std::string& field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string digits = field.substr(i + 1, 3);
      if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out.push_back(static_cast<char>(std::stoi(digits, nullptr, 8)));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

// The device of the FUSE mount at `point` that would be met there now (the
// last one mounted on it), from the mount table; none when what is mounted
// there last is no FUSE mount, or nothing is.
std::optional<dev_t> fuse_mount_at(const fs::path& point) {
  std::ifstream table("/proc/self/mountinfo");
  std::optional<dev_t> found;
  const std::string wanted = point.lexically_normal().native();
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, mount_point;
    fields >> id >> parent >> device >> root >> mount_point;
    const std::string normal = fs::path(unescape_mount_field(mount_point)).lexically_normal().native();
    if (normal != wanted && normal + "/" != wanted && normal != wanted + "/") continue;
    const auto dash = line.find(" - ");
    const bool fuse = dash != std::string::npos && line.compare(dash + 3, 4, "fuse") == 0;
    unsigned major_number = 0;
    unsigned minor_number = 0;
    if (!fuse || std::sscanf(device.c_str(), "%u:%u", &major_number, &minor_number) != 2) {
      found.reset();
      continue;
    }
    found = makedev(major_number, minor_number);
  }
  return found;
}

// Whether the mount at `root` answers a statfs within the bound. The look
// runs in a child of its own: a thread that waits on a mount nobody serves
// may never come back, and a killed child that waits there ends (or is
// reaped) once the connection is aborted.
bool answers(const fs::path& root) {
  using namespace fuse_front;
  const pid_t child = ::fork();
  if (child < 0) return true;  // no look: nothing is torn down on a guess
  if (child == 0) {
    struct statvfs st{};
    if (::statvfs(root.c_str(), &st) == 0) ::_exit(0);
    ::_exit(errno == ENOTCONN || errno == ECONNABORTED ? 1 : 2);
  }
  const auto status = wait_bounded(child, kLookBound);
  // Silent: it counts as dead.
  if (!status) return false;
  // Answered with anything else than a dead connection (no permission, say):
  // it is not ours to take down.
  return !(WIFEXITED(*status) && WEXITSTATUS(*status) == 1);
}

}  // namespace

// A mount whose client has gone (not connected, its connection aborted) or
// that does not answer at all is detached, so the folder can be mounted
// again; a running client's mount, this process's own included, stays.
void clear_stale_mount(const fs::path& root) {
  using namespace fuse_front;
  {
    std::lock_guard<std::mutex> guard(g_fronts_mu);
    if (fronts().count(root.native()) != 0) return;
  }
  // Only a FUSE mount at the folder is looked at: nothing else could be a
  // client's left-behind mount, and a look at a plain folder costs nothing
  // but could still wait on a mount above it.
  const auto dev = fuse_mount_at(root);
  if (!dev) return;
  // The kernel may still answer a stat from its cache of the mount's
  // attributes; a statfs always asks the connection.
  if (answers(root)) return;
  base::log::warning("cloud folder: the folder " + path_rules::path_text(root) +
                     " was left mounted by a client that is gone; it is detached");
  // Ended first where the user may, so whatever still waits on it (the
  // look above too) is let go; then detached without asking it anything.
  abort_connection(*dev);
  detach_mount(root);
}

}  // namespace detail

}  // namespace keltrove::platform::cloud_files
