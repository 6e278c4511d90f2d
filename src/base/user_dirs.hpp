#pragma once
// The user's profile folder: USERPROFILE when it is set, else HOME.
#include <filesystem>
#include <optional>

namespace keltrove::base {

// USERPROFILE when set (even empty), else a non-empty HOME; none without either.
std::optional<std::filesystem::path> user_profile_dir();
// The process's current folder, or "." when it cannot be read.
std::filesystem::path current_dir_or_dot();

}  // namespace keltrove::base
