#include "base/file_write.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/os_error.hpp"

namespace keltrove::base {
namespace fs = std::filesystem;

std::expected<void, std::string> write_file_atomically(const fs::path& path, std::string_view bytes) {
  const fs::path temp = path.parent_path() / ("." + path.filename().string() + ".tmp-" + std::to_string(::getpid()));
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(last_os_error_text());
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const std::string text = last_os_error_text();
      ::close(fd);
      ::unlink(temp.c_str());
      return std::unexpected(text);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const std::string text = last_os_error_text();
    ::unlink(temp.c_str());
    return std::unexpected(text);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const std::string text = last_os_error_text();
    ::unlink(temp.c_str());
    return std::unexpected(text);
  }
  return {};
}

}  // namespace keltrove::base
