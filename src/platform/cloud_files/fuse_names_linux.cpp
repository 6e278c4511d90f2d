// Names through the FUSE front: folders, special files and links made,
// items removed and renamed.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "platform/cloud_files/fuse_front_internal.hpp"

namespace keltrove::platform::cloud_files::fuse_front {

int op_readlink(const char* path, char* buf, size_t size) {
  const ssize_t n = ::readlink(detail::SysPath(back_path(path)).c_str(), buf, size - 1);
  if (n < 0) return neg_errno();
  buf[n] = '\0';
  return 0;
}

// The names of hidden files are libfuse's own: an item made under one would
// live outside the folder tree and go at the next mount.
int op_mkdir(const char* path, mode_t mode) {
  if (is_hidden(path)) return -EPERM;
  if (const int e = populate_parent(path)) return e;
  return ::mkdir(detail::SysPath(back_path(path)).c_str(), mode) == 0 ? 0 : neg_errno();
}

int op_remove(const char* path) {
  // The last close of a file that lost its name: it is already gone for the
  // server and for every program.
  if (is_hidden(path)) return ::unlink(detail::SysPath(back_path(path)).c_str()) == 0 ? 0 : neg_errno();
  auto r = driver::remove(user_path(path), caller().requester);
  return r ? 0 : -to_errno(r.error());
}

// Special files cannot be kept on the server; a plain file made this way is
// an ordinary new file.
int op_mknod(const char* path, mode_t mode, dev_t) {
  if (!S_ISREG(mode) || is_hidden(path)) return -EPERM;
  return ::mknod(detail::SysPath(back_path(path)).c_str(), mode, 0) == 0 ? 0 : neg_errno();
}

namespace {

// An open file that loses its name keeps its inode under `hidden`. For an
// unlink the file goes as any removal does (the server first); for a rename
// over it, the rename that follows replaces its name.
int hide_open_file(const char* from, const char* hidden) {
  const fs::path kept = back_path(hidden);
  if (::link(detail::SysPath(back_path(from)).c_str(), kept.c_str()) != 0) return neg_errno();
  if (t_request == kRequestUnlink) {
    auto r = driver::remove(user_path(from), caller().requester);
    if (!r) {
      ::unlink(kept.c_str());
      return -to_errno(r.error());
    }
  }
  return 0;
}

}  // namespace

int op_symlink(const char* target, const char* link) {
  if (is_hidden(link)) return -EPERM;
  if (const int e = populate_parent(link)) return e;
  return ::symlink(target, detail::SysPath(back_path(link)).c_str()) == 0 ? 0 : neg_errno();
}

int op_rename(const char* from, const char* to, unsigned int flags) {
  // Two items trading places would need two moves on the server at once.
  if (flags & RENAME_EXCHANGE) return -EOPNOTSUPP;
  if (flags == 0 && is_hidden(to) && !is_hidden(from)) return hide_open_file(from, to);
  auto r = driver::rename(user_path(from), user_path(to), caller().requester, (flags & RENAME_NOREPLACE) == 0);
  return r ? 0 : -to_errno(r.error());
}

int op_link(const char*, const char*) { return -EPERM; }

}  // namespace keltrove::platform::cloud_files::fuse_front
