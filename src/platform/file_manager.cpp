/*
 * Shows files and folders in the desktop's file manager by calling the
 * org.freedesktop.FileManager1 service on the session bus, and opens the desktop's default folder
 * handler when that service is absent. make_file_manager picks between this bus-backed manager and
 * a recording one: when the variable named by kFileManagerLogVariable is set and not empty, each
 * request is appended as a JSON line to that file instead. Both managers turn paths into
 * percent-encoded file URIs through file_uri.
 */
#include "platform/file_manager.hpp"

#include <cstdlib>
#include <fstream>
#include <vector>

#include <gio/gio.h>
#include <nlohmann/json.hpp>

#include "base/os_error.hpp"

namespace keltrove::platform {
namespace {

constexpr char kService[] = "org.freedesktop.FileManager1";
constexpr char kObjectPath[] = "/org/freedesktop/FileManager1";

bool unreserved(unsigned char c) {
  // Slash counts as unreserved so path separators stay literal in the URI.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '/';
}

// The file manager's service is not there (or cannot be started), so the
// desktop's default folder handler is the one left to ask.
bool service_missing(const GError* error) {
  // Only these D-Bus errors lead to the default-handler fallback; any other failure of the call is
  // reported to the caller.
  if (error->domain != G_DBUS_ERROR) return false;
  switch (error->code) {
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_UNKNOWN_METHOD:
    case G_DBUS_ERROR_UNKNOWN_OBJECT:
    case G_DBUS_ERROR_UNKNOWN_INTERFACE:
    case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
    case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
    case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
    case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
    case G_DBUS_ERROR_SPAWN_FAILED:
      return true;
    default:
      return false;
  }
}

// Lets Error own a GError and free it at scope exit on every return path.
struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using Error = std::unique_ptr<GError, ErrorFree>;

// The default handler of a folder. For a local folder it is found without
// looking at the folder (which GIO's own lookup does): the folder may be the
// client's own mount, which a thread of the client must never wait on.
gboolean launch_folder_handler(const std::string& folder_uri, GError** error) {
  // Non-file URIs go straight to GIO's default handler lookup for that URI.
  if (!folder_uri.starts_with("file://")) return g_app_info_launch_default_for_uri(folder_uri.c_str(), nullptr, error);
  GAppInfo* app = g_app_info_get_default_for_uri_scheme("file");
  // Tries the handler for the file scheme first, then the one for the directory content type.
  if (app == nullptr) app = g_app_info_get_default_for_type("inode/directory", FALSE);
  if (app == nullptr) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED, "no handler for folders");
    return FALSE;
  }
  // A one-node list on the stack, enough for g_app_info_launch_uris, which only reads it.
  GList uris{const_cast<char*>(folder_uri.c_str()), nullptr, nullptr};
  const gboolean launched = g_app_info_launch_uris(app, &uris, nullptr, error);
  g_object_unref(app);
  return launched;
}

// A file manager that is activated on the call may take a moment to answer.
constexpr int kCallTimeoutMs = 15000;

class BusFileManager final : public FileManager {
 public:
  // The service is asked to select the file itself; the fallback opens its folder, taken from the
  // path as given if it cannot be made absolute.
  std::expected<void, std::string> show_item(const std::filesystem::path& file) override {
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(file, ec).lexically_normal();
    return call("ShowItems", file_uri(file), file_uri(ec ? file.parent_path() : absolute.parent_path()));
  }
  std::expected<void, std::string> show_folder(const std::filesystem::path& folder) override {
    const std::string uri = file_uri(folder);
    return call("ShowFolders", uri, uri);
  }
  std::expected<void, std::string> show_folder_uri(const std::string& uri) override {
    return call("ShowFolders", uri, uri);
  }

 private:
  // The service's method with `uri`; without the service, the default handler
  // of `folder_uri` (for an item, its folder).
  static std::expected<void, std::string> call(const char* method, const std::string& uri,
                                               const std::string& folder_uri) {
    // Without a session bus, bus_error is freed here and the code goes straight to the folder
    // handler below.
    GError* raw = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
    Error bus_error(raw);
    if (bus != nullptr) {
      const char* uris[] = {uri.c_str(), nullptr};
      raw = nullptr;
      // FileManager1 takes an array of URIs and a startup id string, sent empty here.
      GVariant* reply = g_dbus_connection_call_sync(bus, kService, kObjectPath, kService, method,
                                                    g_variant_new("(^ass)", uris, ""), nullptr,
                                                    G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &raw);
      Error call_error(raw);
      // The bus reference is released before either return below.
      g_object_unref(bus);
      if (reply != nullptr) {
        g_variant_unref(reply);
        return {};
      }
      // The service answered with a real error, so no fallback is tried.
      if (!service_missing(call_error.get())) {
        return std::unexpected("The file manager could not show the folder: " + std::string(call_error->message) +
                               ".");
      }
    }
    raw = nullptr;
    // Reached when there is no bus or the service is missing; folder_uri is the item's folder or
    // the folder itself.
    if (launch_folder_handler(folder_uri, &raw)) return {};
    Error launch_error(raw);
    // If the launch failed without setting an error, a fixed text stands in.
    return std::unexpected("No file manager could show the folder: " +
                           std::string(launch_error ? launch_error->message : "no handler for folders") + ".");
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
    // Opened for append on every call, so each request adds one line and nothing is held open
    // between calls.
    std::ofstream out(log_, std::ios::app | std::ios::binary);
    if (!out) return std::unexpected(base::last_os_error_text());
    out << nlohmann::json{{"method", method}, {"uris", nlohmann::json::array({uri})}}.dump() << '\n';
    out.flush();
    // Checks the stream after the flush so a failed write is reported, not just a failed open.
    if (!out) return std::unexpected(base::last_os_error_text());
    return {};
  }
  std::string log_;
};

}  // namespace

std::string file_uri(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  // Falls back to the path as given when it cannot be made absolute.
  if (ec) absolute = path;
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (const unsigned char c : absolute.lexically_normal().string()) {
    // Every byte outside the unreserved set becomes %XX in uppercase hex, so a space gives %20 and
    // each byte of a multibyte UTF-8 character is encoded separately.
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
  // An empty value counts as unset, giving the bus-backed manager.
  if (const char* log = std::getenv(kFileManagerLogVariable); log != nullptr && *log != '\0') {
    return std::make_unique<RecordingFileManager>(log);
  }
  return std::make_unique<BusFileManager>();
}

}  // namespace keltrove::platform
