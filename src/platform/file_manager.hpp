#pragma once
// The desktop's file manager, asked to show a folder or a file in its folder.
// On this system that is org.freedesktop.FileManager1 on the session bus; it
// takes file:// URIs, so a path is always encoded, never handed on raw.
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace keltrove::platform {

// Set to a file path, every request is appended there as one JSON line
// ({"method":"ShowItems","uris":[...]}) instead of reaching the desktop.
inline constexpr char kFileManagerLogVariable[] = "KELTROVE_FILE_MANAGER_LOG";

class FileManager {
 public:
  virtual ~FileManager() = default;
  // Opens the folder that holds `file` with the file selected.
  virtual std::expected<void, std::string> show_item(const std::filesystem::path& file) = 0;
  virtual std::expected<void, std::string> show_folder(const std::filesystem::path& folder) = 0;
  // Opens a folder given as a URI the caller built (for a location that is
  // not a local path, such as a mapped drive's root); it must hold no quote
  // or backslash.
  virtual std::expected<void, std::string> show_folder_uri(const std::string& uri) = 0;
};

// The recorder when the log variable is set (read at each call), else the
// session-bus file manager: its answer is waited for, and without the
// service the desktop's default handler of the folder is started instead.
// An error says why neither showed it.
std::unique_ptr<FileManager> make_file_manager();

// "file://" and the absolute form of `path`, every byte but ASCII letters,
// digits, "-", ".", "_", "~" and "/" percent-encoded.
std::string file_uri(const std::filesystem::path& path);

}  // namespace keltrove::platform
