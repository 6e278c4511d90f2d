// Opens one frameless window on the files of a folder served from the
// embedded origin, with a tray icon; for looking at the backend by hand.
//   kt_gtk_demo [folder] [page]
#include <cstdio>
#include <fstream>
#include <sstream>

#include "framework/app.hpp"
#include "framework/gtk/gtk_backend.hpp"

using namespace keltrove::framework;

// Arguments: the served folder (default ".") and the start page (default index.html).
int main(int argc, char** argv) {
  const std::string folder = argc > 1 ? argv[1] : ".";
  const std::string page = argc > 2 ? argv[2] : "index.html";
  Context context;
  context.product_name = "Trellis Demo";
  context.version = "0.0.1";
  context.identifier = "org.example.trellis-demo";
  // The demo's own pages only.
  context.check_access = [](const AccessRequest& request) {
    AccessDecision decision;
    decision.allowed = request.local;
    return decision;
  };
  context.serve_asset = [folder](std::string_view path) -> std::optional<Asset> {
    std::string key(path);
    // "/" and any path containing ".." are served as /index.html. The returned key is that
    // substituted path, and the backend derives the MIME type from the key.
    if (key == "/" || key.find("..") != std::string::npos) key = "/index.html";
    // The folder is prefixed as plain text to a key that starts with '/'. Example: folder "site"
    // and key "/a.css" read site/a.css.
    std::ifstream in(folder + key, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return Asset{key, bytes.str()};
  };
  Builder builder(gtk::make_gtk_backend());
  // Handles the quit command alone; returning false reports any other command as not handled here.
  builder.invoke_handler([](App& app, Invocation& call) {
    if (call.command == "quit") {
      // The call is resolved before the exit is requested, so the page receives its reply.
      call.responder.resolve(nullptr);
      app.exit(0);
      return true;
    }
    return false;
  });
  builder.setup([page](App& app) -> Result<> {
    WindowConfig config;
    config.label = "main";
    config.url = page;
    config.title = "Trellis Demo";
    config.width = 1000;
    config.height = 640;
    config.min_width = 600;
    config.min_height = 400;
    config.decorations = false;
    config.center = true;
    if (auto w = app.create_window(config); !w) return std::unexpected(w.error());
    TrayConfig tray;
    tray.id = "demo-tray";
    tray.tooltip = "Trellis Demo";
    tray.menu = {{"quit", "Quit"}};
    tray.menu_on_left_click = false;
    tray.on_menu = [](App& a, const std::string& id) {
      if (id == "quit") a.exit(0);
    };
    if (auto t = app.create_tray(tray); !t) return std::unexpected(t.error());
    return {};
  });
  auto app = builder.build(context);
  // A build failure is printed to stderr and ends the process with status 101.
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().c_str());
    return 101;
  }
  return (*app)->run(nullptr);
}
