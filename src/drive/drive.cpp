// The drive server's supervision. Starting a server is not part of this build
// yet; stopping, status and the exit path are, so the drive state is always
// handled the same way.
#include "drive/drive.hpp"

#include "base/text.hpp"
#include "cloud_drive_windows/cloud_drive.hpp"
#include "shell/tray.hpp"

namespace keltrove::drive {
namespace {

base::Json stopped_status() {
  return base::Json{{"running", false}, {"platform", "windows"}, {"cloudDrive", nullptr}};
}

}  // namespace

void stop_drives(lib::DriveState& state) {
  cloud_drive::stop_cloud_drive();
  auto slot = state.drive.lock();
  if (!slot) return;
  auto running = std::exchange(**slot, std::nullopt);
  slot.reset();
  if (!running) return;
  (void)running->child.kill();
  (void)running->child.wait();
}

bool is_drive_running(lib::DriveState& state) {
  auto slot = state.drive.lock();
  if (!slot || !**slot) return false;
  auto ended = (**slot)->child.try_wait();
  if (ended && !*ended) return true;
  **slot = std::nullopt;
  return false;
}

base::Json drive_status_json(lib::DriveState& state) {
  base::Json status = stopped_status();
  status["cloudDrive"] = cloud_drive::cloud_drive_status();
  if (!is_drive_running(state)) return status;
  auto slot = state.drive.lock();
  if (!slot || !**slot) return status;
  const RunningDrive& d = ***slot;
  const std::string port = std::to_string(d.port);
  status["running"] = true;
  status["port"] = d.port;
  status["url"] = "http://127.0.0.1:" + port + "/";
  status["mountUrl"] = "http://127.0.0.1:" + port + "/" + d.session_secret + "/";
  status["davUrl"] = "dav://127.0.0.1:" + port + "/" + d.session_secret + "/";
  status["username"] = d.username;
  status["password"] = d.session_secret;
  status["readOnly"] = d.read_only;
  status["mounted"] = d.mounted ? base::Json(*d.mounted) : base::Json(nullptr);
  return status;
}

base::CommandResult start_webdav_drive(framework::App&, lib::AppState&, lib::DriveState&,
                                       const lib::DriveStartPayload& payload) {
  if (base::is_blank(payload.umk_base64)) {
    return base::command_error("The decryption key is not available. Unlock your files and try again.");
  }
  return base::command_error("The network drive runtime is missing. Reinstall Keltrove to restore it.");
}

base::CommandResult stop_webdav_drive(framework::App& app, lib::DriveState& drive) {
  stop_drives(drive);
  shell::update_tray_tooltip(app, false);
  return drive_status_json(drive);
}

base::CommandResult get_webdav_drive_status(framework::App& app, lib::DriveState& drive) {
  const bool running = is_drive_running(drive);
  if (!running) shell::update_tray_tooltip(app, false);
  return drive_status_json(drive);
}

base::CommandResult mount_webdav_network_drive(lib::DriveState& drive) {
  if (!is_drive_running(drive)) return base::command_error("The network drive is not running.");
  return drive_status_json(drive);
}

}  // namespace keltrove::drive
