#pragma once
// Folders that hold what no other user may read: the user's alone (0700).
#include <expected>
#include <filesystem>
#include <string>

namespace keltrove::base {

// Makes `folder` (and missing folders above it, with the usual mode) when it
// is not there, 0700; takes group and other bits off an existing one. A
// link, something that is not a folder, or a folder of another user is left
// as it is and refused: the error is the OS error text, or a sentence.
std::expected<void, std::string> make_private_folder(const std::filesystem::path& folder);
// The same for a folder that must already be there: a missing one is left
// missing (no error).
std::expected<void, std::string> tighten_private_folder(const std::filesystem::path& folder);

// Takes group and other bits off every regular file of the user's directly
// in `folder` (links are not followed). Returns the first failure, after
// trying them all.
std::expected<void, std::string> tighten_private_files(const std::filesystem::path& folder);

}  // namespace keltrove::base
