// Commands of downloads and folders: picking, preparing, writing and
// aborting target files, and showing the downloads folder.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <utility>

#include "base/base64.hpp"
#include "base/fd_write.hpp"
#include "base/guarded.hpp"
#include "base/log.hpp"
#include "base/os_error.hpp"
#include "base/text.hpp"
#include "lib/preferences.hpp"
#include "platform/file_manager.hpp"
#include "shell/commands.hpp"
#include "shell/installing_targets.hpp"
#include "shell/prepared_targets.hpp"

namespace keltrove::shell {
namespace {

namespace fs = std::filesystem;
using base::command_error;
using base::Json;

constexpr char kSaveDialogTitle[] = "Download speichern";
constexpr char kDefaultDirectoryKey[] = "download_default_directory";
constexpr char kPromptKey[] = "download_prompt_each_time";

std::expected<void, std::string> write_all(const fs::path& path, const std::vector<std::uint8_t>& bytes,
                                           bool append, TargetWrite& write) {
  // Truncated only once the file is known not to be one an installation
  // holds under another of its names.
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : 0);
  const int fd = ::open(path.c_str(), flags, 0666);
  if (fd < 0) return std::unexpected(base::last_os_error_text());
  auto fail_closed = [fd](std::string text) {
    ::close(fd);
    return std::unexpected(std::move(text));
  };
  const auto file = file_id_of_fd(fd);
  if (!file) return fail_closed(base::last_os_error_text());
  if (auto touched = write.touch(*file); !touched) return fail_closed(touched.error());
  if (!append && ::ftruncate(fd, 0) != 0) return fail_closed(base::last_os_error_text());
  if (auto written = base::write_whole(fd, bytes.data(), bytes.size()); !written) {
    ::close(fd);
    return written;
  }
  // A failing close can mean the data never reached the disk.
  if (::close(fd) != 0 && errno != EINTR) return std::unexpected(base::last_os_error_text());
  return {};
}

// Folders the user chose in the folder dialog in this run.
base::Guarded<std::vector<fs::path>> g_picked_folders;

void remember_picked_folder(const std::string& folder) {
  auto resolved = resolve_prepared_path(folder);
  if (!resolved) return;
  if (auto picked = g_picked_folders.lock()) (*picked)->push_back(*resolved);
}

bool is_within(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

// The page may name any folder; one outside the user's download folders and
// the folders the user picked leaves a trace.
void note_folder_chosen_by_page(const fs::path& folder, const std::optional<std::string>& configured) {
  std::vector<fs::path> known;
  if (auto picked = g_picked_folders.lock()) known = **picked;
  for (const auto& downloads : {std::optional(default_download_dir().string()), configured}) {
    if (!downloads) continue;
    if (auto resolved = resolve_prepared_path(*downloads)) known.emplace_back(*resolved);
  }
  for (const auto& allowed : known) {
    if (is_within(folder, allowed)) return;
  }
  base::log::warning("downloads: the page chose a download folder outside the user's folders: " + folder.string());
}

bool prompt_each_time(const lib::ClientPreferences& prefs) {
  auto it = prefs.extra.find(kPromptKey);
  return it == prefs.extra.end() || !(it->second.is_boolean() && !it->second.get<bool>());
}

}  // namespace

void pick_folder(framework::App& app, Reply reply) {
  auto& backend = app.backend();
  app.runtime().spawn_blocking([&backend] { return backend.pick_folder(framework::FolderDialog{}); },
                               [reply = std::move(reply)](framework::Result<std::optional<std::string>> chosen) {
                                 if (!chosen) return reply(command_error(chosen.error()));
                                 if (*chosen) remember_picked_folder(**chosen);
                                 reply(base::reply_optional_string(chosen->transform(base::utf8_lossy)));
                               });
}

void prepare_download_target(framework::App& app, lib::AppState& state, const std::string& file_name,
                             const std::optional<std::string>& directory, Reply reply) {
  auto prefs = lib::current_preferences(state);
  if (!prefs) return reply(command_error(prefs.error()));
  const std::string name = sanitize_file_name(file_name);

  std::optional<fs::path> folder;
  bool from_page = false;
  if (directory) {
    if (std::string trimmed = base::trim(*directory); !trimmed.empty()) {
      folder = fs::path(trimmed);
      from_page = true;
    }
  }
  if (!folder) {
    if (auto preferred = lib::json_string_field(prefs->extra, kDefaultDirectoryKey)) folder = fs::path(*preferred);
  }

  if (!folder && prompt_each_time(*prefs)) {
    framework::SaveDialog dialog;
    dialog.title = kSaveDialogTitle;
    dialog.file_name = name;
    const fs::path start = default_download_dir();
    std::error_code ec;
    if (fs::exists(start, ec)) dialog.start_folder = start.string();
    auto& backend = app.backend();
    app.runtime().spawn_blocking(
        [&backend, dialog] { return backend.save_file(dialog); },
        [&state, reply = std::move(reply)](framework::Result<std::optional<std::string>> chosen) {
          if (!chosen) return reply(command_error(chosen.error()));
          if (!*chosen) return reply(Json(nullptr));
          // The user picked this exact path: no collision renaming.
          auto registered = register_prepared_target(state.prepared_targets, **chosen, PreparedTargetKind::Download);
          if (!registered) return reply(command_error(registered.error()));
          reply(Json(base::utf8_lossy(*registered)));
        });
    return;
  }
  auto checked = check_download_folder(folder.value_or(default_download_dir()));
  if (!checked) return reply(command_error(checked.error()));
  if (from_page) note_folder_chosen_by_page(*checked, lib::json_string_field(prefs->extra, kDefaultDirectoryKey));
  auto prepared = prepare_unique_target(state.prepared_targets, *checked, name, PreparedTargetKind::Download);
  if (!prepared) return reply(command_error(prepared.error()));
  reply(Json(base::utf8_lossy(*prepared)));
}

std::expected<void, std::string> append_download_chunk(lib::AppState& state, const std::string& path,
                                                       const std::string& data_base64, bool append) {
  auto bytes = base::decode_base64(data_base64);
  if (!bytes) return command_error(bytes.error());
  auto target = check_prepared_target(state.prepared_targets, path, kDownloadFileKinds);
  if (!target) return command_error(target.error());
  auto write = begin_target_write(state.installing_targets, *target);
  if (!write) return command_error(write.error());

  const fs::path file(*target);
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return command_error(base::os_error_text(ec));
  if (auto written = write_all(file, *bytes, append, *write); !written) return command_error(written.error());
  return {};
}

CommandResult write_download_chunk(lib::AppState& state, const std::string& path, const std::string& data_base64,
                                   bool append) {
  return base::unit_result_reply(append_download_chunk(state, path, data_base64, append));
}

CommandResult abort_download_file(lib::AppState& state, const std::string& path) {
  const std::string trimmed = base::trim(path);
  if (trimmed.empty()) return Json(nullptr);
  auto target = check_prepared_target(state.prepared_targets, trimmed, kDownloadFileKinds);
  if (!target) return command_error(target.error());

  // The same holds as for a write: an installer being verified or handed
  // over is never removed, under any of its names.
  auto removal = begin_target_write(state.installing_targets, *target);
  if (!removal) return command_error(removal.error());
  if (const auto entry = entry_id_of(*target)) {
    if (auto touched = removal->touch(*entry); !touched) return command_error(touched.error());
    // unlink, not remove: a folder at the path is refused, never deleted.
    if (::unlink(target->c_str()) != 0) return command_error(base::last_os_error_text());
  }
  forget_prepared_target(state.prepared_targets, trimmed);
  return Json(nullptr);
}

CommandResult open_downloads_folder(const std::optional<std::string>& path) {
  fs::path target;
  if (path) target = fs::path(base::trim(*path));
  if (target.empty()) target = default_download_dir();

  auto file_manager = platform::make_file_manager();
  std::error_code ec;
  std::expected<void, std::string> opened;
  if (fs::is_regular_file(target, ec)) {
    opened = file_manager->show_item(target);
  } else {
    fs::path folder = target;
    if (!fs::exists(target, ec)) folder = target.has_parent_path() ? target.parent_path() : default_download_dir();
    opened = file_manager->show_folder(folder);
  }
  if (!opened) return command_error(opened.error());
  return Json(nullptr);
}

}  // namespace keltrove::shell
