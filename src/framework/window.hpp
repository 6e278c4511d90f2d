#pragma once
// Windows and their web views, looked up by label.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/types.hpp"

namespace keltrove::framework {

enum class ProgressState { None, Normal, Indeterminate, Paused, Error };

enum class PageLoadPhase { Started, Finished };

// Screen geometry in physical pixels.
struct Point {
  std::int64_t x = 0;
  std::int64_t y = 0;
};

struct Extent {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
};

struct Monitor {
  std::optional<std::string> name;
  Point position;
  Extent size;
  // The part not taken by panels and docks.
  Point work_position;
  Extent work_size;
  double scale_factor = 1;
};

// What the page-facing window and web-view getters report.
struct WindowFacts {
  std::string title;
  double scale_factor = 1;
  // The client area and the whole window, in screen coordinates.
  Point inner_position;
  Extent inner_size;
  Point outer_position;
  Extent outer_size;
  // The web view, relative to the window's client area.
  Point webview_position;
  Extent webview_size;
  bool fullscreen = false;
  bool focused = false;
  bool decorated = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool enabled = true;
  bool always_on_top = false;
  std::optional<Monitor> monitor;
};

// The screen as a whole: monitors, pointer and colour scheme.
struct ScreenFacts {
  std::vector<Monitor> monitors;
  std::optional<std::size_t> primary;  // index into `monitors`
  Point cursor;
  bool dark = false;
};

struct WindowConfig {
  std::string label;
  // An absolute URL, or a path relative to the embedded origin ("splash.html").
  std::string url;
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  bool resizable = true;
  bool decorations = true;
  bool shadow = true;
  bool center = false;
  bool visible = true;
  bool focus = true;
  bool skip_taskbar = false;
  std::optional<std::string> user_agent;
  // Run in the top frame only, at document start, in this order.
  std::vector<std::string> init_scripts;
  // Main-frame navigations only; false cancels the navigation.
  std::function<bool(const std::string& url)> on_navigation;
  std::function<void(const std::string& url, PageLoadPhase phase)> on_page_load;
  // A main-frame load that failed on the network (not one on_navigation
  // refused, not a cancelled one): the HTML to show in its place, or none
  // for the engine's own error page. Whichever shows is no page of the failed
  // address: the access check, on_page_load and url() see it as about:blank.
  std::function<std::optional<std::string>(const std::string& failed_url)> error_document;
};

// Called once, on the UI thread, when the engine is done with a script:
// true when it ran, false when it could not be run (a syntax error, a web
// process that went away, a window that closed first).
using EvalDone = std::function<void(bool ran)>;

// Asked on the UI thread, right before the engine gets a script, with the
// address of the document then committed: false drops the script (`done`
// then reports false), so data meant for one page never runs in another.
using EvalGate = std::function<bool(const std::string& committed_url)>;

// A handle to one window with its web view. Every operation may be called
// from any thread; the backend carries it out on the UI thread.
class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;

  virtual Result<> show() = 0;
  virtual Result<> hide() = 0;
  virtual Result<> set_focus() = 0;
  virtual Result<> minimize() = 0;
  virtual Result<> unminimize() = 0;
  virtual Result<> maximize() = 0;
  virtual Result<> unmaximize() = 0;
  virtual Result<> toggle_maximize() = 0;
  virtual Result<> set_skip_taskbar(bool skip) = 0;
  virtual Result<> start_dragging() = 0;
  virtual Result<> close() = 0;
  virtual Result<> set_progress_bar(ProgressState state, std::optional<std::uint64_t> progress) = 0;
  virtual Result<bool> is_maximized() const = 0;
  virtual Result<bool> is_minimized() const = 0;
  virtual Result<bool> is_visible() const = 0;
  // Title, geometry and flags, read on the UI thread.
  virtual Result<WindowFacts> facts() const { return fail("window details are not available"); }

  // Web view.
  virtual Result<> navigate(const std::string& url) = 0;
  // Queues the script for the current document; scripts run in FIFO order.
  virtual Result<> eval(const std::string& script) = 0;
  // The same, and `done` once the engine has finished with the script, so a
  // caller can bound what it has handed over. Not called when queuing fails.
  // Without an engine that reports it, the script counts as done at once.
  virtual Result<> eval_then(const std::string& script, EvalDone done) {
    auto queued = eval(script);
    if (queued && done) done(true);
    return queued;
  }
  // As eval_then, for the document that `gate` accepts only. Without an
  // engine queue of its own, the address is looked at when the call is made.
  virtual Result<> eval_gated(const std::string& script, EvalGate gate, EvalDone done) {
    if (gate) {
      auto current = url();
      if (!current || !gate(*current)) {
        if (done) done(false);
        return {};
      }
    }
    return eval_then(script, std::move(done));
  }
  virtual Result<std::string> url() const = 0;
};

enum class WindowEventKind { CloseRequested, Destroyed, Focused, Blurred, Resized, Moved };

struct WindowEvent {
  WindowEventKind kind;
  // For CloseRequested: set by a hook to keep the window open.
  bool close_prevented = false;
  void prevent_close() { close_prevented = true; }
};

}  // namespace keltrove::framework
