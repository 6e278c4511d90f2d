#pragma once
// The one main window and the ways the rest of the system reaches it.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/url.hpp"
#include "framework/app.hpp"
#include "lib/preferences.hpp"

namespace keltrove::shell {

inline constexpr char kMainWindowLabel[] = "main";
inline constexpr char kMainWindowMissing[] = "Main window not available.";
// Shown once per run, the first time the window goes to the tray.
inline constexpr char kHideToTrayNotice[] =
    "Keltrove laeuft weiter im Hintergrund. Ueber das Tray-Symbol kannst du das Fenster jederzeit wieder oeffnen.";

// The web view's user agent, also sent by the update check:
// product name, "Desktop", the shell word capitalised, "/", version.
std::string desktop_user_agent();

// The setup hook: creates the main window on the start page, then the tray.
framework::Result<> setup_app(framework::App& app, const lib::ClientPreferences& preferences);
std::shared_ptr<framework::Window> main_window(framework::App& app);
std::expected<void, std::string> show_main_window(framework::App& app);
std::expected<void, std::string> hide_main_window_to_tray(framework::App& app);
// Whether a tray host shows the tray icon now.
bool tray_icon_shown(framework::App& app);
// A close request of the main window (the system's, or the page's close
// button): hides it to the tray where a tray host shows the icon; without
// one, asks the framework to exit with status 0, as the tray's Quit does.
std::expected<void, std::string> close_main_window_request(framework::App& app);
// May be called from any thread; the script runs later on the UI thread, and
// only in a document of the service's or the embedded origin (the pages the
// access table grants): in any other it is dropped, `refused` is called and
// `done` reports false.
framework::Result<> eval_in_main_webview(framework::App& app, framework::Window& window, const std::string& script);
// The same, with `done` on the UI thread once the engine has finished with it.
framework::Result<> eval_in_main_webview(framework::App& app, framework::Window& window, const std::string& script,
                                         framework::EvalDone done, std::function<void()> refused = {});
// The text a command fails with when the web view refused the script: the
// framework's own words, unchanged.
inline std::string eval_error_text(const std::string& framework_error) { return framework_error; }
// "window.location.replace(\"<url>\");" with quotes and backslashes escaped:
// sends the main window's page to `url` without a history entry.
std::string location_replace_script(std::string_view url);
// What the main window shows in place of a page of the service that could not
// be loaded: an empty dark page in `locale`'s language (de, en, es or pt,
// German otherwise) carrying the failed address, on which the offline notice
// shows at once and waits for the service. None for other addresses, which
// get the engine's own error page.
std::optional<std::string> offline_error_document(const base::Url& configured_origin, const std::string& failed_url,
                                                  std::string_view locale);
void on_main_window_event(framework::App& app, framework::Window& window, framework::WindowEvent& event);

}  // namespace keltrove::shell
