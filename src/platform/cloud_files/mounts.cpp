#include <shared_mutex>

#include "platform/cloud_files/internal.hpp"
#include "platform/cloud_files/path_rules.hpp"

namespace keltrove::platform::cloud_files::detail {

namespace fs = std::filesystem;

namespace {

struct Mounts {
  std::shared_mutex mu;
  std::vector<std::pair<std::string, fs::path>> roots;  // root key, backing folder
};

Mounts& mounts() {
  static Mounts* m = new Mounts;
  return *m;
}

}  // namespace

void add_mount(const fs::path& root, const fs::path& backing_folder) {
  std::unique_lock<std::shared_mutex> lock(mounts().mu);
  mounts().roots.emplace_back(path_rules::root_key(root), backing_folder);
}

void remove_mount(const fs::path& root) {
  const std::string key = path_rules::root_key(root);
  std::unique_lock<std::shared_mutex> lock(mounts().mu);
  std::erase_if(mounts().roots, [&](const auto& m) { return m.first == key; });
}

fs::path backing(const fs::path& path) {
  std::shared_lock<std::shared_mutex> lock(mounts().mu);
  if (mounts().roots.empty()) return path;
  const std::string text = path_rules::path_text(path);
  for (const auto& [key, folder] : mounts().roots) {
    auto parts = path_rules::components_below(key, text);
    if (!parts) continue;
    fs::path out = folder;
    for (const std::string& part : *parts) out /= part;
    return out;
  }
  return path;
}

}  // namespace keltrove::platform::cloud_files::detail
