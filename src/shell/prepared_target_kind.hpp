#pragma once
#include <sys/types.h>

#include <compare>
#include <cstdint>
#include <optional>

namespace keltrove::shell {

// What a prepared target path was prepared for.
enum class PreparedTargetKind { Download, Update };

// A file by device and inode.
struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  auto operator<=>(const FileId&) const = default;
};

// What tells a file from a later one given the inode number of a deleted
// one: its birth time (statx) and its inode generation, each where the file
// system keeps it. The birth time alone is too coarse for that.
struct FileOrigin {
  std::optional<std::int64_t> birth_seconds;
  std::optional<std::uint32_t> birth_nanoseconds;
  std::optional<std::uint32_t> generation;
  auto operator<=>(const FileOrigin&) const = default;
};

// One prepared path. The first chunk creates the file and records it here;
// every later chunk must find that same file at the path.
struct PreparedTarget {
  PreparedTargetKind kind = PreparedTargetKind::Download;
  // The client chose the name because nothing was there: the first chunk
  // must create the file, never open one that appeared since.
  bool fresh_name = false;
  std::optional<FileId> file;
  // The first chunk's file's origin, read when it was made.
  FileOrigin origin;
};

}  // namespace keltrove::shell
