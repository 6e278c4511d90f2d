// How the web views render: with the engine's GL compositing only where a GPU
// can carry it.
#include <string_view>
#include <system_error>

#include "framework/gtk/gtk_internal.hpp"

namespace keltrove::framework::gtk {

std::optional<WebKitHardwareAccelerationPolicy> acceleration_policy_for(const std::filesystem::path& dri_folder) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dri_folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (std::string_view(it->path().filename().native()).starts_with("renderD")) return std::nullopt;
  }
  return WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
}

void apply_acceleration_policy(WebKitSettings* settings) {
  // Looked at once, so that every view of a run renders alike.
  static const auto policy = acceleration_policy_for("/dev/dri");
  if (policy) webkit_settings_set_hardware_acceleration_policy(settings, *policy);
}

bool paints_in_software(WebKitSettings* settings) {
  return webkit_settings_get_hardware_acceleration_policy(settings) == WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
}

std::string_view software_painting_script() {
  return "(function () {\n"
         "  try {\n"
         "    document.documentElement.setAttribute('data-kt-painting', 'software');\n"
         "  } catch (_ignored) {\n"
         "    // A document without a root element simply stays unmarked.\n"
         "  }\n"
         "})();\n";
}

}  // namespace keltrove::framework::gtk
