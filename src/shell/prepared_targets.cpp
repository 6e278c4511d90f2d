#include "shell/prepared_targets.hpp"

#include <cstdlib>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

#include "base/os_error.hpp"
#include "base/text.hpp"
#include "base/user_dirs.hpp"

namespace keltrove::shell {
namespace {

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

bool is_prepared_target(PreparedTargets& targets, std::string_view path) {
  const auto key = resolve_prepared_path(path);
  if (!key) return false;
  auto access = targets.lock();
  if (!access) return false;
  return (*access)->contains(*key);
}

bool is_reserved(unsigned char c) {
  switch (c) {
    case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|':
      return true;
    default:
      return c < 0x20 || c == 0x7F;
  }
}

// Bidirectional controls (U+061C, U+200E, U+200F, U+202A-U+202E,
// U+2066-U+2069) in UTF-8: dropped, since they make the dialog and the file
// manager show a name, or its extension, other than the one written.
constexpr std::string_view kBidiControls[] = {
    "\xD8\x9C",         "\xE2\x80\x8E", "\xE2\x80\x8F", "\xE2\x80\xAA", "\xE2\x80\xAB", "\xE2\x80\xAC",
    "\xE2\x80\xAD",    "\xE2\x80\xAE", "\xE2\x81\xA6", "\xE2\x81\xA7", "\xE2\x81\xA8", "\xE2\x81\xA9",
};
// Characters that look like "/" or "\" (division and fraction slash, big and
// fullwidth solidus, set minus, reverse solidus operator, the box-drawing
// diagonals, small and fullwidth reverse solidus): replaced as those are, so
// that no name passes for a path.
constexpr std::string_view kSlashLookAlikes[] = {
    "\xE2\x88\x95", "\xE2\x81\x84", "\xE2\xA7\xB8", "\xEF\xBC\x8F", "\xE2\x95\xB1", "\xE2\xBC\x83",
    "\xE2\x88\x96", "\xE2\xA7\xB5", "\xE2\xA7\xB9", "\xE2\x95\xB2", "\xEF\xB9\xA8", "\xEF\xBC\xBC",
};

std::optional<std::size_t> starts_with_any(std::string_view text, std::span<const std::string_view> list) {
  for (const auto item : list) {
    if (text.starts_with(item)) return item.size();
  }
  return std::nullopt;
}

// At most `size` bytes of `text`, cut at a UTF-8 character boundary.
std::string_view cut_utf8(std::string_view text, std::size_t size) {
  if (text.size() <= size) return text;
  std::size_t end = size;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string trim_spaces_and_dots(std::string_view text) {
  const auto first = text.find_first_not_of(" .");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" .");
  return std::string(text.substr(first, last - first + 1));
}

}  // namespace

std::string fit_file_name(std::string_view stem, std::string_view suffix, std::optional<std::string_view> extension) {
  std::string tail(suffix);
  if (extension) {
    tail += '.';
    tail += *extension;
  }
  // An extension too long to keep with a stem of its own is cut with the rest.
  if (tail.size() >= kMaxFileNameBytes) return std::string(cut_utf8(std::string(stem) + tail, kMaxFileNameBytes));
  return std::string(cut_utf8(stem, kMaxFileNameBytes - tail.size())) + tail;
}

std::expected<std::string, std::string> validate_prepared_path(std::string_view text) {
  const bool rooted = text.starts_with('/');
  std::string out;
  for (const std::string_view part : base::split_non_empty(text, '/')) {
    if (part == ".") continue;
    if (part == "..") return fail(kParentTraversal);
    if (!out.empty() || rooted) out += '/';
    out += part;
  }
  if (!rooted) return fail(kNotAbsolute);
  if (out.empty()) out = '/';
  return out;
}

std::expected<std::string, std::string> resolve_prepared_path(std::string_view text) {
  auto valid = validate_prepared_path(text);
  if (!valid) return valid;
  // The folder by its real name, so that no second spelling of it (a linked
  // folder, /proc/self/root) is a key of its own. The file's own name is kept:
  // it is what gets written.
  const std::filesystem::path path(*valid);
  const std::filesystem::path folder = path.has_filename() ? path.parent_path() : path;
  std::error_code ec;
  std::filesystem::path resolved = std::filesystem::weakly_canonical(folder, ec);
  if (ec || resolved.empty()) return valid;
  if (path.has_filename()) resolved /= path.filename();
  return validate_prepared_path(resolved.string());
}

std::expected<std::string, std::string> register_prepared_target(PreparedTargets& targets, std::string_view path,
                                                                 PreparedTargetKind kind) {
  return register_prepared_target(targets, path, PreparedTarget{kind, false, std::nullopt});
}

std::expected<std::string, std::string> register_prepared_target(PreparedTargets& targets, std::string_view path,
                                                                 const PreparedTarget& entry) {
  auto key = resolve_prepared_path(path);
  if (!key) return key;
  auto access = targets.lock();
  if (!access) return fail(kPreparedTargetLockFailed);
  (**access)[*key] = entry;
  return key;
}

std::expected<CheckedTarget, std::string> check_prepared_entry(PreparedTargets& targets, std::string_view path,
                                                               std::span<const PreparedTargetKind> allowed) {
  auto key = resolve_prepared_path(base::trim_view(path));
  if (!key) return std::unexpected(key.error());
  auto access = targets.lock();
  if (!access) return fail(kPreparedTargetLockFailed);
  const auto found = (*access)->find(*key);
  if (found == (*access)->end()) return fail(kNotPrepared);
  if (std::find(allowed.begin(), allowed.end(), found->second.kind) == allowed.end()) return fail(kKindNotAllowed);
  return CheckedTarget{std::move(*key), found->second};
}

std::expected<std::string, std::string> check_prepared_target(PreparedTargets& targets, std::string_view path,
                                                              std::span<const PreparedTargetKind> allowed) {
  auto checked = check_prepared_entry(targets, path, allowed);
  if (!checked) return std::unexpected(checked.error());
  return std::move(checked->path);
}

std::optional<PreparedTarget> find_prepared_target(PreparedTargets& targets, std::string_view path) {
  const auto key = resolve_prepared_path(base::trim_view(path));
  if (!key) return std::nullopt;
  auto access = targets.lock();
  if (!access) return std::nullopt;
  const auto found = (*access)->find(*key);
  if (found == (*access)->end()) return std::nullopt;
  return found->second;
}

void record_prepared_file(PreparedTargets& targets, const std::string& key, FileId file,
                          FileOrigin origin) {
  auto access = targets.lock();
  if (!access) return;
  if (auto found = (*access)->find(key); found != (*access)->end()) {
    found->second.file = file;
    found->second.origin = origin;
  }
}

void forget_prepared_target(PreparedTargets& targets, std::string_view path) {
  const auto key = resolve_prepared_path(path);
  if (!key) return;
  auto access = targets.lock();
  if (!access) return;
  (*access)->erase(*key);
}

std::string sanitize_file_name(std::string_view name) {
  const std::string trimmed = base::trim(name);
  std::string out;
  out.reserve(trimmed.size());
  const std::string_view text(trimmed);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      if (const auto size = starts_with_any(text.substr(i), kBidiControls)) {
        i += *size - 1;
        continue;
      }
      if (const auto size = starts_with_any(text.substr(i), kSlashLookAlikes)) {
        out += '_';
        i += *size - 1;
        continue;
      }
    }
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        out += '_';
        ++i;
        continue;
      }
    }
    out += is_reserved(c) ? '_' : static_cast<char>(c);
  }
  out = trim_spaces_and_dots(out);
  // A name the file system cannot hold fails only at the write: shortened
  // here, keeping its extension.
  if (out.size() > kMaxFileNameBytes) {
    const auto dot = out.rfind('.');
    if (dot != std::string::npos && dot > 0) {
      out = fit_file_name(std::string_view(out).substr(0, dot), "", std::string_view(out).substr(dot + 1));
    } else {
      out = fit_file_name(out, "", std::nullopt);
    }
    out = trim_spaces_and_dots(out);
  }
  return out.empty() ? std::string("download") : out;
}

