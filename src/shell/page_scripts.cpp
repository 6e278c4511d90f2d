/*
 * Returns the main window's three initialisation scripts from the embedded texts. The platform
 * script is built once from its template, with each placeholder replaced by the client's platform.
 */
#include "shell/page_scripts.hpp"

#include "base/identity.hpp"
#include "shell/page_scripts_data.hpp"

namespace keltrove::shell {

std::string_view platform_script_template() { return embedded::k_platform; }

std::string make_platform_script(std::string_view platform) {
  std::string text(embedded::k_platform);
  // The search resumes after the inserted text, so a platform string that itself contains the
  // placeholder is not replaced again.
  for (auto at = text.find(kPlatformPlaceholder); at != std::string::npos;
       at = text.find(kPlatformPlaceholder, at + platform.size())) {
    text.replace(at, kPlatformPlaceholder.size(), platform);
  }
  return text;
}

std::string_view platform_script() {
  static const std::string script = make_platform_script(identity::kPlatform);
  return script;
}

std::string_view bridge_script() { return embedded::k_bridge; }

std::string_view offline_overlay_script() { return embedded::k_offline_overlay; }

std::array<std::string_view, 3> init_scripts() {
  return {platform_script(), bridge_script(), offline_overlay_script()};
}

}  // namespace keltrove::shell
