/*
 * Reads the user's folders from environment variables and from the desktop's user-dirs.dirs file.
 * xdg_user_dir finds that file through xdg_config_home, which goes through xdg_base_dir, and each
 * answers none rather than an empty folder.
 */
#include "base/user_dirs.hpp"

#include <cstdlib>
#include <fstream>

namespace keltrove::base {
namespace {

// Null for an unset or empty variable, so callers treat both alike.
const char* non_empty_env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

}  // namespace

std::optional<std::filesystem::path> user_profile_dir() {
  if (const char* profile = non_empty_env("USERPROFILE")) return std::filesystem::path(profile);
  if (const char* home = non_empty_env("HOME")) return std::filesystem::path(home);
  return std::nullopt;
}

std::filesystem::path current_dir_or_dot() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::filesystem::path(".") : cwd;
}

std::optional<std::string> xdg_base_dir(const char* env, std::string_view under_home) {
  // An empty or relative value fails the '/' test and falls through to HOME.
  if (const char* value = std::getenv(env); value != nullptr && value[0] == '/') return std::string(value);
  if (const char* home = non_empty_env("HOME")) return std::string(home) + "/" + std::string(under_home);
  return std::nullopt;
}

std::optional<std::string> xdg_user_dir(std::string_view key) {
  auto config = xdg_config_home();
  if (!config) return std::nullopt;
  // A missing file leaves the stream failed, so the loop never runs and the result is none.
  std::ifstream in(*config + "/user-dirs.dirs");
  std::string line;
  const std::string prefix = std::string(key) + "=\"";
  while (std::getline(in, line)) {
    // XDG_DOWNLOAD_DIR="" passes this test with an empty value, which the check below refuses.
    if (!line.starts_with(prefix) || line.size() < prefix.size() + 1 || line.back() != '"') continue;
    std::string value = line.substr(prefix.size(), line.size() - prefix.size() - 1);
    if (value == "$HOME" || value.starts_with("$HOME/")) {
      const char* home = non_empty_env("HOME");
      if (home == nullptr) return std::nullopt;
      // Keeps what follows the five characters of "$HOME": "$HOME/Downloads" with HOME=/home/u
      // gives "/home/u/Downloads".
      value = home + value.substr(5);
    }
    if (value.empty() || value.front() != '/') return std::nullopt;
    // The first matching line decides, so a later line for the same key is ignored.
    return value;
  }
  return std::nullopt;
}

}  // namespace keltrove::base
