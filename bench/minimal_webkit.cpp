// The smallest WebKitGTK program that shows the client's start page: one
// undecorated window of the client's size with one web view, the page bytes
// read from dist/ with the same placeholders filled in, served on the same
// custom scheme. The start-up benchmark compares the client against it.
//
//   minimal_webkit DIST_DIR ORIGIN [SHELL]
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

#include "embedded_pages.hpp"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s DIST_DIR ORIGIN [SHELL]\n", argv[0]);
    return 2;
  }
  bench::EmbeddedPages pages(argv[2], argc > 3 ? argv[3] : "webview");
  pages.load(argv[1]);
  gtk_init(&argc, &argv);

  WebKitWebContext* context = webkit_web_context_get_default();
  pages.serve_on(context, "trellis");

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
