#include "base/user_dirs.hpp"

#include <cstdlib>

namespace keltrove::base {

std::optional<std::filesystem::path> user_profile_dir() {
  if (const char* profile = std::getenv("USERPROFILE")) return std::filesystem::path(profile);
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::filesystem::path(home);
  return std::nullopt;
}

std::filesystem::path current_dir_or_dot() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::filesystem::path(".") : cwd;
}

}  // namespace keltrove::base
