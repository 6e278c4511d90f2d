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

class PickedFolders {
 public:
  // The record is found in the data folder at first use.
  PickedFolders() = default;
  explicit PickedFolders(std::filesystem::path file) : data_(Data{.file = std::move(file)}) {}

  // Adds the folder the user chose and saves the record. A record that
  // cannot be saved is logged; the pick then holds for this run only.
  void remember(const std::filesystem::path& folder);
  // Whether the resolved `path` is a picked folder or lies below one.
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
