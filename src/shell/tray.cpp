/*
 * Builds the application's tray icon and answers its events. create_main_tray registers the icon
 * under kMainTrayId with an Open entry and a Quit entry split by a separator, and hands the
 * framework the three handlers below, which run on the UI thread. A menu choice, a released left
 * click or a left double click either quits or shows the main window again, and a tray that stops
 * being shown brings back a hidden window. update_tray_tooltip finds the icon again by the same
 * id, so it does nothing until create_main_tray has succeeded; show_system_notification only hands
 * a notification with trimmed text to the app.
 */
#include "shell/tray.hpp"

#include <utility>

#include "base/identity.hpp"
#include "base/text.hpp"
#include "shell/commands.hpp"
#include "shell/main_window.hpp"

namespace keltrove::shell {
namespace {

// Appended to the product name while a drive server runs; the dash is written as a Unicode escape,
// an en dash.
constexpr char kDriveActiveSuffix[] = " \u2013 network drive active";

// A menu entry whose only field set here is the separator flag; every other field keeps its
// default.
framework::MenuItem separator() {
  framework::MenuItem item;
  item.separator = true;
  return item;
}

}  // namespace

framework::Result<> create_main_tray(framework::App& app) {
  framework::TrayConfig config;
  config.id = kMainTrayId;
  config.icon = app.context().default_icon;
  config.tooltip = std::string(identity::kProductName);
  config.menu = {
      framework::MenuItem{kTrayRestoreItem, "Open " + std::string(identity::kProductName)},
      separator(),
      framework::MenuItem{kTrayQuitItem, "Quit"},
  };
  // Left click shows the window; only the right button opens the menu.
  config.menu_on_left_click = false;
  config.on_menu = on_tray_menu_event;
  config.on_event = on_tray_icon_event;
  config.on_shown_changed = on_tray_shown_changed;
  // The framework keeps the created icon registered for the whole run.
  if (auto created = app.create_tray(config); !created) return framework::fail(created.error());
  return {};
}

void on_tray_menu_event(framework::App& app, const std::string& item_id) {
  if (item_id == kTrayQuitItem) {
    app.exit(0);
  } else if (item_id == kTrayRestoreItem) {
    (void)show_main_window(app);
  }
}

void on_tray_icon_event(framework::App& app, const framework::TrayEvent& event) {
  using Kind = framework::TrayEvent::Kind;
  const bool left = event.button == framework::MouseButton::Left;
  // Only the release of a left click counts, so one click shows the window once and not on both
  // press and release; right clicks are left to the menu.
  const bool released_click = event.kind == Kind::Click && left && event.state == framework::ButtonState::Up;
  const bool double_click = event.kind == Kind::DoubleClick && left;
  if (released_click || double_click) (void)show_main_window(app);
}

void on_tray_shown_changed(framework::App& app, bool shown) {
  // Becoming shown needs nothing; only losing the icon matters.
  if (shown) return;
  auto window = main_window(app);
  if (!window) return;
  // A failed visibility query leaves the window alone; only a window confirmed hidden is shown.
  if (auto visible = window->is_visible(); visible && !*visible) (void)show_main_window(app);
}

void update_tray_tooltip(framework::App& app, bool drive_running) {
  auto tray = app.tray(kMainTrayId);
  // No icon under the id, for example when create_main_tray failed or has not run: there is
  // nothing to update.
  if (!tray) return;
  std::string text(identity::kProductName);
  if (drive_running) text += kDriveActiveSuffix;
  (void)tray->set_tooltip(std::move(text));
}

CommandResult show_system_notification(framework::App& app, const std::optional<std::string>& title,
                                       const std::optional<std::string>& body) {
  framework::Notification notification;
  // An absent or blank title falls back to the product name; a blank body is left unset rather
  // than sent as empty text.
  notification.title = title ? base::trim(*title) : std::string();
  if (notification.title.empty()) notification.title = std::string(identity::kProductName);
  if (body) {
    if (std::string text = base::trim(*body); !text.empty()) notification.body = std::move(text);
  }
  // Shown later from a runtime task; only a refused request is the page's error.
  if (auto accepted = app.notify(std::move(notification)); !accepted) return base::command_error(accepted.error());
  // Success replies null to the page.
  return base::Json(nullptr);
}

}  // namespace keltrove::shell
