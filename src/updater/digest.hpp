#pragma once
// SHA-256 of an installer file, streamed in fixed reads.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace keltrove::updater {

inline constexpr std::size_t kDigestReadSize = 262144;

struct FileDigest {
  std::string sha256;  // 64 lower-case hex digits
  std::uint64_t size = 0;
  // The file that was read, by device and inode.
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

// Reads the file once in kDigestReadSize reads with one buffer, then takes
// its size. The error is the operating system's text.
std::expected<FileDigest, std::string> sha256_file(const std::filesystem::path& path);

}  // namespace keltrove::updater
