// Attributes through the FUSE front: a file's state, its mode, owner and
// times, its extended attributes (the pin state among them), access and the
// file system's statistics.
#include <fcntl.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/cloud_files/fuse_front_internal.hpp"
#include "platform/cloud_files/fuse_front.hpp"

namespace keltrove::platform::cloud_files::fuse_front {

namespace {

bool is_internal_attr(const char* name) { return std::strncmp(name, detail::kRecordAttr, std::strlen(detail::kRecordAttr)) == 0; }

// Security labels and access lists are not kept in the folder: no server
// holds them, and the kernel enforces neither on this mount. Saying that
// they are not supported, rather than absent for this item, lets a program
// that looks at every item (ls -l) stop asking after the first.
bool is_unkept_attr(const char* name) {
  return std::strncmp(name, "security.", 9) == 0 || std::strncmp(name, "system.", 7) == 0;
}

}  // namespace

int op_getattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
  Handle* h = handle_of(fi);
  if (!h && !path) return -ESTALE;
  if (!h)
    if (const int e = populate_parent(path)) return e;
  std::shared_lock<std::shared_mutex> held;
  if (path) held = detail::hold_against_changes(back_path(path));
  if (h) return ::fstat(h->fd, st) == 0 ? 0 : neg_errno();
  return ::lstat(detail::SysPath(back_path(path)).c_str(), st) == 0 ? 0 : neg_errno();
}

int op_chmod(const char* path, mode_t mode, struct fuse_file_info* fi) {
  if (Handle* h = handle_of(fi)) return ::fchmod(h->fd, mode) == 0 ? 0 : neg_errno();
  if (!path) return -ESTALE;
  return ::chmod(detail::SysPath(back_path(path)).c_str(), mode) == 0 ? 0 : neg_errno();
}

int op_chown(const char* path, uid_t uid, gid_t gid, struct fuse_file_info* fi) {
  if (Handle* h = handle_of(fi)) return ::fchown(h->fd, uid, gid) == 0 ? 0 : neg_errno();
  if (!path) return -ESTALE;
  return ::lchown(detail::SysPath(back_path(path)).c_str(), uid, gid) == 0 ? 0 : neg_errno();
}

int op_access(const char* path, int mask) { return ::access(detail::SysPath(back_path(path)).c_str(), mask) == 0 ? 0 : neg_errno(); }

int op_utimens(const char* path, const struct timespec tv[2], struct fuse_file_info* fi) {
  Handle* h = handle_of(fi);
  if (!h && !path) return -ESTALE;
  // A new last write time from another program is a change like a write: a
  // file put back to its old size and time must not pass for the server's
  // version. The access time alone changes nothing.
  std::shared_lock<std::shared_mutex> held;
  bool writes_time = !tv || tv[1].tv_nsec != UTIME_OMIT;
  if (writes_time && tv && tv[1].tv_nsec != UTIME_NOW) {
    // Its time as it is already: nothing changes.
    struct stat st{};
    if ((h ? ::fstat(h->fd, &st) : ::lstat(detail::SysPath(back_path(path)).c_str(), &st)) == 0 &&
        st.st_mtim.tv_sec == tv[1].tv_sec && st.st_mtim.tv_nsec == tv[1].tv_nsec)
      writes_time = false;
  }
  if (writes_time && named(path) && !caller().own) {
    held = detail::hold_against_changes(back_path(path));
    if (auto r = detail::clear_in_sync_mark(back_path(path), h ? &h->unmarked : nullptr); !r) return -to_errno(r.error());
  }
  // Setting a time moves the change time too, which would read as a
  // change: a file in sync stays so, its stamp following.
  const bool keeps_in_sync = !writes_time && named(path) && !caller().own && detail::file_in_sync(back_path(path));
  const int r = (h ? ::futimens(h->fd, tv) : ::utimensat(AT_FDCWD, detail::SysPath(back_path(path)).c_str(), tv,
                                                         AT_SYMLINK_NOFOLLOW)) == 0
                    ? 0
                    : neg_errno();
  if (r == 0 && keeps_in_sync) detail::keep_in_sync_after_rename(back_path(path));
  return r;
}

int op_statfs(const char*, struct statvfs* st) {
  const int r = ::statvfs(front().backing.c_str(), st) == 0 ? 0 : neg_errno();
  if (front().ending && caller().own) fuse_exit(front().fuse);
  return r;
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
  return ::lsetxattr(detail::SysPath(back_path(path)).c_str(), name, value, size, flags) == 0 ? 0 : neg_errno();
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
  const ssize_t n = ::lgetxattr(detail::SysPath(back_path(path)).c_str(), name, value, size);
  return n < 0 ? neg_errno() : static_cast<int>(n);
}

int op_listxattr(const char* path, char* list, size_t size) {
  std::string names;
  std::string raw(65536, '\0');
  const ssize_t n = ::llistxattr(detail::SysPath(back_path(path)).c_str(), raw.data(), raw.size());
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
  return ::lremovexattr(detail::SysPath(back_path(path)).c_str(), name) == 0 ? 0 : neg_errno();
}

}  // namespace keltrove::platform::cloud_files::fuse_front
