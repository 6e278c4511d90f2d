#pragma once
// The user's folders: the profile folder, the XDG base folders and the
// folders the desktop's user-dirs.dirs names. An empty variable counts as
// unset everywhere, as the XDG rules say.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace keltrove::base {

// A non-empty USERPROFILE when set, else a non-empty HOME; none without either.
std::optional<std::filesystem::path> user_profile_dir();
// The process's current folder, or "." when it cannot be read.
std::filesystem::path current_dir_or_dot();

// An XDG base folder: the variable `env` when it names an absolute folder
// (relative values are invalid by the rules and ignored), else `under_home`
// below a non-empty HOME; none without either.
std::optional<std::string> xdg_base_dir(const char* env, std::string_view under_home);
inline std::optional<std::string> xdg_config_home() { return xdg_base_dir("XDG_CONFIG_HOME", ".config"); }
inline std::optional<std::string> xdg_data_home() { return xdg_base_dir("XDG_DATA_HOME", ".local/share"); }
inline std::optional<std::string> xdg_cache_home() { return xdg_base_dir("XDG_CACHE_HOME", ".cache"); }

// The folder user-dirs.dirs (in the XDG configuration folder) sets for `key`
// (XDG_DOWNLOAD_DIR="$HOME/Downloads"), with "$HOME" expanded, as written
// otherwise. None where the file or the key is missing, or the value is empty
// or not absolute.
std::optional<std::string> xdg_user_dir(std::string_view key);

}  // namespace keltrove::base
