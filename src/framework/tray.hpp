#pragma once
// Tray icon and its menu.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "framework/types.hpp"

namespace keltrove::framework {

class App;

struct MenuItem {
  std::string id;
  std::string text;
  // A separator line; id and text are not used.
  bool separator = false;
};

enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Up, Down };

struct TrayEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  Kind kind = Kind::Click;
  MouseButton button = MouseButton::Left;
  ButtonState state = ButtonState::Up;
};

struct TrayConfig {
  std::string id;
  std::optional<Icon> icon;
  std::optional<std::string> tooltip;
  std::vector<MenuItem> menu;
  // Whether a left click opens the menu (otherwise only the right button does).
  bool menu_on_left_click = true;
  std::function<void(App&, const std::string& item_id)> on_menu;
  std::function<void(App&, const TrayEvent&)> on_event;
  // Called on the UI thread whenever is_shown() changes.
  std::function<void(App&, bool shown)> on_shown_changed;
};

class Tray {
 public:
  virtual ~Tray() = default;
  virtual const std::string& id() const = 0;
  virtual Result<> set_tooltip(std::optional<std::string> tooltip) = 0;
  // Whether a tray host shows the icon now: the icon is registered with the
  // desktop's watcher and a host is registered there to show it. Without one
  // the user has no icon to bring a hidden window back with.
  virtual bool is_shown() const = 0;
};

}  // namespace keltrove::framework
