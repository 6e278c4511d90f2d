// The client's embedded pages for the bare WebKitGTK benchmark programs: the
// bytes of dist/ with the build-constant placeholders filled in as the page
// generator fills them, served on the client's custom scheme.
#pragma once

#include <webkit2/webkit2.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace bench {

// Reads in binary mode, so the bytes reach the page exactly as they are on disk, with no newline
// translation.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

inline void replace_all(std::string& text, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement that contains `from` is not
  // scanned again; for example, replacing "a" with "aa" in "a" gives "aa" and then stops.
  for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
}

// "http://127.0.0.1:47813" -> "127.0.0.1", as the client's page generator does.
inline std::string host_of(const std::string& origin) {
  const auto scheme_end = origin.find("://");
  std::string rest = scheme_end == std::string::npos ? origin : origin.substr(scheme_end + 3);
  return rest.substr(0, rest.find_first_of(":/"));
}

// Holds each page's filled bytes, keyed by request path. Call load and add before serve_on. The
// scheme handler keeps a raw `this`, so the object must outlive the web context's requests.
class EmbeddedPages {
 public:
  EmbeddedPages(std::string origin, std::string shell) : origin_(std::move(origin)), shell_(std::move(shell)) {}

  std::string fill(std::string bytes) const {
    replace_all(bytes, "__KT_PUBLIC_ORIGIN__", origin_);
    replace_all(bytes, "__KT_PUBLIC_HOST__", host_of(origin_));
    replace_all(bytes, "__KT_CLIENT_SHELL__", shell_);
    return bytes;
  }

  void load(const std::filesystem::path& dist) {
    for (const auto& item : std::filesystem::recursive_directory_iterator(dist)) {
      if (!item.is_regular_file()) continue;
      // The key is '/' plus the path relative to dist/ with forward slashes, so dist/assets/app.js
      // is served as "/assets/app.js".
      add('/' + std::filesystem::relative(item.path(), dist).generic_string(), fill(read_file(item.path())));
    }
  }

  // A second add for the same path replaces the first, so a page added after load overrides a
  // dist/ file of that name.
  void add(const std::string& path, std::string bytes) { pages_[path] = std::move(bytes); }

  // Registers the scheme on `context` as the client does: secure, CORS-enabled.
  void serve_on(WebKitWebContext* context, const char* scheme) {
    webkit_web_context_register_uri_scheme(context, scheme, &EmbeddedPages::serve, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }

 private:
  // Chosen by suffix only; any other suffix falls back to a generic binary type.
  static const char* mime_for(const std::string& path) {
    if (path.ends_with(".html")) return "text/html; charset=utf-8";
    if (path.ends_with(".js")) return "text/javascript; charset=utf-8";
    if (path.ends_with(".css")) return "text/css; charset=utf-8";
    if (path.ends_with(".svg")) return "image/svg+xml; charset=utf-8";
    if (path.ends_with(".png")) return "image/png";
    return "application/octet-stream";
  }

  static void serve(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<EmbeddedPages*>(data);
    std::string path = webkit_uri_scheme_request_get_path(request);
    if (path.empty() || path == "/") path = "/index.html";
    const auto it = self->pages_.find(path);
    if (it == self->pages_.end()) {
      GError* error = g_error_new(WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_FILE_DOES_NOT_EXIST, "no page %s",
                                  path.c_str());
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    // The static bytes point straight into the map's string without copying, so pages_ must not
    // change while a response is still being read.
    GBytes* data_bytes = g_bytes_new_static(it->second.data(), it->second.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(data_bytes);
    g_bytes_unref(data_bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(it->second.size()));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_content_type(response, mime_for(path));
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
  }

  std::string origin_;
  std::string shell_;
  std::map<std::string, std::string> pages_;
};

}  // namespace bench
