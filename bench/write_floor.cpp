// The floor for writes through a FUSE mount (bench/cloud_drive_writes.mjs):
// a minimal pass-through file system over a backing folder, on the same
// libfuse, kernel and loop settings as the cloud-drive folder's mount and
// with nothing of its own per write (a pwrite into the backing file). It
// never answers an extended attribute (ENOSYS), so the kernel stops asking
// for security.capability before each write, as it does on the client's
// mount. With --direct-io a file opened for writing only is opened as the
// client opens it, with direct_io (the kernel passes the writer's memory to
// the write instead of copying it into its pages of the file first); with
// --splice a write's data goes from the device into the backing file
// through a pipe (FUSE_CAP_SPLICE_READ and write_buf), never through this
// process's memory.
//
//   write_floor BACKING MOUNTPOINT [--direct-io] [--splice]
// Prints "ready" once mounted and serves until the mount goes
// (fusermount3 -u MOUNTPOINT).
#define FUSE_USE_VERSION 314
#include <fcntl.h>
#include <fuse3/fuse.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::string g_backing;
bool g_splice = false;
bool g_direct_io = false;

std::string back(const char* path) { return g_backing + path; }
int neg_errno() { return -errno; }

void* floor_init(struct fuse_conn_info* conn, struct fuse_config* cfg) {
  cfg->attr_timeout = 1.0;
  cfg->entry_timeout = 1.0;
  cfg->negative_timeout = 0;
  cfg->use_ino = 1;
  if (g_splice)
    conn->want |= conn->capable & (FUSE_CAP_SPLICE_READ | FUSE_CAP_SPLICE_MOVE);
  else
    conn->want &= ~(FUSE_CAP_SPLICE_READ | FUSE_CAP_SPLICE_MOVE);
  return nullptr;
}

int floor_getattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
  const int r = fi ? ::fstat(static_cast<int>(fi->fh), st) : ::lstat(back(path).c_str(), st);
  return r == 0 ? 0 : neg_errno();
}

int opened(int fd, struct fuse_file_info* fi) {
  if (fd < 0) return neg_errno();
  fi->fh = static_cast<std::uint64_t>(fd);
  if (g_direct_io && (fi->flags & O_ACCMODE) == O_WRONLY) fi->direct_io = 1;
  return 0;
}

int floor_open(const char* path, struct fuse_file_info* fi) {
  return opened(::open(back(path).c_str(), fi->flags | O_CLOEXEC), fi);
}

int floor_create(const char* path, mode_t mode, struct fuse_file_info* fi) {
  return opened(::open(back(path).c_str(), fi->flags | O_CREAT | O_CLOEXEC, mode), fi);
}

int floor_write(const char*, const char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
  const ssize_t n = ::pwrite(static_cast<int>(fi->fh), buf, size, offset);
  return n < 0 ? neg_errno() : static_cast<int>(n);
}

int floor_write_buf(const char*, struct fuse_bufvec* data, off_t offset, struct fuse_file_info* fi) {
  struct fuse_bufvec into = FUSE_BUFVEC_INIT(fuse_buf_size(data));
  into.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
  into.buf[0].fd = static_cast<int>(fi->fh);
  into.buf[0].pos = offset;
  return static_cast<int>(fuse_buf_copy(&into, data, FUSE_BUF_SPLICE_NONBLOCK));
}

int floor_truncate(const char* path, off_t size, struct fuse_file_info* fi) {
  const int r = fi ? ::ftruncate(static_cast<int>(fi->fh), size) : ::truncate(back(path).c_str(), size);
  return r == 0 ? 0 : neg_errno();
}

int floor_flush(const char*, struct fuse_file_info*) { return 0; }

int floor_fsync(const char*, int datasync, struct fuse_file_info* fi) {
  const int fd = static_cast<int>(fi->fh);
  return (datasync ? ::fdatasync(fd) : ::fsync(fd)) == 0 ? 0 : neg_errno();
}

int floor_release(const char*, struct fuse_file_info* fi) {
  ::close(static_cast<int>(fi->fh));
  return 0;
}

int floor_unlink(const char* path) { return ::unlink(back(path).c_str()) == 0 ? 0 : neg_errno(); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: write_floor BACKING MOUNTPOINT [--direct-io] [--splice]\n");
    return 2;
  }
  g_backing = argv[1];
  for (int i = 3; i < argc; ++i) {
    g_splice = g_splice || std::strcmp(argv[i], "--splice") == 0;
    g_direct_io = g_direct_io || std::strcmp(argv[i], "--direct-io") == 0;
  }
  struct fuse_operations ops{};
  ops.init = floor_init;
  ops.getattr = floor_getattr;
  ops.open = floor_open;
  ops.create = floor_create;
  ops.write = floor_write;
  if (g_splice) ops.write_buf = floor_write_buf;
  ops.truncate = floor_truncate;
  ops.flush = floor_flush;
  ops.fsync = floor_fsync;
  ops.release = floor_release;
  ops.unlink = floor_unlink;
  char arg0[] = "write_floor";
  char arg1[] = "-o";
  char arg2[] = "fsname=write_floor,default_permissions";
  char* av[] = {arg0, arg1, arg2, nullptr};
  struct fuse_args args = FUSE_ARGS_INIT(3, av);
  struct fuse* fuse = fuse_new(&args, &ops, sizeof ops, nullptr);
  if (!fuse || fuse_mount(fuse, argv[2]) != 0) {
    std::fprintf(stderr, "write_floor: could not mount %s\n", argv[2]);
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  // The client's loop settings (fuse_mount_linux.cpp).
  struct fuse_loop_config* cfg = fuse_loop_cfg_create();
  fuse_loop_cfg_set_max_threads(cfg, 64);
  fuse_loop_cfg_set_idle_threads(cfg, 4);
  const int r = fuse_loop_mt(fuse, cfg);
  fuse_loop_cfg_destroy(cfg);
  fuse_unmount(fuse);
  fuse_destroy(fuse);
  return r == 0 ? 0 : 1;
}
