// Starting a cloud-drive session and the two page commands of the drive.
#include "cloud_drive_windows/session.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <system_error>
#include <thread>

#include "base/identity.hpp"
#include "base/os_error.hpp"
#include "cloud_drive_windows/callbacks.hpp"
#include "cloud_drive_windows/cloud_drive.hpp"
#include "cloud_drive_windows/sync_root.hpp"
#include "cloud_drive_windows/work_loop.hpp"
#include "drive/drive.hpp"
#include "cloud_drive_windows/session_slots.hpp"
#include "cloud_drive_windows/placeholder_toolkit.hpp"
#include "platform/cloud_files/cloud_files.hpp"
#include "platform/cloud_files/fuse_front.hpp"
#include "platform/cloud_files/path_rules.hpp"
#include "platform/file_manager.hpp"
#include "sync_runtime/relay.hpp"

namespace keltrove::cloud_drive {
namespace {

namespace cf = platform::cloud_files;
namespace fs = std::filesystem;

constexpr char kNotCreatedPrefix[] = "The Keltrove folder could not be created: ";
constexpr char kRegistrationThreadFailed[] = "Windows registration thread failed.";
constexpr char kRegistrationRefusedPrefix[] = "Windows refused to register the Keltrove folder: ";
constexpr char kNotConnectedPrefix[] = "The Keltrove folder could not be connected: ";
constexpr char kNotRunningText[] = "The network drive is not running.";
constexpr char kSessionLockText[] = "lock";
constexpr std::uint32_t kConnectFlags = cf::kConnectFlagRequireProcessInfo | cf::kConnectFlagRequireFullFilePath;

// The executable's path and ",0": its first icon.
std::string icon_resource() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : exe.string() + ",0";
}

// Undoes a start whose threads could not all be started: nothing of it may
// keep running without a session that a stop would find.
void abandon_start(const std::shared_ptr<CloudDrive>& drive, cf::ConnectionKey key, std::vector<std::thread>& threads) {
  drive->stop = true;
  (void)cf::disconnect_sync_root(key);
  for (auto& t : threads) t.join();
  (void)current_cloud_drive().set(nullptr);
}

}  // namespace

std::expected<fs::path, std::string> start_cloud_drive(CloudDriveConfig config) {
  stop_cloud_drive();

  // A client killed with the drive connected leaves its mount behind; until
  // it is detached, even creating the folder fails.
  if (cf::fuse_front_enabled()) cf::detach_stale_mount(config.folder);
  std::error_code ec;
  // The user's alone, as the mount is: other users cannot enter a mount of
  // the user's, and the folder holds the same files while it is not mounted.
  if (config.folder.has_parent_path()) fs::create_directories(config.folder.parent_path(), ec);
  if (ec) return std::unexpected(kNotCreatedPrefix + base::os_error_text(ec));
  if (::mkdir(config.folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(kNotCreatedPrefix + base::last_os_error_text());
  }
  fs::path root = fs::canonical(config.folder, ec);
  root = ec ? config.folder : cf::path_rules::strip_verbatim_prefix(root);

  auto id = sync_root_id(config.account);
  if (!id) return std::unexpected(id.error());

  SyncRootRegistration registration{*id, root, config.display_name, config.icon_resource, config.version};
  auto registered = on_registration_thread([&] { return register_sync_root(registration); });
  if (!registered) return std::unexpected(kRegistrationThreadFailed);
  if (!*registered) return std::unexpected(kRegistrationRefusedPrefix + registered->error());

  auto drive = std::make_shared<CloudDrive>(root, cf::path_rules::root_key(root),
                                            make_dav_client(config.port, config.session_secret, kMetadataTimeouts,
                                                            config.transfer_timeouts),
                                            config.log_sink, static_cast<std::uint32_t>(::getpid()), config.read_only,
                                            config.clock);
  drive->upload_stalled_after = config.upload_stalled_after;
  // Current before the connect, so callbacks that arrive at once find it.
  (void)current_cloud_drive().set(drive);
  auto key = cf::connect_sync_root(root, callback_table(), kConnectFlags);
  if (!key) {
    (void)current_cloud_drive().set(nullptr);
    return std::unexpected(kNotConnectedPrefix + key.error().text());
  }

  std::vector<std::thread> threads;
  try {
    threads.emplace_back([drive] {
      pthread_setname_np(pthread_self(), "kt-watch");
      folder_watcher(drive);
    });
    threads.emplace_back([drive] {
      pthread_setname_np(pthread_self(), "kt-sync");
      drive_worker_loop(drive);
    });
  } catch (const std::system_error& e) {
    abandon_start(drive, *key, threads);
    return std::unexpected(base::os_error_text(e.code()));
  }

  drive->refresh_requested = true;
  if (drive->log_sink) (*drive->log_sink)("info", "cloud drive connected at " + cf::path_rules::path_text(root));
  auto session = cloud_drive_session().lock();
  if (!session) {
    // A session nobody could stop would keep the folder connected for good.
    abandon_start(drive, *key, threads);
    return std::unexpected(kSessionLockText);
  }
  **session = CloudDriveSession{*id, std::move(threads), drive, *key};
  return root;
}

void remove_drive_placeholders(const fs::path& folder) {
  std::error_code ec;
  // Read beside the mount: the drive never waits on its own mount.
  fs::directory_iterator it(cf::path_beside_mount(folder), ec);
  if (ec) return;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path path = folder / it->path().filename();
    const auto state = local_placeholder_state(path);
    if (!state) continue;
    // Children before their folder.
    if (state->is_dir) remove_drive_placeholders(path);
    if (!state->is_placeholder) continue;
    if (!state->is_dir && state->partial) {
      // Its content is not all here; the server keeps it.
      fs::remove(cf::path_beside_mount(path), ec);
      ec.clear();
      continue;
    }
    (void)cf::revert_placeholder(path, cf::kRevertFlagNone);
  }
}

