#pragma once
// Folders the user chose in the client's own dialogs (the folder dialog, the
// save dialog). The page may name any folder, but only these, and what lies
// below them, are written to without asking the user again.
//
// The record is the client's own file, picked-folders.json in the data folder,
// mode 0600; no command writes it with content of the page's choosing, so
// that picks survive a restart and only a pick adds to them. Folders are kept
// resolved (links, "." and ".." replaced by the real path) as they were when
// picked.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "base/guarded.hpp"

namespace keltrove::shell {

inline constexpr char kPickedFoldersFileName[] = "picked-folders.json";

// `path` made absolute and resolved through links, "." and ".."
// (/proc/self/cwd included) as far as it exists; none when it cannot be.
std::optional<std::filesystem::path> resolve_real_path(const std::filesystem::path& path);

// Whether `path` is `folder` or lies below it, component by component.
bool is_at_or_below(const std::filesystem::path& path, const std::filesystem::path& folder);

// Why a resolved folder is never written to without asking, however it was
// picked: one such pick would open the login's start-up entries, the shell's
// files or the keys in them to the page.
enum class GrantRefusal {
  // The home folder (the profile folder, $HOME or the account's home) or a
  // folder above it.
  HomeOrAbove,
  // A folder whose name begins with ".", or anything below one in home.
  // Outside home only the folder's own name counts, and for a pick the names
  // below the pick (hidden_name_below).
  Hidden,
  // $XDG_CONFIG_HOME or $XDG_DATA_HOME, or anything below either.
  UserSettings,
};
std::optional<GrantRefusal> grant_refusal(const std::filesystem::path& resolved);
// Whether a name of `path` below `folder` begins with ".".
bool hidden_name_below(const std::filesystem::path& path, const std::filesystem::path& folder);
// Whether a pick of the resolved `folder` grants anything.
inline bool folder_grant(const std::filesystem::path& folder) { return !grant_refusal(folder); }

class PickedFolders {
 public:
  // The record is found in the data folder at first use.
  PickedFolders() = default;
  explicit PickedFolders(std::filesystem::path file) : data_(Data{.file = std::move(file)}) {}

  // Adds the folder the user chose and saves the record. A record that
  // cannot be saved is logged; the pick then holds for this run only. A
  // folder that could grant nothing (folder_grant) is not recorded.
  void remember(const std::filesystem::path& folder);
  // Whether the resolved `path` is a picked folder or lies below one, both
  // that folder and `path` pass folder_grant, and no name between them is
  // hidden. The rule is applied here,
  // not only when recording, so a record of an earlier version that holds
  // the home folder grants nothing beyond it.
  bool covers(const std::filesystem::path& path);
  std::vector<std::filesystem::path> folders();

 private:
  struct Data {
    std::optional<std::filesystem::path> file;
    bool loaded = false;
    std::vector<std::filesystem::path> folders;
    std::uint64_t version = 0;
    std::uint64_t saved = 0;
    bool saving = false;
  };
  std::optional<std::filesystem::path> record_file();
  void ensure_loaded();
  void save_latest();

  base::Guarded<Data> data_;
};

}  // namespace keltrove::shell
