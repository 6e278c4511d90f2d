// The engine's own floor for the output relay: a bare WebKitGTK program that
// hands each progress record of a sync runtime's output to the page in the
// client's receiver script, one evaluation per record, as fast as the engine
// completes them, with as many evaluations in flight as the client allows.
// The output is read whole before the page loads, so neither the pipe nor
// the producer is part of the figure; the page times the records as it does
// for the client.
//
//   relay_floor [--in-flight N] URL < OUTPUT
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "sync_runtime/relay.hpp"

namespace {

// The relay's record cost beyond its text (see relay.cpp).
constexpr std::size_t kRecordOverhead = 64;

// The page's own script calls the bridge to start the sync; here nothing
// answers it but a settled promise.
constexpr const char* kNoBridge =
    "window.__TRELLIS_INTERNALS__ = { invoke: function () { return Promise.resolve(null); } };";

struct Flood {
  WebKitWebView* view = nullptr;
  std::vector<std::string> scripts;
  std::vector<std::size_t> costs;  // what the relay counts for each record
  std::size_t next = 0;
  std::size_t done = 0;
  std::size_t in_flight = 0;
  std::size_t in_flight_cost = 0;
  std::size_t limit_scripts = 0;
  std::size_t limit_bytes = 0;
  bool started = false;
  bool sending = false;
};

void send_more(Flood& flood);

void finished(GObject* source, GAsyncResult* result, gpointer data) {
  auto& flood = *static_cast<Flood*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value != nullptr) g_object_unref(value);
  if (error != nullptr) g_error_free(error);
  // The engine finishes them in the order they were handed over.
  --flood.in_flight;
  flood.in_flight_cost -= flood.costs[flood.done++];
  send_more(flood);
}

void send_more(Flood& flood) {
  if (flood.sending) return;
  flood.sending = true;
  while (flood.next < flood.scripts.size()) {
    const std::size_t cost = flood.costs[flood.next];
    if (flood.in_flight > 0 &&
        (flood.in_flight >= flood.limit_scripts || flood.in_flight_cost + cost > flood.limit_bytes)) {
      break;
    }
    const std::string& script = flood.scripts[flood.next++];
    ++flood.in_flight;
    flood.in_flight_cost += cost;
    webkit_web_view_evaluate_javascript(flood.view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, finished, &flood);
  }
  flood.sending = false;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto& flood = *static_cast<Flood*>(data);
  if (event != WEBKIT_LOAD_FINISHED || flood.started) return;
  flood.started = true;
  send_more(flood);
}

}  // namespace

int main(int argc, char** argv) {
  const bool sized = argc == 4 && std::string_view(argv[1]) == "--in-flight";
  if (argc != 2 && !sized) {
    std::fprintf(stderr, "usage: %s [--in-flight N] URL < OUTPUT\n", argv[0]);
    return 2;
  }
  const char* url = argv[argc - 1];
  gtk_init(&argc, &argv);

  Flood flood;
  const keltrove::sync_runtime::RelayLimits limits;
  // The client's bound unless told otherwise (a sweep of the bound).
  flood.limit_scripts = sized ? std::stoul(argv[2]) : limits.in_flight_scripts;
  flood.limit_bytes = limits.in_flight_bytes;
  constexpr std::string_view kPrefix = "progress=";
  for (std::string line; std::getline(std::cin, line);) {
    if (!line.starts_with(kPrefix)) continue;
    const std::string_view record = std::string_view(line).substr(kPrefix.size());
    flood.scripts.push_back(keltrove::sync_runtime::receiver_script(record));
    flood.costs.push_back(record.size() + kRecordOverhead);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* script = webkit_user_script_new(kNoBridge, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  // The client's main window: undecorated, 1480 × 920.
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Keltrove");
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(window), 1480, 920);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
  g_object_unref(content);
  flood.view = WEBKIT_WEB_VIEW(view);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &flood);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
