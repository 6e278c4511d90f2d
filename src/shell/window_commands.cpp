// Commands of the main window and of start at logon.
#include <algorithm>
#include <utility>

#include "base/text.hpp"
#include "lib/preferences.hpp"
#include "shell/commands.hpp"
#include "shell/main_window.hpp"
#include "shell/navigation.hpp"

namespace keltrove::shell {
namespace {

using base::command_error;
using base::Json;

// Upper bound for progress values; larger ones are clamped to it in set_main_window_progress, so
// 250 becomes 100.
constexpr std::uint64_t kMaxProgress = 100;

// Turns a missing main window into the kMainWindowMissing text, so every command can return that
// error unchanged.
std::expected<std::shared_ptr<framework::Window>, std::string> require_main_window(framework::App& app) {
  auto window = main_window(app);
  if (!window) return std::unexpected(std::string(kMainWindowMissing));
  return window;
}

// Maps the page's status text, trimmed and lowered, to a progress state: absent, blank or "none"
// clears the bar; "indeterminate", "paused" and "error" select their states; any other word, such
// as "downloading", means Normal.
framework::ProgressState progress_state(const std::optional<std::string>& status) {
  using framework::ProgressState;
  if (!status) return ProgressState::None;
  const std::string text = base::ascii_lower(base::trim(*status));
  if (text.empty() || text == "none") return ProgressState::None;
  if (text == "indeterminate") return ProgressState::Indeterminate;
  if (text == "paused") return ProgressState::Paused;
  if (text == "error") return ProgressState::Error;
  return ProgressState::Normal;
}

}  // namespace

// Loads the launch path of the configured web base URL in the main window by a full navigation
// with no route; replies true once navigate accepted it.
CommandResult begin_main_session(framework::App& app, lib::AppState& state) {
  auto prefs = lib::current_preferences(state);
  if (!prefs) return command_error(prefs.error());
  auto window = require_main_window(app);
  if (!window) return command_error(window.error());
  auto url = desktop_route_url(prefs->web_base_url, prefs->launch_path, std::nullopt);
  if (!url) return command_error(url.error());
  if (auto navigated = (*window)->navigate(*url); !navigated) return command_error(navigated.error());
  return Json(true);
}

CommandResult navigate_main_window(framework::App& app, lib::AppState& state, const std::optional<std::string>& route) {
  auto prefs = lib::current_preferences(state);
  if (!prefs) return command_error(prefs.error());
  auto window = require_main_window(app);
  if (!window) return command_error(window.error());
  // A view of the caller's route string, which lives until this command returns.
  std::optional<std::string_view> route_view;
  if (route) route_view = *route;
  auto url = desktop_route_url(prefs->web_base_url, prefs->launch_path, route_view);
  if (!url) return command_error(url.error());
  // Unlike begin_main_session, this changes the page by evaluating a script in the web view; only
  // the queueing can fail here, and that error becomes the command's reply.
  if (auto queued = eval_in_main_webview(app, **window, location_replace_script(*url)); !queued) {
    return command_error(eval_error_text(queued.error()));
  }
  // Focus is asked after the script is queued; a focus failure fails the command although the
  // navigation was already queued.
  if (auto focused = (*window)->set_focus(); !focused) return command_error(focused.error());
  return Json(true);
}

CommandResult minimize_main_window(framework::App& app) {
  auto window = require_main_window(app);
  if (!window) return command_error(window.error());
  if (auto done = (*window)->minimize(); !done) return command_error(done.error());
  return Json(nullptr);
}

CommandResult toggle_main_maximize(framework::App& app) {
  auto window = require_main_window(app);
  if (!window) return command_error(window.error());
  auto maximized = (*window)->is_maximized();
  if (!maximized) return command_error(maximized.error());
  // Flips the current state: a maximized window is restored, any other one is maximized.
  auto done = *maximized ? (*window)->unmaximize() : (*window)->maximize();
  if (!done) return command_error(done.error());
  return Json(nullptr);
}

CommandResult close_main_window(framework::App& app) {
  if (auto closed = close_main_window_request(app); !closed) return command_error(closed.error());
  return Json(nullptr);
}

CommandResult get_main_window_state(framework::App& app) {
  auto window = require_main_window(app);
  if (!window) return command_error(window.error());
  auto maximized = (*window)->is_maximized();
  if (!maximized) return command_error(maximized.error());
  return Json{{"isMaximized", *maximized}};
}

CommandResult set_main_window_progress(framework::App& app, const std::optional<std::string>& status,
                                       std::optional<std::uint64_t> progress) {
  auto window = require_main_window(app);
  if (!window) return command_error(window.error());
  // An absent progress is passed on as absent, so only the state is set.
  if (progress) progress = std::min(*progress, kMaxProgress);
  if (auto done = (*window)->set_progress_bar(progress_state(status), progress); !done) {
    return command_error(done.error());
  }
  return Json(nullptr);
}

CommandResult get_autostart_enabled(framework::App& app) {
  // Asks the app each time; nothing is cached here.
  auto enabled = app.autostart_enabled();
  if (!enabled) return command_error(enabled.error());
  return Json(*enabled);
}

CommandResult set_autostart_enabled(framework::App& app, bool enabled) {
  // A refused change is reported as its error without reading the setting back.
  if (auto changed = app.set_autostart(enabled); !changed) return command_error(changed.error());
  // The reply is what the facility reports afterwards, not what was asked for.
  return get_autostart_enabled(app);
}

}  // namespace keltrove::shell
