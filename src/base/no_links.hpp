#pragma once
// Opening a folder by its absolute path without following a symbolic link
// anywhere on the way, so that a folder swapped for a link between a check
// of the path and the write leads nowhere the check did not see.
#include <expected>
#include <filesystem>

namespace keltrove::base {

enum class FolderWalk {
  // openat2 with RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH from "/", where the
  // kernel has it; else as PerComponent.
  Automatic,
  // One openat(O_NOFOLLOW | O_DIRECTORY) step per component.
  PerComponent,
};

// The absolute `folder` opened as a folder, for use with the *at calls
// (O_RDONLY | O_DIRECTORY | O_CLOEXEC). With `create`, missing folders are
// made on the way (0777 less the umask), each below the descriptor of the
// one before. A link on the way fails with ELOOP. Returns the descriptor,
// which the caller closes, or the errno.
std::expected<int, int> open_folder_following_no_links(const std::filesystem::path& folder, bool create,
                                                       FolderWalk walk = FolderWalk::Automatic);

}  // namespace keltrove::base
