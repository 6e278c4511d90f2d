// The FUSE front's table of operations, what it asks of the kernel at INIT,
// and the helpers every operation uses: the paths, the caller, the errors.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>

#include "platform/cloud_files/fuse_front_internal.hpp"

namespace keltrove::platform::cloud_files::fuse_front {

namespace {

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

}  // namespace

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

}  // namespace keltrove::platform::cloud_files::fuse_front