void forward_drive_log(framework::App& app, const std::string& level, const std::string& message) {
  sync_runtime::emit_runtime_log(app, level, message);
}

base::CommandResult mount_webdav_drive(framework::App& app, lib::DriveState& drive) {
  if (!drive::is_drive_running(drive)) return base::command_error(kNotRunningText);
  std::uint16_t port = 0;
  std::string secret;
  bool read_only = false;
  fs::path server_root;
  {
    auto slot = drive.drive.lock();
    if (!slot) return base::command_error(lib::kDriveLockFailed);
    if (!**slot) return base::command_error(kNotRunningText);
    port = (**slot)->port;
    secret = (**slot)->secret;
    read_only = (**slot)->read_only;
    server_root = (**slot)->local_root;
  }
  if (!cloud_drive_active()) {
    CloudDriveConfig config;
    // The folder the server was started with, whatever a new choice would
    // give now (after a removal it would pick another one): the server
    // refuses uploads from any other.
    config.folder = server_root.empty() ? choose_drive_folder() : server_root;
    config.session_secret = secret;
    config.account = "default";
    config.display_name = identity::kProductName;
    config.icon_resource = icon_resource();
    config.version = identity::kVersion;
    config.log_sink = std::make_shared<const DriveLogFunction>(
        [&app](const std::string& level, const std::string& message) { forward_drive_log(app, level, message); });
    config.port = port;
    config.read_only = read_only;
    auto started = start_cloud_drive(std::move(config));
    if (!started) return base::command_error(started.error());
  }
  const base::Json status = cloud_drive_status();
  if (auto path = status.find("path"); path != status.end() && path->is_string()) {
    (void)platform::make_file_manager()->show_folder(path->get<std::string>());
  }
  auto slot = drive.drive.lock();
  if (!slot) return base::command_error(lib::kDriveLockFailed);
  return drive::drive_status_json(**slot);
}

base::CommandResult remove_cloud_drive(lib::DriveState& drive) {
  std::optional<fs::path> path;
  std::string id;
  {
    auto session = cloud_drive_session().lock();
    if (!session) return base::command_error(kSessionLockText);
    if (**session) {
      (**session)->drive->removing = true;
      path = (**session)->drive->root;
      id = (**session)->sync_root_id;
    } else {
      path = registered_drive_path();
      auto own = sync_root_id("default");
      if (!own) return base::command_error(own.error());
      id = std::move(*own);
    }
  }
  // The walk runs while the session is still connected, so its own deletes
  // are acknowledged at once and none reaches the server.
  if (path && cloud_drive_active()) {
    remove_drive_placeholders(*path);
  } else if (path) {
    // Not connected: nothing answers for the placeholders, whose missing data
    // would read as zeros once they are plain files. They are walked where
    // they wait while the folder is not mounted, before it gets them back.
    if (cf::fuse_front_enabled()) cf::detach_stale_mount(*path);
    remove_drive_placeholders(*path);
    const fs::path held = cf::backing_folder_for(*path);
    std::error_code ec;
    if (!held.empty() && fs::is_directory(held, ec)) remove_drive_placeholders(held);
  }
  stop_cloud_drive();
  (void)on_registration_thread([&] { return unregister_sync_root(id); });
  if (path) (void)cf::unregister_sync_root_path(*path);
  auto slot = drive.drive.lock();
  if (!slot) return base::command_error(lib::kDriveLockFailed);
  return drive::drive_status_json(**slot);
}

}  // namespace keltrove::cloud_drive
