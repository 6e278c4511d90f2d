// A bare WebKitGTK program that shows one of the client's embedded pages and
// stays idle on it, for measuring what the page costs while nobody touches
// it. The window is the client's size and frameless; the driver (run.mjs)
// samples the web process and steers the window through standard input.
//
//   page_idle DIST_DIR ORIGIN PATH [--still] [--offline] [--script FILE]
//             [--policy always|never] [--reduced-motion] [--feature ID]...
//             [--style FILE]
//
//   --still           the floor: every animation and transition turned off
//   --offline         the engine reports itself offline from the first script on
//   --script FILE     a page script run in the main frame at document start
//                     (placeholders filled in like the pages')
//   --policy          the hardware-acceleration policy (default: the client's, which
//                     paints without compositing where no GPU render node exists;
//                     the pages are then marked as the client marks them)
//   --reduced-motion  the desktop asks for reduced motion
//   --feature ID      turns on the engine feature ID (webkit_settings_get_all_features)
//   --style FILE      a user style sheet added to every frame (to take parts away)
//
// Standard input, one command a line: hide, show, iconify, deiconify, quit.
// Standard output: "loaded" once the page has loaded, then "ok COMMAND".
// "/blank.html" is an empty German document, a host for page scripts.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "embedded_pages.hpp"
#include "framework/gtk/gtk_internal.hpp"

namespace {

constexpr const char* kStill =
    "*, *::before, *::after { animation: none !important; transition: none !important; }";

constexpr const char* kOffline =
    "Object.defineProperty(Navigator.prototype, 'onLine', { configurable: true, get: function () { return false; } });";

constexpr const char* kBlank =
    "<!doctype html><html lang=\"de\"><head><meta charset=\"utf-8\"><title>Keltrove</title></head>"
    "<body></body></html>";

GtkWindow* g_window = nullptr;

void reply(const char* text) {
  std::printf("%s\n", text);
  std::fflush(stdout);
}

gboolean on_command(GIOChannel* channel, GIOCondition, gpointer) {
  gchar* line = nullptr;
  gsize length = 0;
  const GIOStatus status = g_io_channel_read_line(channel, &line, &length, nullptr, nullptr);
  if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  std::string command = line != nullptr ? g_strstrip(line) : "";
  g_free(line);
  if (command == "hide") {
    gtk_widget_hide(GTK_WIDGET(g_window));
  } else if (command == "show") {
    gtk_widget_show(GTK_WIDGET(g_window));
  } else if (command == "iconify") {
    gtk_window_iconify(g_window);
  } else if (command == "deiconify") {
    gtk_window_deiconify(g_window);
  } else if (command == "quit") {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  } else if (command.empty()) {
    return G_SOURCE_CONTINUE;
  } else {
    reply(("unknown " + command).c_str());
    return G_SOURCE_CONTINUE;
  }
  reply(("ok " + command).c_str());
  return G_SOURCE_CONTINUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_FINISHED) reply("loaded");
}

void add_script(WebKitUserContentManager* content, const std::string& source) {
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

void add_style(WebKitUserContentManager* content, const char* source) {
  WebKitUserStyleSheet* sheet = webkit_user_style_sheet_new(source, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                            WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
  webkit_user_content_manager_add_style_sheet(content, sheet);
  webkit_user_style_sheet_unref(sheet);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s DIST_DIR ORIGIN PATH [options]\n", argv[0]);
    return 2;
  }
  bench::EmbeddedPages pages(argv[2], "webview");
  pages.load(argv[1]);
  pages.add("/blank.html", kBlank);
  const std::string path = argv[3];

  bool still = false;
  bool offline = false;
  bool reduced_motion = false;
  std::string script;
  std::string style;
  const char* policy = nullptr;
  std::vector<std::string> features;
  for (int i = 4; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--still") {
      still = true;
    } else if (arg == "--offline") {
      offline = true;
    } else if (arg == "--reduced-motion") {
      reduced_motion = true;
    } else if (arg == "--script" && i + 1 < argc) {
      script = pages.fill(bench::read_file(argv[++i]));
    } else if (arg == "--style" && i + 1 < argc) {
      style = bench::read_file(argv[++i]);
    } else if (arg == "--feature" && i + 1 < argc) {
      features.emplace_back(argv[++i]);
    } else if (arg == "--policy" && i + 1 < argc) {
      policy = argv[++i];
    } else {
      std::fprintf(stderr, "unknown option %s\n", arg.c_str());
      return 2;
    }
  }

  gtk_init(&argc, &argv);
  if (reduced_motion) g_object_set(gtk_settings_get_default(), "gtk-enable-animations", FALSE, nullptr);

  WebKitWebContext* context = webkit_web_context_get_default();
  pages.serve_on(context, "trellis");

  WebKitSettings* settings = webkit_settings_new();
  keltrove::framework::gtk::apply_acceleration_policy(settings);
  if (policy != nullptr) {
    webkit_settings_set_hardware_acceleration_policy(settings, std::strcmp(policy, "never") == 0
                                                                   ? WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER
                                                                   : WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (offline) add_script(content, kOffline);
  // The client marks its pages where they paint without compositing, before
  // its own page scripts.
  if (keltrove::framework::gtk::paints_in_software(settings)) {
    add_script(content, std::string(keltrove::framework::gtk::software_painting_script()));
  }
  if (!script.empty()) add_script(content, script);
  if (still) add_style(content, kStill);
  if (!style.empty()) add_style(content, style.c_str());

  if (!features.empty()) {
    WebKitFeatureList* all = webkit_settings_get_all_features();
    for (gsize i = 0; i < webkit_feature_list_get_length(all); ++i) {
      WebKitFeature* feature = webkit_feature_list_get(all, i);
      for (const auto& id : features) {
        if (id == webkit_feature_get_identifier(feature)) webkit_settings_set_feature_enabled(settings, feature, TRUE);
      }
    }
    webkit_feature_list_unref(all);
  }

  g_window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(g_window, "Keltrove");
  gtk_window_set_decorated(g_window, FALSE);
  gtk_window_set_default_size(g_window, 1480, 920);
  gtk_window_set_position(g_window, GTK_WIN_POS_CENTER);
  g_signal_connect(g_window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content, "settings", settings, nullptr));
  g_object_unref(content);
  g_object_unref(settings);
  gtk_container_add(GTK_CONTAINER(g_window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), ("trellis://localhost" + path).c_str());
  gtk_widget_show_all(GTK_WIDGET(g_window));

  GIOChannel* input = g_io_channel_unix_new(0);
  g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), on_command, nullptr);
  gtk_main();
  g_io_channel_unref(input);
  return 0;
}
