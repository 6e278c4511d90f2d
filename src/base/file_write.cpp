#include "base/file_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "base/fd_write.hpp"
#include "base/os_error.hpp"

namespace keltrove::base {
namespace fs = std::filesystem;
namespace {

using Written = std::expected<void, std::string>;

// Follows symbolic links at the last component to the file they lead to
// (which need not exist yet). Folders on the way need no resolving: the
// rename happens inside whatever folder the path reaches.
fs::path final_target(fs::path path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::error_code ec;
    const fs::path next = fs::read_symlink(path, ec);
    if (ec) return path;
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
  return path;  // a loop; the open below reports it
}

Written fail_with(int code) { return std::unexpected(os_error_text(code)); }

Written sync_and_close(int fd) {
  if (::fsync(fd) != 0) {
    const int code = errno;
    ::close(fd);
    return fail_with(code);
  }
  if (::close(fd) != 0 && errno != EINTR) return fail_with(errno);
  return {};
}

constexpr mode_t kOwnerOnly = 0600;

// Not atomic: the last resort when the folder takes no new file.
Written rewrite_in_place(const fs::path& path, std::string_view bytes, FileAccess access) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, kOwnerOnly);
  if (fd < 0) return fail_with(errno);
  // A secret goes only into a file no one else can read.
  if (access == FileAccess::OwnerOnly && ::fchmod(fd, kOwnerOnly) != 0) {
    const int code = errno;
    ::close(fd);
    return fail_with(code);
  }
  auto written = write_whole(fd, bytes.data(), bytes.size());
  if (written && ::ftruncate(fd, static_cast<off_t>(bytes.size())) != 0) written = fail_with(errno);
  if (!written) {
    ::close(fd);
    return written;
  }
  return sync_and_close(fd);
}

}  // namespace

Written write_file_atomically(const fs::path& path, std::string_view bytes, FileAccess access) {
  const fs::path target = final_target(path);
  struct stat old;
  std::optional<struct stat> existing;
  if (::stat(target.c_str(), &old) == 0) existing = old;

  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::string temp = (folder / ('.' + target.filename().string() + ".tmp-XXXXXX")).string();
  // Created 0600 with a name of its own, so concurrent writers never share one.
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return rewrite_in_place(target, bytes, access);

  auto discard = [&](int code) {
    ::close(fd);
    ::unlink(temp.c_str());
    return fail_with(code);
  };
  if (existing) {
    if ((existing->st_uid != ::geteuid() || existing->st_gid != ::getegid()) &&
        ::fchown(fd, existing->st_uid, existing->st_gid) != 0) {
      // Replacing it would hand the file to us; keep the owner instead.
      ::close(fd);
      ::unlink(temp.c_str());
      return rewrite_in_place(target, bytes, access);
    }
  }
  // mkostemp made the file 0600 at most.
  if (access == FileAccess::OwnerOnly) {
    if (::fchmod(fd, kOwnerOnly) != 0) return discard(errno);
  } else if (existing && ::fchmod(fd, existing->st_mode & 0777) != 0) {
    return discard(errno);
  }
  if (auto written = write_whole(fd, bytes.data(), bytes.size()); !written) {
    ::close(fd);
    ::unlink(temp.c_str());
    return written;
  }
  if (auto closed = sync_and_close(fd); !closed) {
    ::unlink(temp.c_str());
    return closed;
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int code = errno;
    ::unlink(temp.c_str());
    return fail_with(code);
  }
  return {};
}

}  // namespace keltrove::base
