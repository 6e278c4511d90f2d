// Windows that pages open with target=_blank or window.open: a plain window
// of the engine on the request, with the engine's own settings, none of the
// scripts of the window that opened it and no invoke bridge. The framework does not track them; each lives
// until the user or its page closes it.
#include "framework/gtk/gtk_internal.hpp"

namespace keltrove::framework::gtk {
namespace {

constexpr int kDefaultWidth = 800;
constexpr int kDefaultHeight = 600;

void follow_title(WebKitWebView* view, GParamSpec*, gpointer window) {
  const char* title = webkit_web_view_get_title(view);
  gtk_window_set_title(GTK_WINDOW(window), title != nullptr ? title : "");
}

// window.close() of the page.
void close_window(WebKitWebView*, gpointer window) { gtk_widget_destroy(GTK_WIDGET(window)); }

GtkWidget* create_nested(WebKitWebView* view, WebKitNavigationAction* action, gpointer) {
  return open_plain_window(view, action);
}

}  // namespace

GtkWidget* open_plain_window(WebKitWebView* opener, WebKitNavigationAction* action) {
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
  if (uri == nullptr || uri[0] == '\0') return nullptr;
  // Not related to the opener: the engine gives a related view the
  // opener's content manager, and with it our scripts and the invoke
  // channel. So the new window has the opener's cookies and storage but no
  // window object of the opener (as with rel=noopener), and window.open
  // returns null to the page.
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitSettings* settings = webkit_settings_new();
  apply_acceleration_policy(settings);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", webkit_web_view_get_context(opener),
                                            "user-content-manager", content, "settings", settings, nullptr));
  g_object_unref(content);
  g_object_unref(settings);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), kDefaultWidth, kDefaultHeight);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(view, "notify::title", G_CALLBACK(follow_title), window);
  g_signal_connect(view, "close", G_CALLBACK(close_window), window);
  // Its own new-window requests open further plain windows.
  g_signal_connect(view, "create", G_CALLBACK(create_nested), nullptr);
  webkit_web_view_load_request(view, request);
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
  return nullptr;
}

}  // namespace keltrove::framework::gtk
