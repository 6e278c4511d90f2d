// Commands of downloads and folders: picking, preparing, writing and
// aborting target files, and showing the downloads folder.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <utility>

#include "base/base64.hpp"
#include "base/fd_write.hpp"
#include "base/guarded.hpp"
#include "base/log.hpp"
#include "base/no_links.hpp"
#include "base/os_error.hpp"
#include "base/text.hpp"
#include "base/user_dirs.hpp"
#include "lib/preferences.hpp"
#include "platform/file_manager.hpp"
#include "shell/commands.hpp"
#include "shell/installing_targets.hpp"
#include "shell/picked_folders.hpp"
#include "shell/prepared_targets.hpp"

namespace keltrove::shell {
namespace {

namespace fs = std::filesystem;
using base::command_error;
using base::Json;

constexpr char kSaveDialogTitle[] = "Download speichern";
constexpr char kDefaultDirectoryKey[] = "download_default_directory";
constexpr char kPromptKey[] = "download_prompt_each_time";

// Planted entries at a target refused on the way in, never written through.
constexpr char kTargetIsLink[] = "The download target is a symbolic link; nothing was written to it.";
constexpr char kTargetAppeared[] =
    "Something else appeared at the download target after it was prepared; nothing was written to it.";
constexpr char kTargetReplaced[] =
    "The download target is no longer the file its first chunk created; nothing was written to it.";
constexpr char kTargetNotAFile[] = "The download target is not a regular file; nothing was written to it.";
constexpr char kFolderIsLink[] =
    "A folder on the way to the download target is a symbolic link; nothing was written to it.";

// The target's folder, made where missing, opened without following a link
// on the way: the file is then opened beneath this descriptor, so a folder
// swapped for a link after the check takes nothing elsewhere.
std::expected<int, std::string> open_target_folder(const fs::path& path) {
  auto folder = base::open_folder_following_no_links(path.parent_path(), true);
  if (!folder) {
    if (folder.error() == ELOOP) return std::unexpected(std::string(kFolderIsLink));
    return std::unexpected(base::os_error_text(folder.error()));
  }
  return *folder;
}

// The origin of the open file `fd`, as far as its file system keeps it.
FileOrigin origin_of(int fd) {
  FileOrigin origin;
  struct statx info {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_BTIME, &info) == 0 &&
      (info.stx_mask & STATX_BTIME) != 0) {
    origin.birth_seconds = info.stx_btime.tv_sec;
    origin.birth_nanoseconds = info.stx_btime.tv_nsec;
  }
  int generation = 0;
  if (::ioctl(fd, FS_IOC_GETVERSION, &generation) == 0) origin.generation = static_cast<std::uint32_t>(generation);
  return origin;
}

// Whether the file found is the one the first chunk made: the same device,
// inode and origin, so that another file given the inode number of the
// deleted one is not taken for it.
bool is_the_file_made(const PreparedTarget& entry, FileId file, const FileOrigin& origin) {
  return entry.file && file == *entry.file && origin == entry.origin;
}

struct MadeFile {
  FileId id;
  FileOrigin origin;
};

// The first chunk creates the file (exclusively when the name was chosen
// because nothing was there) and records it; every later chunk opens the
// path again and must find that same file. No link at the path or on the way
// to it is followed, and no special file (a fifo that would block) is opened
// for good.
std::expected<void, std::string> write_all(const fs::path& path, const PreparedTarget& entry,
                                           const std::vector<std::uint8_t>& bytes, bool append, TargetWrite& write,
                                           std::optional<MadeFile>& created) {
  const bool first = !entry.file;
  int flags = O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (append ? O_APPEND : 0);
  if (first) flags |= O_CREAT | (entry.fresh_name ? O_EXCL : 0);
  const auto folder = open_target_folder(path);
  if (!folder) return std::unexpected(folder.error());
  const int fd = ::openat(*folder, path.filename().c_str(), flags, 0666);
  const int open_error = errno;
  ::close(*folder);
  errno = open_error;
  if (fd < 0) {
    const int error = errno;
    if (error == ELOOP) return std::unexpected(std::string(kTargetIsLink));
    if (error == EEXIST) return std::unexpected(std::string(kTargetAppeared));
    if (error == ENOENT && !first) return std::unexpected(std::string(kTargetReplaced));
    if (error == ENXIO) return std::unexpected(std::string(kTargetNotAFile));
    return std::unexpected(base::os_error_text(error));
  }
  auto fail_closed = [fd](std::string text) {
    ::close(fd);
    return std::unexpected(std::move(text));
  };
  struct stat info {};
  if (::fstat(fd, &info) != 0) return fail_closed(base::last_os_error_text());
  if (!S_ISREG(info.st_mode)) return fail_closed(kTargetNotAFile);
  const FileId file{info.st_dev, info.st_ino};
  const FileOrigin origin = origin_of(fd);
  if (!first && !is_the_file_made(entry, file, origin)) return fail_closed(kTargetReplaced);
  if (first) created = MadeFile{file, origin};
  // Truncated only once the file is known not to be one an installation
  // holds under another of its names.
  if (auto touched = write.touch(file); !touched) return fail_closed(touched.error());
  if (!append && ::ftruncate(fd, 0) != 0) return fail_closed(base::last_os_error_text());
  if (auto written = base::write_whole(fd, bytes.data(), bytes.size()); !written) {
    ::close(fd);
    return written;
  }
  // A failing close can mean the data never reached the disk.
  if (::close(fd) != 0 && errno != EINTR) return std::unexpected(base::last_os_error_text());
  return {};
}

// The user's download folder, where the page may write without asking. A
// desktop that sets it to the home folder itself (the user-dirs way of
// turning the folder off) gives no such folder: the home folder holds the
// login's start-up entries and the shell's files.
std::optional<fs::path> free_download_folder() {
  const auto downloads = resolve_real_path(default_download_dir());
  if (!downloads) return std::nullopt;
  if (const auto profile = base::user_profile_dir()) {
    if (const auto home = resolve_real_path(*profile); home && is_at_or_below(*home, *downloads)) {
      return std::nullopt;
    }
  }
  return downloads;
}

// A folder the page named may be written to without asking only when the
// user chose it: the download folder, a folder picked in the folder dialog,
// or one below either, and never a hidden or settings folder below them.
// `folder` is resolved already.
bool writable_without_asking(lib::AppState& state, const fs::path& folder) {
  if (const auto downloads = free_download_folder();
      downloads && is_at_or_below(folder, *downloads) && folder_grant(folder) &&
      !hidden_name_below(folder, *downloads)) {
    return true;
  }
  return state.picked_folders.covers(folder);
}

bool is_existing_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

bool prompt_each_time(const lib::ClientPreferences& prefs) {
  auto it = prefs.extra.find(kPromptKey);
  return it == prefs.extra.end() || !(it->second.is_boolean() && !it->second.get<bool>());
}

// The save dialog decides. The file chosen there grants that one save, not
// its folder: one save into the home folder must not open all of it.
void ask_save_location(framework::App& app, lib::AppState& state, framework::SaveDialog dialog, Reply reply) {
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
}

}  // namespace