std::expected<std::filesystem::path, std::string> check_download_folder(const std::filesystem::path& folder) {
  // Checked before anything is created: a refused folder leaves no trace.
  auto resolved = resolve_prepared_path(folder.string());
  if (!resolved) return std::unexpected(resolved.error());
  struct stat info {};
  if (::stat(resolved->c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) {
    return std::unexpected(base::os_error_text(ENOTDIR));
  }
  return std::filesystem::path(*resolved);
}

namespace {

// Walks the candidates in order, "name" then "stem (1).ext" to
// "stem (9999).ext", and gives each one that nothing occupies on disk to
// `claim`: true takes it, false goes on, an error ends the search.
using Claim = std::function<std::expected<bool, std::string>(const std::filesystem::path&)>;

std::expected<std::filesystem::path, std::string> find_free_path(const std::filesystem::path& folder,
                                                                 std::string_view file_name, const PathExists& exists,
                                                                 const Claim& claim) {
  const std::string cleaned = sanitize_file_name(file_name);
  auto checked = check_download_folder(folder);
  if (!checked) return std::unexpected(checked.error());
  std::error_code ec;
  std::filesystem::create_directories(*checked, ec);
  if (ec) return std::unexpected(base::os_error_text(ec));

  const auto dot = cleaned.rfind('.');
  const std::string_view stem = dot == std::string::npos ? std::string_view(cleaned)
                                                         : std::string_view(cleaned).substr(0, dot);
  const std::string_view extension = dot == std::string::npos ? std::string_view()
                                                              : std::string_view(cleaned).substr(dot + 1);
  for (int n = 0; n <= kMaxDownloadSuffix; ++n) {
    std::string name = cleaned;
    if (n > 0) {
      name = fit_file_name(stem, " (" + std::to_string(n) + ")",
                           dot == std::string::npos ? std::nullopt : std::optional<std::string_view>(extension));
    }
    std::filesystem::path candidate = *checked / name;
    if (exists(candidate)) continue;
    auto claimed = claim(candidate);
    if (!claimed) return std::unexpected(claimed.error());
    if (*claimed) return candidate;
  }
  return fail(kNoUniquePath);
}

}  // namespace

// lstat, so that a dangling symbolic link counts as taken: writing through it
// would create a file wherever it points.
bool path_entry_exists(const std::filesystem::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

std::expected<std::filesystem::path, std::string> unique_download_path(const std::filesystem::path& folder,
                                                                       std::string_view file_name,
                                                                       const PathTaken& taken) {
  return find_free_path(folder, file_name, path_entry_exists,
                        [&taken](const std::filesystem::path& candidate) -> std::expected<bool, std::string> {
                          return !(taken && taken(candidate));
                        });
}

std::expected<std::filesystem::path, std::string> unique_download_path(PreparedTargets& targets,
                                                                       const std::filesystem::path& folder,
                                                                       std::string_view file_name) {
  return unique_download_path(folder, file_name, [&targets](const std::filesystem::path& candidate) {
    return is_prepared_target(targets, candidate.string());
  });
}

std::expected<std::string, std::string> prepare_unique_target(PreparedTargets& targets,
                                                             const std::filesystem::path& folder,
                                                             std::string_view file_name, PreparedTargetKind kind,
                                                             const PathExists& exists) {
  // The file system is asked with the registry unlocked, so a slow folder
  // never holds up the writes and aborts that check the registry. A free
  // candidate is then reserved under the lock unless another preparation got
  // there first, in which case the search goes on with the next number.
  std::string reserved;
  auto path = find_free_path(folder, file_name, exists,
                             [&](const std::filesystem::path& candidate) -> std::expected<bool, std::string> {
                               auto key = resolve_prepared_path(candidate.string());
                               if (!key) return std::unexpected(key.error());
                               auto access = targets.lock();
                               if (!access) return fail(kPreparedTargetLockFailed);
                               const PreparedTarget fresh{kind, true, std::nullopt};
                               if (!(*access)->try_emplace(*key, fresh).second) return false;
                               reserved = std::move(*key);
                               return true;
                             });
  if (!path) return std::unexpected(path.error());
  return reserved;
}

std::filesystem::path default_download_dir() {
  // USERPROFILE stands in for the whole profile, the desktop's own folder
  // settings included.
  const char* profile_env = std::getenv("USERPROFILE");
  if (profile_env == nullptr || *profile_env == '\0') {
    if (auto dir = base::xdg_user_dir("XDG_DOWNLOAD_DIR")) {
      std::filesystem::path folder = std::filesystem::path(*dir).lexically_normal();
      if (!folder.has_filename() && folder.has_relative_path()) folder = folder.parent_path();
      return folder;
    }
  }
  if (auto profile = base::user_profile_dir()) return *profile / "Downloads";
  return base::current_dir_or_dot();
}

}  // namespace keltrove::shell
