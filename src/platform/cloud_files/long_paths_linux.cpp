// Paths too long for one system call, reached through their folder.
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "platform/cloud_files/internal.hpp"

namespace keltrove::platform::cloud_files::detail {

static_assert(PATH_MAX == 4096);

SysPath::~SysPath() {
  if (folder_fd_ >= 0) ::close(folder_fd_);
}

// Opens the folder a piece at a time, each piece short enough for one call
// and ending at a separator. Should a piece fail (a folder on the way is
// missing), the path stays as it was, and the call it is used for fails as
// too long.
void SysPath::reach_through_folder() {
  const int saved_errno = errno;
  const std::string& text = path_->native();
  const std::size_t slash = text.rfind('/');
  if (slash == std::string::npos || slash == 0 || text.size() - slash - 1 > NAME_MAX) return;
  const std::string_view folder(text.data(), slash);
  int dir = AT_FDCWD;
  std::size_t at = 0;
  while (at < folder.size()) {
    std::size_t end = folder.size();
    if (end - at >= PATH_MAX) {
      end = folder.rfind('/', at + PATH_MAX - 1);
      if (end == std::string_view::npos || end <= at) break;
    }
    const std::string piece(folder.substr(at, end - at));
    const int next = ::openat(dir, piece.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir != AT_FDCWD) ::close(dir);
    dir = next;
    if (dir < 0) break;
    at = end + 1;  // past the separator
  }
  if (dir >= 0 && dir != AT_FDCWD && at >= folder.size()) {
    folder_fd_ = dir;
    via_folder_ = "/proc/self/fd/" + std::to_string(dir) + text.substr(slash);
  } else if (dir >= 0 && dir != AT_FDCWD) {
    ::close(dir);
  }
  errno = saved_errno;
}

}  // namespace keltrove::platform::cloud_files::detail