void pick_folder(framework::App& app, lib::AppState& state, Reply reply) {
  auto& backend = app.backend();
  app.runtime().spawn_blocking(
      [&backend, &state] {
        auto chosen = backend.pick_folder(framework::FolderDialog{});
        if (chosen && *chosen) state.picked_folders.remember(fs::path(**chosen));
        return chosen;
      },
      [reply = std::move(reply)](framework::Result<std::optional<std::string>> chosen) {
        if (!chosen) return reply(command_error(chosen.error()));
        reply(base::reply_optional_string(chosen->transform(base::utf8_lossy)));
      });
}

void prepare_download_target(framework::App& app, lib::AppState& state, const std::string& file_name,
                             const std::optional<std::string>& directory, Reply reply) {
  auto prefs = lib::current_preferences(state);
  if (!prefs) return reply(command_error(prefs.error()));
  const std::string name = sanitize_file_name(file_name);

  std::optional<fs::path> folder;
  if (directory) {
    if (std::string trimmed = base::trim(*directory); !trimmed.empty()) folder = fs::path(trimmed);
  }
  // The configured folder is taken as the page's word: the preferences are
  // the page's to save, so it too is written without asking only when the
  // user picked it in the client's dialog.
  if (!folder) {
    if (auto preferred = lib::json_string_field(prefs->extra, kDefaultDirectoryKey)) folder = fs::path(*preferred);
  }

  framework::SaveDialog dialog;
  dialog.title = kSaveDialogTitle;
  dialog.file_name = name;
  const fs::path downloads = default_download_dir();
  std::error_code ec;
  if (fs::exists(downloads, ec)) dialog.start_folder = downloads.string();

  if (!folder && prompt_each_time(*prefs)) return ask_save_location(app, state, std::move(dialog), std::move(reply));
  auto checked = check_download_folder(folder.value_or(downloads));
  if (!checked) return reply(command_error(checked.error()));
  // Judged, and then written, by its real path: a link, /proc/self/cwd or a
  // second spelling leads nowhere the check did not see.
  const auto real = resolve_real_path(*checked);
  if (!real) return reply(command_error(std::string(kNotAbsolute)));
  if (folder && !writable_without_asking(state, *real)) {
    // Any other folder: the user decides, starting there.
    base::log::info("downloads: the save dialog asks about a folder the user has not chosen: " + real->string());
    if (is_existing_folder(*real)) dialog.start_folder = real->string();
    return ask_save_location(app, state, std::move(dialog), std::move(reply));
  }
  auto prepared = prepare_unique_target(state.prepared_targets, *real, name, PreparedTargetKind::Download);
  if (!prepared) return reply(command_error(prepared.error()));
  reply(Json(base::utf8_lossy(*prepared)));
}

