#include "base/private_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/os_error.hpp"

namespace keltrove::base {
namespace fs = std::filesystem;
namespace {

using Done = std::expected<void, std::string>;

// Opens the folder itself, never a link's target, and checks it is the
// user's: what is changed is then the folder that was checked.
Done tighten_opened_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR) return std::unexpected("Not a folder of its own: " + folder.string());
    return std::unexpected(last_os_error_text());
  }
  struct stat st {};
  Done done;
  if (::fstat(fd, &st) != 0) {
    done = std::unexpected(last_os_error_text());
  } else if (st.st_uid != ::geteuid()) {
    done = std::unexpected("The folder belongs to another user: " + folder.string());
  } else if ((st.st_mode & 077) != 0 && ::fchmod(fd, st.st_mode & 0700) != 0) {
    done = std::unexpected(last_os_error_text());
  }
  ::close(fd);
  return done;
}

}  // namespace

Done make_private_folder(const fs::path& folder) {
  std::error_code ec;
  if (folder.has_parent_path()) fs::create_directories(folder.parent_path(), ec);
  // Made 0700 at once, so it is never open to others for a moment.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    // A folder above that could not be made (a read-only home) is the cause,
    // not the missing parent the mkdir then finds.
    if (ec) return std::unexpected(os_error_text(ec));
    return std::unexpected(last_os_error_text());
  }
  return tighten_opened_folder(folder);
}

Done tighten_private_folder(const fs::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 && errno == ENOENT) return {};
  return tighten_opened_folder(folder);
}

Done tighten_private_files(const fs::path& folder) {
  const int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir_fd < 0) return errno == ENOENT ? Done() : Done(std::unexpected(last_os_error_text()));
  DIR* dir = ::fdopendir(dir_fd);
  if (dir == nullptr) {
    const int code = errno;
    ::close(dir_fd);
    return std::unexpected(os_error_text(code));
  }
  Done first;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    // O_NONBLOCK: a fifo planted here opens without waiting for a writer.
    const int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) continue;  // a link, or gone meanwhile
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0 &&
        ::fchmod(fd, st.st_mode & 0700) != 0 && first) {
      first = std::unexpected(last_os_error_text());
    }
    ::close(fd);
  }
  ::closedir(dir);
  return first;
}

}  // namespace keltrove::base
