#include "platform/file_manager.hpp"

#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/os_error.hpp"
#include "platform/process.hpp"

namespace keltrove::platform {
namespace {

constexpr char kService[] = "org.freedesktop.FileManager1";
constexpr char kObjectPath[] = "/org/freedesktop/FileManager1";

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '/';
}

// The URIs go into a GVariant text literal; file_uri leaves no quote or
// backslash in them, so plain single quotes are enough.
std::string uri_array_literal(const std::string& uri) { return "['" + uri + "']"; }

class BusFileManager final : public FileManager {
 public:
  std::expected<void, std::string> show_item(const std::filesystem::path& file) override {
    return call("ShowItems", file_uri(file));
  }
  std::expected<void, std::string> show_folder(const std::filesystem::path& folder) override {
    return call("ShowFolders", file_uri(folder));
  }
  std::expected<void, std::string> show_folder_uri(const std::string& uri) override {
    return call("ShowFolders", uri);
  }

 private:
  static std::expected<void, std::string> call(const std::string& method, const std::string& uri) {
    SpawnOptions options;
    options.program = "gdbus";
    options.args = {"call",          "--session", "--dest", kService, "--object-path", kObjectPath, "--method",
                    std::string(kService) + "." + method, uri_array_literal(uri), ""};
    auto child = ChildProcess::spawn(options);
    if (!child) return std::unexpected(base::os_error_text(child.error()));
    // Not waited for by the caller; a detached reaper keeps it from lingering as a zombie.
    std::thread([c = std::move(*child)]() mutable { (void)c.wait(); }).detach();
    return {};
  }
};

class RecordingFileManager final : public FileManager {
 public:
  explicit RecordingFileManager(std::string log) : log_(std::move(log)) {}
  std::expected<void, std::string> show_item(const std::filesystem::path& file) override {
    return record("ShowItems", file_uri(file));
  }
  std::expected<void, std::string> show_folder(const std::filesystem::path& folder) override {
    return record("ShowFolders", file_uri(folder));
  }
  std::expected<void, std::string> show_folder_uri(const std::string& uri) override {
    return record("ShowFolders", uri);
  }

 private:
  std::expected<void, std::string> record(const std::string& method, const std::string& uri) {
    std::ofstream out(log_, std::ios::app | std::ios::binary);
    if (!out) return std::unexpected(base::last_os_error_text());
    out << nlohmann::json{{"method", method}, {"uris", nlohmann::json::array({uri})}}.dump() << '\n';
    out.flush();
    if (!out) return std::unexpected(base::last_os_error_text());
    return {};
  }
  std::string log_;
};

}  // namespace

std::string file_uri(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) absolute = path;
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (const unsigned char c : absolute.lexically_normal().string()) {
    if (unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::unique_ptr<FileManager> make_file_manager() {
  if (const char* log = std::getenv(kFileManagerLogVariable); log != nullptr && *log != '\0') {
    return std::make_unique<RecordingFileManager>(log);
  }
  return std::make_unique<BusFileManager>();
}

}  // namespace keltrove::platform
