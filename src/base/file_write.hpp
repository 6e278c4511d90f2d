#pragma once
// Files the client rewrites are replaced whole: written to a temporary file in
// the same folder, flushed to disk and renamed over the old one, so a crash
// never leaves a half-written file behind.
//
// The rewrite changes only the content:
// - a symbolic link stays a link; the file it leads to is replaced, with the
//   temporary file made in that file's own folder;
// - an existing file keeps its permission bits (never the set-id and sticky
//   bits, so a rewrite never widens what the file allows), owner and group; a
//   new file is created readable and writable by the user only;
// - a file that holds a secret (FileAccess::OwnerOnly) is written 0600
//   whatever its old mode, and is not written at all when that mode cannot
//   be set;
// - when no temporary file can be made beside it (a read-only folder holding
//   a writable file), or the owner cannot be carried over, the file is
//   rewritten in place instead. Only then can a crash leave a mix.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace keltrove::base {

enum class FileAccess {
  KeepMode,   // an existing file's permission bits stay
  OwnerOnly,  // 0600, for a file that holds a secret
};

// The error is the OS error text of the step that failed.
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                                                       FileAccess access = FileAccess::KeepMode);

}  // namespace keltrove::base
