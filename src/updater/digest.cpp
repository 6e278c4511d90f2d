/*
 * Opens the installer read-only and streams it through an OpenSSL SHA-256 context in
 * kDigestReadSize chunks. It then fstats the same descriptor, so the size, device and inode
 * describe the bytes that were hashed. A scope guard closes the descriptor on every return path,
 * and failures come back as the operating system's error text.
 */
#include "updater/digest.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "base/os_error.hpp"

namespace keltrove::updater {

std::expected<FileDigest, std::string> sha256_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(base::last_os_error_text());
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    // A context that cannot be created or initialised is reported as out of memory, whatever
    // OpenSSL's own reason was.
    return std::unexpected(base::os_error_text(ENOMEM));
  }
  std::vector<unsigned char> buffer(kDigestReadSize);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      // A read interrupted by a signal is retried instead of failing the digest.
      if (errno == EINTR) continue;
      return std::unexpected(base::last_os_error_text());
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);

  // The size of the file that was read, not of whatever the name points at now.
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(base::last_os_error_text());

  static constexpr char kHex[] = "0123456789abcdef";
  FileDigest out;
  out.sha256.reserve(2 * length);
  // Each byte becomes two digits, high nibble first: 0x3A gives "3a", so a 32-byte SHA-256 digest
  // yields 64 characters.
  for (unsigned int i = 0; i < length; ++i) {
    out.sha256 += kHex[digest[i] >> 4];
    out.sha256 += kHex[digest[i] & 0x0F];
  }
  out.size = static_cast<std::uint64_t>(info.st_size);
  out.device = static_cast<std::uint64_t>(info.st_dev);
  out.inode = static_cast<std::uint64_t>(info.st_ino);
  return out;
}

}  // namespace keltrove::updater
