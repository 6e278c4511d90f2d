/*
 * Maps a path the drive sees onto the backing folder that stores it. add_mount and remove_mount
 * edit one process-wide list of (root key, backing folder) pairs under an exclusive lock, and
 * backing reads the list under a shared lock. backing first tries a quick textual route for valid
 * UTF-8 paths whose part below the root is plain. Any other path goes through
 * path_rules::components_below, which drops empty and "." pieces and refuses "..". A path below no
 * root is handed back unchanged.
 */
#include <optional>
#include <shared_mutex>
#include <string_view>

#include "base/text.hpp"

#include "platform/cloud_files/fuse_front.hpp"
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
  // Allocated once and never deleted, so the list stays usable from any thread, even while static
  // objects are being destroyed.
  static Mounts* m = new Mounts;
  return *m;
}

}  // namespace

void add_mount(const fs::path& root, const fs::path& backing_folder) {
  std::unique_lock<std::shared_mutex> lock(mounts().mu);
  // Keys come from root_key, so "/a/b/" and "/a/b" give the same key; adding a root twice keeps
  // both entries, and backing uses the first that matches.
  mounts().roots.emplace_back(path_rules::root_key(root), backing_folder);
}

void remove_mount(const fs::path& root) {
  const std::string key = path_rules::root_key(root);
  std::unique_lock<std::shared_mutex> lock(mounts().mu);
  // Removes every entry with this key, duplicates included.
  std::erase_if(mounts().roots, [&](const auto& m) { return m.first == key; });
}

namespace {

enum class Below { No, Plain, Other };

// Whether `text` lies below the root `key`, and whether the part below is a
// plain relative path (no empty, "." or ".." piece) that maps to the backing
// folder as it stands.
Below below(std::string_view key, std::string_view text, std::string_view& rest) {
  // Below the root "/" every absolute path is reported as Other, so such paths always take the
  // components_below route.
  if (key == "/") return text.starts_with('/') ? Below::Other : Below::No;
  // A separator must follow the key, so the key "/a" does not claim "/ab".
  if (text.size() <= key.size() || !text.starts_with(key) || text[key.size()] != '/') return Below::No;
  rest = text.substr(key.size() + 1);
  // Running to at == rest.size() lets a trailing "/" produce an empty last piece: rest "x/" gives
  // "x" and then "", so Other.
  for (std::size_t at = 0; at <= rest.size();) {
    std::size_t cut = rest.find('/', at);
    if (cut == std::string_view::npos) cut = rest.size();
    const std::string_view piece = rest.substr(at, cut - at);
    if (piece.empty() || piece == "." || piece == "..") return Below::Other;
    at = cut + 1;
  }
  return Below::Plain;
}

}  // namespace

fs::path backing(const fs::path& path) {
  std::shared_lock<std::shared_mutex> lock(mounts().mu);
  if (mounts().roots.empty()) return path;
  // Most paths the layer meets are plain UTF-8 paths below a root.
  if (base::is_valid_utf8(path.native())) {
    for (const auto& [key, folder] : mounts().roots) {
      if (path.native() == key) return folder;
      std::string_view rest;
      const Below where = below(key, path.native(), rest);
      if (where == Below::No) continue;
      // Break, not continue: an Other path, or a root with an empty backing folder, sends the
      // lookup to the general route below, which retries every root.
      if (where == Below::Other || folder.empty()) break;
      std::string out = folder.native();
      // Key "/mnt/k", folder "/store", path "/mnt/k/a/b": rest is "a/b", so the result is
      // "/store/a/b".
      if (out.back() != '/') out.push_back('/');
      out.append(rest);
      return fs::path(std::move(out));
    }
  }
  // The general route: invalid UTF-8 becomes U+FFFD, and the first root whose components_below
  // succeeds wins, its components joined one by one.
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

namespace keltrove::platform::cloud_files {

std::filesystem::path path_beside_mount(const std::filesystem::path& path) { return detail::backing(path); }

}  // namespace keltrove::platform::cloud_files
