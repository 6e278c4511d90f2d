#include "shell/main_window.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

#include "base/identity.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "lib/app_state.hpp"
#include "shell/navigation.hpp"
#include "shell/page_scripts.hpp"
#include "shell/tray.hpp"

namespace keltrove::shell {
namespace {

constexpr char kFirstPage[] = "splash.html";
constexpr double kWidth = 1480;
constexpr double kHeight = 920;
constexpr double kMinWidth = 1180;
constexpr double kMinHeight = 760;

// The navigation hook must not navigate from inside its own call, so the
// rewritten URL is opened from a runtime task.
void spawn_main_navigation(framework::App& app, std::string url) {
  app.runtime().spawn([&app, url = std::move(url)] {
    if (auto window = main_window(app)) (void)window->navigate(url);
  });
}

// The language the user chose, as stored now; the start's choice when the
// stored preferences cannot be read.
std::string chosen_locale(framework::App& app, const std::string& at_start) {
  if (auto* state = app.try_state<lib::AppState>(); state != nullptr) {
    if (auto preferences = state->stored_preferences.lock()) return (*preferences)->preferred_locale;
  }
  return at_start;
}

std::string html_attribute(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

framework::WindowConfig main_window_config(framework::App& app, const base::Url& origin, const std::string& locale) {
  framework::WindowConfig config;
  config.label = kMainWindowLabel;
  config.url = kFirstPage;
  config.title = std::string(identity::kProductName);
  config.width = kWidth;
  config.height = kHeight;
  config.min_width = kMinWidth;
  config.min_height = kMinHeight;
  config.resizable = true;
  // The page draws its own title bar and window buttons.
  config.decorations = false;
  config.shadow = true;
  config.center = true;
  config.visible = true;
  config.focus = true;
  config.skip_taskbar = false;
  config.user_agent = desktop_user_agent();
  for (const auto script : init_scripts()) config.init_scripts.emplace_back(script);

  config.on_navigation = [app = &app, origin](const std::string& url) {
    auto decision = decide_main_navigation(origin, url);
    if (decision.action != NavigationAction::CancelAndReopen) return true;
    spawn_main_navigation(*app, std::move(decision.url));
    return false;
  };
  // Reopened at once in the same web view; only this window carries the hook.
  config.on_page_load = [app = &app, origin](const std::string& url, framework::PageLoadPhase) {
    const auto decision = decide_main_page_load(origin, url);
    if (decision.action != NavigationAction::ReopenNow) return;
    if (auto window = main_window(*app)) (void)window->navigate(decision.url);
  };
  config.error_document = [app = &app, origin, locale](const std::string& url) {
    return offline_error_document(origin, url, chosen_locale(*app, locale));
  };
  return config;
}

}  // namespace

std::string desktop_user_agent() {
  std::string shell(identity::kClientShell);
  if (!shell.empty()) shell[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(shell[0])));
  return std::string(identity::kProductName) + "Desktop" + shell + "/" + std::string(identity::kVersion);
}

framework::Result<> setup_app(framework::App& app, const lib::ClientPreferences& preferences) {
  const std::string origin_text = normalize_web_origin(preferences.web_base_url);
  auto origin = base::Url::parse(origin_text);
  if (!origin) return framework::fail(origin.error());

  if (auto created = app.create_window(main_window_config(app, *origin, preferences.preferred_locale)); !created) {
    return framework::fail(created.error());
  }
  if (auto tray = create_main_tray(app); !tray) return tray;
  return {};
}

std::shared_ptr<framework::Window> main_window(framework::App& app) { return app.window(kMainWindowLabel); }

std::expected<void, std::string> show_main_window(framework::App& app) {
  auto window = main_window(app);
  if (!window) return std::unexpected(std::string(kMainWindowMissing));
  (void)window->set_skip_taskbar(false);
  // Does nothing to a window that is not minimised.
  (void)window->unminimize();
  if (auto shown = window->show(); !shown) return std::unexpected(shown.error());
  if (auto focused = window->set_focus(); !focused) return std::unexpected(focused.error());
  return {};
}

std::expected<void, std::string> hide_main_window_to_tray(framework::App& app) {
  auto window = main_window(app);
  if (!window) return std::unexpected(std::string(kMainWindowMissing));
  // With no tray host showing the icon, a hidden window could only come back
  // through a second launch: it stays in the taskbar, minimised, and the
  // notice about the tray icon is kept for a hide that has one.
  if (!tray_icon_shown(app)) {
    if (auto minimized = window->minimize(); !minimized) return std::unexpected(minimized.error());
    return {};
  }
  (void)window->set_skip_taskbar(true);
  if (auto hidden = window->hide(); !hidden) return std::unexpected(hidden.error());

  auto* notice = app.try_state<lib::TrayNoticeState>();
  if (notice == nullptr) return {};
  auto shown = notice->notice_shown.lock();
  if (!shown) return {};
  if (!**shown) {
    framework::Notification notification;
    notification.title = std::string(identity::kProductName);
    notification.body = std::string(kHideToTrayNotice);
    // Displayed later from a runtime task; a refusal is not the hide's failure.
    (void)app.notify(std::move(notification));
    **shown = true;
  }
  return {};
}

framework::Result<> eval_in_main_webview(framework::App& app, framework::Window& window, const std::string& script) {
  return eval_in_main_webview(app, window, script, nullptr);
}

framework::Result<> eval_in_main_webview(framework::App& app, framework::Window& window, const std::string& script,
                                         framework::EvalDone done, std::function<void()> refused) {
  // The framework queues it for the UI thread when called from elsewhere and
  // asks the gate there, about the document the script would run in.
  auto gate = [&app, label = window.label(), refused = std::move(refused)](const std::string& url) {
    if (app.page_granted(label, url)) return true;
    if (refused) refused();
    return false;
  };
  return window.eval_gated(script, std::move(gate), std::move(done));
}

std::string location_replace_script(std::string_view url) {
  std::string script = "window.location.replace(\"";
  for (char c : url) {
    if (c == '"' || c == '\\') script += '\\';
    script += c;
  }
  script += "\");";
  return script;
}

std::optional<std::string> offline_error_document(const base::Url& configured_origin, const std::string& failed_url,
                                                  std::string_view locale) {
  auto failed = base::Url::parse(failed_url);
  if (!failed) return std::nullopt;
  auto normalized = normalize_desktop_url(configured_origin, *failed);
  if (!normalized || !same_origin(*normalized, configured_origin)) return std::nullopt;
  // The start page's language rule.
  std::string language = base::ascii_lower(locale.substr(0, std::min<std::size_t>(2, locale.size())));
  if (language != "de" && language != "en" && language != "es" && language != "pt") language = "de";
  // Dark like the notice, so that nothing flashes white before it shows.
  return "<!doctype html><html lang=\"" + language + "\" data-kt-failed-address=\"" +
         html_attribute(failed->href()) +
         "\"><head><meta charset=\"utf-8\"><title>" + std::string(identity::kProductName) +
         "</title><style>html,body{margin:0;height:100%;background:#07030f;}</style></head><body></body></html>";
}

bool tray_icon_shown(framework::App& app) {
  auto tray = app.tray(kMainTrayId);
  return tray && tray->is_shown();
}

std::expected<void, std::string> close_main_window_request(framework::App& app) {
  if (tray_icon_shown(app)) return hide_main_window_to_tray(app);
  if (!main_window(app)) return std::unexpected(std::string(kMainWindowMissing));
  // No tray host shows the icon (a default GNOME session): a hidden or
  // minimised client would have no way out but a signal, so closing quits as
  // the tray's Quit does, and the next start opens the window again.
  app.exit(0);
  return {};
}

void on_main_window_event(framework::App& app, framework::Window& window, framework::WindowEvent& event) {
  if (window.label() != kMainWindowLabel || event.kind != framework::WindowEventKind::CloseRequested) return;
  // The window itself is never closed: it goes to the tray, or the whole
  // client ends through its exit path. A failed hide is dropped.
  event.prevent_close();
  (void)close_main_window_request(app);
}

}  // namespace keltrove::shell
