// The embedded origin, trellis://localhost, served from the application's
// pages.
#include <cctype>

#include "framework/embedded_path.hpp"
#include "framework/gtk/gtk_internal.hpp"

namespace keltrove::framework::gtk {
namespace {

// Ends a request with the engine's file-does-not-exist network error, naming the decoded path. It
// serves a wrong host, a missing serving rule and a missing asset alike.
void fail_request(WebKitURISchemeRequest* request, const std::string& path) {
  GError* error = g_error_new(WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_FILE_DOES_NOT_EXIST,
                              "no embedded page at %s", path.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

}  // namespace

// Looks only at the extension of the final path segment, lowercased. Example: "/a.b/File.JS" has
// its last dot at 9, after the slash at 4, so ext is "js" and the type is text/javascript.
// "/a.b/readme" has its dot at 2, before the slash, so the result is empty.
std::string mime_type_for(std::string_view path) {
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "";
  std::string ext(path.substr(dot + 1));
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const std::map<std::string, std::string, std::less<>> types = {
      {"html", "text/html"},         {"htm", "text/html"},          {"js", "text/javascript"},
      {"mjs", "text/javascript"},    {"css", "text/css"},           {"json", "application/json"},
      {"map", "application/json"},   {"svg", "image/svg+xml"},      {"png", "image/png"},
      {"jpg", "image/jpeg"},         {"jpeg", "image/jpeg"},        {"gif", "image/gif"},
      {"webp", "image/webp"},        {"ico", "image/x-icon"},       {"avif", "image/avif"},
      {"woff", "font/woff"},         {"woff2", "font/woff2"},       {"ttf", "font/ttf"},
      {"otf", "font/otf"},           {"wasm", "application/wasm"},  {"txt", "text/plain"},
      {"xml", "application/xml"},    {"webmanifest", "application/manifest+json"},
  };
  auto it = types.find(ext);
  return it == types.end() ? "" : it->second;
}

void GtkBackend::serve_scheme_request(WebKitURISchemeRequest* request) {
  const char* raw = webkit_uri_scheme_request_get_uri(request);
  std::string_view uri = raw != nullptr ? raw : "";
  const std::string_view prefix = "trellis://";
  std::string path = "/";
  std::string host;
  if (uri.starts_with(prefix)) {
    std::string_view rest = uri.substr(prefix.size());
    const auto end = rest.find_first_of("/?#");
    host = std::string(rest.substr(0, end));
    if (end != std::string_view::npos && rest[end] == '/') {
      std::string_view p = rest.substr(end);
      p = p.substr(0, p.find_first_of("?#"));
      path = decode_embedded_path(p);
    }
  }
  for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Only the localhost host is served, and only when the application supplies a serving rule; any
  // other case fails the request.
  if (host != "localhost" || app_ == nullptr || !app_->context().serve_asset) {
    fail_request(request, path);
    return;
  }
  auto asset = app_->context().serve_asset(path);
  if (!asset) {
    fail_request(request, path);
    return;
  }
  // The length is taken from the asset before its bytes are wrapped, and the response declares it
  // exactly.
  const auto size = static_cast<gint64>(asset->bytes.size());
  GBytes* data = g_bytes_new(asset->bytes.data(), asset->bytes.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
  g_bytes_unref(data);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  g_object_unref(stream);
  // The type follows the file the serving rule found ("/" is index.html);
  // without a known extension the engine sniffs it.
  const std::string mime = mime_type_for(asset->key);
  // An unknown extension sets neither a content type nor headers, so the engine sniffs the type.
  if (!mime.empty()) {
    // The embedded files are UTF-8; without a charset the engine would read
    // an HTML page as Latin-1.
    const bool text = mime.starts_with("text/") || mime == "image/svg+xml" || mime == "application/json";
    const std::string header = text ? mime + "; charset=utf-8" : mime;
    webkit_uri_scheme_response_set_content_type(response, header.c_str());
    // The same value also goes into an explicit response header set, so the Content-Type header
    // agrees with the response's content type.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", header.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
  }
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

}  // namespace keltrove::framework::gtk
