#pragma once
// The three initialisation scripts of the main window, embedded at build time
// from src/shell/scripts with the build constants filled in.
#include <array>
#include <string>
#include <string_view>

namespace keltrove::shell {

// Marker in the platform template, written twice: the root element's
// attribute value and the global's value.
inline constexpr std::string_view kPlatformPlaceholder = "__KT_PLATFORM__";

// The platform script as embedded, placeholders still in it.
std::string_view platform_script_template();

// The platform template with every placeholder replaced by `platform`.
std::string make_platform_script(std::string_view platform);

// The final scripts, in the order the main window registers them. The
// platform script is made from its template on first use with the platform
// the client reports (identity::kPlatform); the other two are used as they
// stand.
std::string_view platform_script();
std::string_view bridge_script();
std::string_view offline_overlay_script();

// All three, in registration order.
std::array<std::string_view, 3> init_scripts();

}  // namespace keltrove::shell
