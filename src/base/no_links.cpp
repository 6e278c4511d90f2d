#include "base/no_links.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace keltrove::base {
namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW;

std::expected<int, int> walk_components(const std::filesystem::path& folder, bool create) {
  int at = ::open("/", kFolderFlags);
  if (at < 0) return std::unexpected(errno);
  for (const auto& part : folder.relative_path()) {
    const std::string name = part.string();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      ::close(at);
      return std::unexpected(EINVAL);
    }
    int next = ::openat(at, name.c_str(), kFolderFlags);
    if (next < 0 && errno == ENOENT && create) {
      if (::mkdirat(at, name.c_str(), 0777) != 0 && errno != EEXIST) {
        const int error = errno;
        ::close(at);
        return std::unexpected(error);
      }
      next = ::openat(at, name.c_str(), kFolderFlags);
    }
    if (next < 0) {
      int error = errno;
      // A link met with O_NOFOLLOW | O_DIRECTORY may say ENOTDIR.
      struct stat info {};
      if (error == ENOTDIR && ::fstatat(at, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode)) {
        error = ELOOP;
      }
      ::close(at);
      return std::unexpected(error);
    }
    ::close(at);
    at = next;
  }
  return at;
}

}  // namespace

std::expected<int, int> open_folder_following_no_links(const std::filesystem::path& folder, bool create,
                                                       FolderWalk walk) {
  if (!folder.is_absolute()) return std::unexpected(EINVAL);
#ifdef SYS_openat2
  if (walk == FolderWalk::Automatic) {
    const int root = ::open("/", kFolderFlags);
    if (root < 0) return std::unexpected(errno);
    std::string relative = folder.relative_path().string();
    if (relative.empty()) relative = ".";
    struct open_how how {};
    // RESOLVE_NO_SYMLINKS covers the last component too, and says ELOOP for
    // it where O_NOFOLLOW | O_DIRECTORY would say ENOTDIR.
    how.flags = static_cast<__u64>(kFolderFlags & ~O_NOFOLLOW);
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
    const long fd = ::syscall(SYS_openat2, root, relative.c_str(), &how, sizeof how);
    const int error = errno;
    ::close(root);
    if (fd >= 0) return static_cast<int>(fd);
    // Without openat2 (an old kernel, a filter that refuses it), when it asks
    // for a retry after a rename meanwhile, or with a folder still to make,
    // the component walk does the same.
    if (error != ENOSYS && error != EPERM && error != E2BIG && error != EAGAIN && !(error == ENOENT && create)) {
      return std::unexpected(error);
    }
  }
#endif
  return walk_components(folder, create);
}

}  // namespace keltrove::base
