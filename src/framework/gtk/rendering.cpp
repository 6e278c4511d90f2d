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

}  // namespace keltrove::framework::gtk
