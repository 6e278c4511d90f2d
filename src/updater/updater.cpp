// Update installation is not part of this build yet: an installer can be
// prepared and downloaded, but nothing is ever run from it.
#include "updater/updater.hpp"

#include <filesystem>

#include "lib/preferences.hpp"
#include "shell/prepared_targets.hpp"

namespace keltrove::updater {

base::CommandResult prepare_update_target(lib::AppState& state, const std::string& file_name) {
  const auto folder = lib::app_data_dir() / "updates";
  auto prepared = shell::prepare_unique_target(state.prepared_targets, folder, file_name,
                                              shell::PreparedTargetKind::Update);
  if (!prepared) return base::command_error(prepared.error());
  return *prepared;
}

namespace {

base::CommandResult install(lib::AppState& state, const std::string& path) {
  static constexpr shell::PreparedTargetKind kUpdateOnly[] = {shell::PreparedTargetKind::Update};
  auto checked = shell::check_prepared_target(state.prepared_targets, path, kUpdateOnly);
  if (!checked) return base::command_error(checked.error());
  std::error_code ec;
  if (!std::filesystem::is_regular_file(*checked, ec)) return base::command_error("Update installer not found.");
  return base::command_error("Installing updates is not available in this build of Keltrove.");
}

}  // namespace

base::CommandResult install_downloaded_update(lib::AppState& state, framework::App&, const std::string& path) {
  return install(state, path);
}

base::CommandResult install_downloaded_update_and_quit(lib::AppState& state, framework::App&,
                                                       const std::string& path) {
  return install(state, path);
}

}  // namespace keltrove::updater
