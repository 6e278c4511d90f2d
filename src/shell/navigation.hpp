#pragma once
// Which origin the client talks to and how the main window is kept in its
// desktop variant: every page of the web application it shows carries
// `desktop_client=1` and `client_shell=<shell word>`.
//
// Everything here is pure. The main window wires the two decision functions
// to the engine's navigation and page-load hooks; this layer sits below the
// shared state because the preferences normalise through
// `normalize_web_origin`.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/url.hpp"

namespace keltrove::shell {

inline constexpr std::string_view kUnsupportedDesktopTarget = "Unsupported desktop navigation target.";
inline constexpr std::string_view kRouteOffOrigin = "Desktop routes must stay on the configured Keltrove origin.";
inline constexpr std::string_view kDefaultRoute = "/dashboard/files";
// The old local development server; links to it are moved onto the service.
inline constexpr std::uint16_t kDevelopmentPort = 8000;

// The origin to talk to for a configured `web_base_url`. Only the public
// origin is accepted, so every input ends up there; never fails.
std::string normalize_web_origin(std::string_view text);

// localhost, ::1 (bracketed or not) or 127.*, after trimming and ASCII
// lower-casing. An absent host is not loopback.
bool is_loopback_host(std::optional<std::string_view> host);

// Equal schemes, both hosts present and equal ignoring ASCII case, equal
// ports with an absent port read as the scheme's default.
bool same_origin(const base::Url& a, const base::Url& b);

// True for the web application's public browser routes (/share, /folder, /u,
// /upload-link, /embed, exactly or below them). Case-sensitive.
bool classify_route_path(std::string_view path);

// None for anything but http(s). A URL of the legacy development origin
// (loopback host, port 8000) is moved onto the configured origin unless that
// origin is itself on a loopback host.
std::optional<base::Url> normalize_desktop_url(const base::Url& configured_origin, const base::Url& url);

// Drops every earlier `client_shell`/`desktop_client` pair and appends the
// two desktop pairs; other pairs keep their order, the fragment stays.
void add_desktop_query_flags(base::Url& url);

// The URL the main window must show instead of `url`, or none when `url` may
// stay. Stable: a returned URL maps to none.
std::optional<base::Url> rewrite_desktop_url(const base::Url& configured_origin, const base::Url& url);

// The URL of `route` (none: `launch_path`) on the origin of `web_base_url`,
// with the desktop pairs unless it is a public route; or the error text.
std::expected<std::string, std::string> desktop_route_url(std::string_view web_base_url,
                                                          std::string_view launch_path,
                                                          std::optional<std::string_view> route);

// What a navigation hook of the main window must do.
enum class NavigationAction {
  Allow,
  // Cancel this navigation and navigate to `url` later from a task
  // (the navigation hook must not navigate from inside its own call).
  CancelAndReopen,
  // Navigate the same web view to `url` at once, on the calling thread.
  ReopenNow,
};

struct NavigationDecision {
  NavigationAction action = NavigationAction::Allow;
  std::string url;  // empty for Allow

  bool operator==(const NavigationDecision&) const = default;
};

// Decision of `on_main_navigation` for a navigation about to start: Allow
// (the hook returns true) or CancelAndReopen (it returns false and hands
// `url` to `spawn_main_navigation`). Text the URL parser refuses is allowed.
NavigationDecision decide_main_navigation(const base::Url& configured_origin, std::string_view target);

// Decision of `on_main_page_load`, whatever the event kind: Allow or
// ReopenNow.
NavigationDecision decide_main_page_load(const base::Url& configured_origin, std::string_view page_url);

}  // namespace keltrove::shell
