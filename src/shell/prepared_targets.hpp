#pragma once
// Prepared targets: the page never names a path of its own choosing for
// writing. The client picks the path, records it here with its kind, and every
// later write, abort or install must name a recorded path of an allowed kind.
//
// The registry itself lives in the shared application state; these functions
// work on its guarded map so that this layer stays below that state (callers
// pass `state.prepared_targets`). Keys are validated paths with their folder
// resolved, compared byte for byte.
#include <array>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/guarded.hpp"
#include "shell/prepared_target_kind.hpp"

namespace keltrove::shell {

using PreparedTargets = base::Guarded<std::map<std::string, PreparedTarget>>;

inline constexpr std::string_view kParentTraversal = "Prepared target paths must not contain parent traversals.";
inline constexpr std::string_view kNotAbsolute = "Prepared target paths must be absolute.";
inline constexpr std::string_view kPreparedTargetLockFailed = "Prepared target lock failed.";
inline constexpr std::string_view kNotPrepared = "Target path was not prepared by the desktop client.";
inline constexpr std::string_view kKindNotAllowed = "Target path is not allowed for this desktop action.";
inline constexpr std::string_view kNoUniquePath = "Could not determine a unique download path.";
inline constexpr int kMaxDownloadSuffix = 9999;

// Kinds each action accepts: writing a chunk and aborting a download take
// both, installing takes only update installers.
inline constexpr std::array<PreparedTargetKind, 2> kDownloadFileKinds = {PreparedTargetKind::Download,
                                                                         PreparedTargetKind::Update};
inline constexpr std::array<PreparedTargetKind, 1> kInstallKinds = {PreparedTargetKind::Update};

// The path rebuilt from its components: absolute, "." dropped, repeated and
// trailing separators gone. A ".." component is refused before the absolute
// test. No trimming, no file-system access.
std::expected<std::string, std::string> validate_prepared_path(std::string_view text);

// The validated path with its folder resolved (weakly_canonical: links and
// second spellings of an existing folder replaced by its real path), the file
// name kept. Registry keys are such paths, so every spelling of one file
// meets the same entry.
std::expected<std::string, std::string> resolve_prepared_path(std::string_view text);

// Validates and resolves `path` and records it with `kind` (replacing an
// earlier entry: a new download of the path starts afresh); returns the
// resolved path.
std::expected<std::string, std::string> register_prepared_target(PreparedTargets& targets, std::string_view path,
                                                                 PreparedTargetKind kind);
// As above with the whole entry, to put back one that was taken out.
std::expected<std::string, std::string> register_prepared_target(PreparedTargets& targets, std::string_view path,
                                                                 const PreparedTarget& entry);

// Trims, validates and resolves `path`; returns it when it is registered with one of
// `allowed`. The entry stays.
std::expected<std::string, std::string> check_prepared_target(PreparedTargets& targets, std::string_view path,
                                                              std::span<const PreparedTargetKind> allowed);

struct CheckedTarget {
  std::string path;
  PreparedTarget entry;
};
// check_prepared_target with a copy of the entry found.
std::expected<CheckedTarget, std::string> check_prepared_entry(PreparedTargets& targets, std::string_view path,
                                                               std::span<const PreparedTargetKind> allowed);

// The entry of `path` (trimmed, validated, resolved), if any.
std::optional<PreparedTarget> find_prepared_target(PreparedTargets& targets, std::string_view path);

// Records the file the first chunk created at the resolved `key`, with its
// origin; nothing when the entry is gone.
void record_prepared_file(PreparedTargets& targets, const std::string& key, FileId file,
                          FileOrigin origin = {});

// Validates and resolves `path` (untrimmed) and removes its entry; silent on every failure.
void forget_prepared_target(PreparedTargets& targets, std::string_view path);

// The longest file name, in bytes, that Linux file systems hold.
inline constexpr std::size_t kMaxFileNameBytes = 255;

// A file name safe to create: reserved and control characters, and the
// look-alikes of "/" and "\", become "_"; bidirectional controls are
// dropped; spaces and dots go from both ends; a name over kMaxFileNameBytes
// is shortened at a character boundary, keeping its extension. Never empty
// ("download").
std::string sanitize_file_name(std::string_view name);

// stem + suffix + "." + extension (no "." without an extension) within
// kMaxFileNameBytes: the stem is shortened at a character boundary; an
// extension that leaves no room for a stem is cut with the rest.
std::string fit_file_name(std::string_view stem, std::string_view suffix,
                          std::optional<std::string_view> extension);

// A folder downloads may go to, checked without creating anything: absolute,
// no parent traversal before or after resolving, not a file. Returns it
// resolved.
std::expected<std::filesystem::path, std::string> check_download_folder(const std::filesystem::path& folder);

// Tells whether a candidate path is already spoken for although nothing may
// exist there yet.
using PathTaken = std::function<bool(const std::filesystem::path&)>;

// Checks `folder` (check_download_folder), creates it with its parents, then
// returns the first of `name` (cleaned), "stem (1).ext" ... "stem (9999).ext"
// in it at which nothing exists and which `taken` does not claim. The file is
// not created.
std::expected<std::filesystem::path, std::string> unique_download_path(const std::filesystem::path& folder,
                                                                       std::string_view file_name,
                                                                       const PathTaken& taken);

// As above, skipping paths already prepared: two preparations of one name
// before either file exists must not share a path.
std::expected<std::filesystem::path, std::string> unique_download_path(PreparedTargets& targets,
                                                                       const std::filesystem::path& folder,
                                                                       std::string_view file_name);

// Whether anything, even a dangling symbolic link, is at `path`.
bool path_entry_exists(const std::filesystem::path& path);
using PathExists = std::function<bool(const std::filesystem::path&)>;

// unique_download_path and register_prepared_target as one step: the first
// candidate free on disk and not yet prepared is registered with `kind` and
// returned. The registry is locked only to reserve a candidate, never while
// the file system is asked (`exists`).
std::expected<std::string, std::string> prepare_unique_target(PreparedTargets& targets,
                                                             const std::filesystem::path& folder,
                                                             std::string_view file_name, PreparedTargetKind kind,
                                                             const PathExists& exists = path_entry_exists);

// The desktop's download folder (XDG_DOWNLOAD_DIR in user-dirs.dirs), else
// "Downloads" under the profile folder (USERPROFILE, else HOME); without
// either the current folder, else ".". A set USERPROFILE stands for the whole
// profile, so it is taken before the desktop's settings. Not created here.
std::filesystem::path default_download_dir();

}  // namespace keltrove::shell