std::expected<void, std::string> append_download_chunk(lib::AppState& state, const std::string& path,
                                                       const std::string& data_base64, bool append) {
  auto bytes = base::decode_base64(data_base64);
  if (!bytes) return command_error(bytes.error());
  auto target = check_prepared_entry(state.prepared_targets, path, kDownloadFileKinds);
  if (!target) return command_error(target.error());
  auto write = begin_target_write(state.installing_targets, target->path);
  if (!write) return command_error(write.error());

  const fs::path file(target->path);
  std::optional<MadeFile> created;
  auto written = write_all(file, target->entry, *bytes, append, *write, created);
  // Recorded even when the write itself failed: the file is there and is ours.
  if (created) record_prepared_file(state.prepared_targets, target->path, created->id, created->origin);
  if (!written) return command_error(written.error());
  return {};
}

CommandResult write_download_chunk(lib::AppState& state, const std::string& path, const std::string& data_base64,
                                   bool append) {
  return base::unit_result_reply(append_download_chunk(state, path, data_base64, append));
}

CommandResult abort_download_file(lib::AppState& state, const std::string& path) {
  const std::string trimmed = base::trim(path);
  if (trimmed.empty()) return Json(nullptr);
  auto target = check_prepared_entry(state.prepared_targets, trimmed, kDownloadFileKinds);
  if (!target) return command_error(target.error());

  // The same holds as for a write: an installer being verified or handed
  // over is never removed, under any of its names.
  auto removal = begin_target_write(state.installing_targets, target->path);
  if (!removal) return command_error(removal.error());
  // Only the file this client's first chunk made is deleted, found beneath
  // its folder's descriptor: a file another program put at a name reserved
  // but never written, or in place of ours, and a folder, are left alone.
  if (target->entry.file) {
    const fs::path file(target->path);
    if (auto folder = base::open_folder_following_no_links(file.parent_path(), false)) {
      const std::string name = file.filename().string();
      std::expected<void, std::string> removed;
      // Opened to be known, never followed, never waited on (a fifo).
      const int fd = ::openat(*folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      struct stat info {};
      if (fd >= 0 && ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
          is_the_file_made(target->entry, FileId{info.st_dev, info.st_ino}, origin_of(fd))) {
        removed = removal->touch(FileId{info.st_dev, info.st_ino});
        if (removed && ::unlinkat(*folder, name.c_str(), 0) != 0) removed = std::unexpected(base::last_os_error_text());
      }
      if (fd >= 0) ::close(fd);
      ::close(*folder);
      if (!removed) return command_error(removed.error());
    }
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
