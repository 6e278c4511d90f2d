#pragma once
#include <sys/types.h>

#include <compare>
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

// One prepared path. The first chunk creates the file and records it here;
// every later chunk must find that same file at the path.
struct PreparedTarget {
  PreparedTargetKind kind = PreparedTargetKind::Download;
  // The client chose the name because nothing was there: the first chunk
  // must create the file, never open one that appeared since.
  bool fresh_name = false;
  std::optional<FileId> file;
};

}  // namespace keltrove::shell
