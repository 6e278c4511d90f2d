/*
 * Loops a write call until every byte of the buffer is taken, turning a failure into OS error
 * text.
 */
#include "base/fd_write.hpp"

#include <unistd.h>

#include <cerrno>

#include "base/os_error.hpp"

namespace keltrove::base {

std::expected<void, std::string> write_whole(int fd, const void* data, std::size_t size, WriteCall write_call) {
  if (write_call == nullptr) write_call = &::write;
  const auto* bytes = static_cast<const char*>(data);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = write_call(fd, bytes + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error_text());
    }
    if (n == 0) return std::unexpected(std::string(kShortWriteText));
    // A partial write, say 3 of 10 bytes, moves done to 3, and the next call passes the remaining
    // 7 from that offset.
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace keltrove::base
