/*
 * Keeps the folders the user picked and decides whether a path falls under one; the record is a
 * JSON object whose "folders" array holds absolute paths. remember resolves a folder, drops any
 * that grant_refusal names, loads the record once through ensure_loaded and appends. save_latest
 * then writes snapshots until the saved version matches the current one, and the saving flag keeps
 * this to one writer. covers applies the grant rules again at query time. All shared state sits in
 * data_, whose lock is held only briefly and never across a file read or write.
 */
#include "shell/picked_folders.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include "base/file_write.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/user_dirs.hpp"
#include "lib/preferences.hpp"

namespace keltrove::shell {
namespace {

namespace fs = std::filesystem;

constexpr char kPickedFoldersKey[] = "folders";

// A missing file gives an empty list silently. Unparsable text or a non-object is logged and also
// gives an empty list. Entries that are not strings or not absolute are skipped; the rest are
// normalised lexically, not resolved.
std::vector<fs::path> read_picked_record(const fs::path& file) {
  std::vector<fs::path> out;
  std::ifstream in(file, std::ios::binary);
  if (!in) return out;
  std::ostringstream text;
  text << in.rdbuf();
  auto parsed = base::parse_json_strict(text.str());
  if (!parsed || !parsed->value.is_object()) {
    base::log::warning("downloads: the record of picked folders cannot be read; it is started afresh");
    return out;
  }
  const auto list = parsed->value.find(kPickedFoldersKey);
  if (list == parsed->value.end() || !list->is_array()) return out;
  for (const auto& item : *list) {
    if (!item.is_string()) continue;
    const fs::path folder(item.get<std::string>());
    if (folder.is_absolute()) out.push_back(folder.lexically_normal());
  }
  return out;
}

std::expected<void, std::string> write_picked_record(const fs::path& file, const std::vector<fs::path>& folders) {
  base::Json list = base::Json::array();
  for (const auto& folder : folders) list.push_back(folder.string());
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (auto written = base::write_file_atomically(file, base::to_pretty(base::Json{{kPickedFoldersKey, list}}));
      !written) {
    return written;
  }
  // The record says where the client writes without asking: nobody else's.
  struct stat info {};
  // lstat with S_ISREG keeps chmod, which follows links, off anything but a plain file. Comparing
  // all of 07777 also clears set-id and sticky bits.
  if (::lstat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 07777) != 0600) {
    if (::chmod(file.c_str(), 0600) != 0) return std::unexpected(std::string("the record's mode cannot be set"));
  }
  return {};
}

}  // namespace

// weakly_canonical resolves the part that exists and appends the rest lexically. Example: "/a/b/"
// drops its empty filename to give "/a/b", while "/" has no relative path and stays.
std::optional<fs::path> resolve_real_path(const fs::path& path) {
  if (path.empty()) return std::nullopt;
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  if (ec) return std::nullopt;
  fs::path resolved = fs::weakly_canonical(absolute, ec);
  if (ec || resolved.empty()) return std::nullopt;
  resolved = resolved.lexically_normal();
  // No trailing separator: "/a/b/" and "/a/b" are one folder.
  if (!resolved.has_filename() && resolved.has_relative_path()) resolved = resolved.parent_path();
  return resolved;
}

// Compares whole components, not text: "/a/bc" is not below "/a/b", and "/a" is not below "/a/b"
// because the path runs out first.
bool is_at_or_below(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

namespace {

// Every name the user's home goes by: the profile folder, $HOME and the
// account's home in the password database, each resolved.
std::vector<fs::path> home_folders() {
  std::vector<fs::path> out;
  auto add = [&out](const fs::path& folder) {
    if (folder.empty() || !folder.is_absolute()) return;
    if (auto real = resolve_real_path(folder); real && std::find(out.begin(), out.end(), *real) == out.end()) {
      out.push_back(std::move(*real));
    }
  };
  if (auto profile = base::user_profile_dir()) add(*profile);
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') add(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    add(found->pw_dir);
  }
  return out;
}

}  // namespace

// Skips as many leading components of `path` as `folder` has, without matching them, then checks
// the rest. Single "." is not hidden but ".." is. Example: "/srv/x/.git/y" under "/srv/x" finds
// ".git".
bool hidden_name_below(const fs::path& path, const fs::path& folder) {
  auto part = path.begin();
  for (auto f = folder.begin(); f != folder.end() && part != path.end(); ++f) ++part;
  for (; part != path.end(); ++part) {
    const std::string name = part->string();
    if (name.size() > 1 && name.front() == '.') return true;
  }
  return false;
}

