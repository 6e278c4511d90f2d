// The smallest WebKitGTK program that shows the client's start page: one
// undecorated window of the client's size with one web view, the page bytes
// read from dist/ with the same placeholders filled in, served on the same
// custom scheme. The start-up benchmark compares the client against it.
//
//   minimal_webkit DIST_DIR ORIGIN [SHELL]
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

std::map<std::string, std::string> g_pages;

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
}

// "http://127.0.0.1:47813" -> "127.0.0.1", as the client's page generator does.
std::string host_of(const std::string& origin) {
  std::string rest = origin.substr(origin.find("://") + 3);
  return rest.substr(0, rest.find_first_of(":/"));
}

void load_pages(const fs::path& dist, const std::string& origin, const std::string& shell) {
  for (const auto& item : fs::recursive_directory_iterator(dist)) {
    if (!item.is_regular_file()) continue;
    std::ifstream in(item.path(), std::ios::binary);
    std::ostringstream buffer;
    buffer << in.rdbuf();
    std::string bytes = buffer.str();
    replace_all(bytes, "__KT_PUBLIC_ORIGIN__", origin);
    replace_all(bytes, "__KT_PUBLIC_HOST__", host_of(origin));
    replace_all(bytes, "__KT_CLIENT_SHELL__", shell);
    g_pages["/" + fs::relative(item.path(), dist).generic_string()] = std::move(bytes);
  }
}

const char* mime_for(const std::string& path) {
  if (path.ends_with(".html")) return "text/html; charset=utf-8";
  if (path.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (path.ends_with(".css")) return "text/css; charset=utf-8";
  if (path.ends_with(".svg")) return "image/svg+xml; charset=utf-8";
  if (path.ends_with(".png")) return "image/png";
  return "application/octet-stream";
}

void serve(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  const auto it = g_pages.find(path);
  if (it == g_pages.end()) {
    GError* error = g_error_new(WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_FILE_DOES_NOT_EXIST, "no page %s",
                                path.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GBytes* data = g_bytes_new_static(it->second.data(), it->second.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
  g_bytes_unref(data);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(it->second.size()));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_content_type(response, mime_for(path));
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s DIST_DIR ORIGIN [SHELL]\n", argv[0]);
    return 2;
  }
  load_pages(argv[1], argv[2], argc > 3 ? argv[3] : "webview");
  gtk_init(&argc, &argv);

  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "trellis", serve, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "trellis");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(webkit_web_context_get_security_manager(context),
                                                              "trellis");

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Keltrove");
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(window), 1480, 920);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  GtkWidget* view = webkit_web_view_new_with_context(context);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "trellis://localhost/splash.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