std::optional<GrantRefusal> grant_refusal(const fs::path& resolved) {
  // The hidden folders that hold the user's keys and settings are those in
  // home, so in home every name below it counts. Elsewhere only the folder's
  // own name does (and, for a pick, the names below the pick): a home or a
  // disk mounted below a hidden folder of the system's must not refuse every
  // folder in it.
  fs::path hidden_from = resolved.parent_path();
  // The deepest containing home wins. With home /home/u: /home/u/.ssh/k is Hidden, /mnt/.h/data
  // checks only "data" and passes, and /home is HomeOrAbove.
  std::size_t deepest = 0;
  for (const auto& home : home_folders()) {
    if (is_at_or_below(home, resolved)) return GrantRefusal::HomeOrAbove;
    const auto depth = static_cast<std::size_t>(std::distance(home.begin(), home.end()));
    if (is_at_or_below(resolved, home) && depth > deepest) {
      hidden_from = home;
      deepest = depth;
    }
  }
  if (hidden_name_below(resolved, hidden_from)) return GrantRefusal::Hidden;
  // Only absolute values count. Each is resolved first, so the comparison is between real paths.
  for (const char* variable : {"XDG_CONFIG_HOME", "XDG_DATA_HOME"}) {
    const char* value = std::getenv(variable);
    if (value == nullptr || value[0] != '/') continue;
    if (auto real = resolve_real_path(value); real && is_at_or_below(resolved, *real)) {
      return GrantRefusal::UserSettings;
    }
  }
  return std::nullopt;
}

// Fills in the default path under the data folder on first use, while holding the lock.
std::optional<fs::path> PickedFolders::record_file() {
  auto access = data_.lock();
  if (!access) return std::nullopt;
  if (!(*access)->file) (*access)->file = lib::app_data_dir() / kPickedFoldersFileName;
  return (*access)->file;
}

// loaded is checked again after the unlocked read because another caller may have loaded first.
// Earlier picks follow the stored ones unless already there: record [/a, /b] plus a pick /c gives
// [/a, /b, /c].
void PickedFolders::ensure_loaded() {
  {
    auto access = data_.lock();
    if (!access || (*access)->loaded) return;
  }
  const auto file = record_file();
  if (!file) return;
  // Read with the lock released; a pick made meanwhile stays after the
  // record's folders.
  std::vector<fs::path> stored = read_picked_record(*file);
  auto access = data_.lock();
  if (!access || (*access)->loaded) return;
  auto& folders = (*access)->folders;
  for (auto& folder : folders) {
    if (std::find(stored.begin(), stored.end(), folder) == stored.end()) stored.push_back(std::move(folder));
  }
  folders = std::move(stored);
  (*access)->loaded = true;
}

void PickedFolders::remember(const fs::path& folder) {
  const auto resolved = resolve_real_path(folder);
  if (!resolved) return;
  if (grant_refusal(*resolved)) {
    base::log::info("downloads: a picked folder that grants nothing is not recorded: " + resolved->string());
    return;
  }
  // Loaded before the duplicate check, so a folder already in the record is not added twice.
  ensure_loaded();
  {
    auto access = data_.lock();
    if (!access) return;
    auto& folders = (*access)->folders;
    if (std::find(folders.begin(), folders.end(), *resolved) != folders.end()) return;
    folders.push_back(*resolved);
    ++(*access)->version;
    // One writer at a time, without holding the lock across the write: a
    // writer already under way saves this pick too before it stops.
    if ((*access)->saving) return;
    (*access)->saving = true;
  }
  save_latest();
}

void PickedFolders::save_latest() {
  const auto file = record_file();
  // Writes snapshots until saved catches up with version. Example: while version 2 is being
  // written, a pick raises version to 3; saved becomes 2, the next pass writes 3 and stops. A
  // failed write clears saving and leaves version ahead, so the next remember writes the whole
  // list again.
  for (;;) {
    std::vector<fs::path> snapshot;
    std::uint64_t version = 0;
    {
      auto access = data_.lock();
      if (!access) return;
      if ((*access)->saved == (*access)->version || !file) {
        (*access)->saving = false;
        return;
      }
      snapshot = (*access)->folders;
      version = (*access)->version;
    }
    auto written = write_picked_record(*file, snapshot);
    auto access = data_.lock();
    if (!access) return;
    if (!written) {
      (*access)->saving = false;
      base::log::warning("downloads: the picked folder holds for this run only; its record cannot be saved: " +
                         written.error());
      return;
    }
    (*access)->saved = version;
  }
}

// `path` is taken as already resolved. Both ends and the names between them are checked here, so a
// stored folder that fails the rules grants nothing.
bool PickedFolders::covers(const fs::path& path) {
  if (!folder_grant(path)) return false;
  const std::vector<fs::path> picked = folders();
  return std::any_of(picked.begin(), picked.end(), [&path](const fs::path& folder) {
    return is_at_or_below(path, folder) && folder_grant(folder) && !hidden_name_below(path, folder);
  });
}

std::vector<fs::path> PickedFolders::folders() {
  ensure_loaded();
  auto access = data_.lock();
  if (!access) return {};
  return (*access)->folders;
}

}  // namespace keltrove::shell
