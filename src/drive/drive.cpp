// Supervision of the local drive server. The server holds the API token and
// the master key in its environment, so it never runs unsupervised: every
// start that does not end with a stored record ends the child again.
#include "drive/drive.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include "base/build_paths.hpp"
#include "base/guarded.hpp"
#include "base/log.hpp"
#include "base/os_error.hpp"
#include "base/text.hpp"
#include "base/user_dirs.hpp"
#include "drive/server_output.hpp"
#include "drive/server_record.hpp"
#include "drive/start_channel.hpp"
#include "lib/preferences.hpp"
#include "shell/navigation.hpp"
#include "shell/tray.hpp"
#include "sync_runtime/programs.hpp"
#include "sync_runtime/relay.hpp"
#include "sync_runtime/secrets.hpp"

namespace keltrove::drive {
namespace {

constexpr char kNoKeyText[] = "The decryption key is not available. Unlock your files and try again.";
constexpr char kRuntimeMissingText[] = "The network drive runtime is missing. Reinstall Keltrove to restore it.";
constexpr char kCouldNotStartPrefix[] = "The network drive could not be started: ";
constexpr char kStoppedDuringStartText[] = "The network drive stopped during start-up.";
constexpr char kNotInTimeText[] = "The network drive did not start in time. Check your connection and try again.";
// Lets the error-stream reader store the server's last words before the
// output reader reports them.
constexpr std::chrono::milliseconds kLastErrorGrace{150};

using ReadyOutcome = std::expected<base::Json, std::string>;
using ReadyChannel = OneShot<ReadyOutcome>;
using LastError = std::shared_ptr<base::Guarded<std::string>>;

// How long a running server may take to finish a request once asked to end.
constexpr std::chrono::milliseconds kServerStopGrace{1000};

// Closes the server's input, ends it with whatever it started and collects
// it; results are ignored. A server that never became ready has nothing to
// finish and is ended at once (`grace` zero). What it started in a group or
// session of its own is not in its group: it is read before the server goes
// (while it is still below it) and ended after, with whatever still carries
// the server's local root.
void end_server(platform::ChildProcess& child, const std::filesystem::path& local_root,
                unsigned long long start_time, std::chrono::milliseconds grace = std::chrono::milliseconds(0),
                bool by_local_root = true) {
  std::vector<platform::ProcessId> below;
  // Only while it is not collected does its pid name it.
  if (auto ended = child.try_wait(); ended && !*ended) below = platform::processes_below(child.pid());
  child.close_stdin();
  (void)child.end_group(grace);
  if (by_local_root) {
    (void)end_what_the_server_left(below, start_time, local_root, grace);
  } else {
    (void)platform::end_processes(below, grace, kServerStopGrace * 5);
  }
}

std::expected<std::string, std::string> locate_drive_script(framework::App& app) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const char* configured = std::getenv(kDriveScriptVariable);
  if (configured != nullptr) {
    if (fs::is_regular_file(configured, ec)) return sync_runtime::path_to_display_string(configured).string();
  }
  auto cli = sync_runtime::locate_sync_cli(app);
  if (!cli) return std::unexpected(cli.error());
  const fs::path script = fs::path(*cli).parent_path() / kDriveScriptName;
  if (fs::is_regular_file(script, ec)) return sync_runtime::path_to_display_string(script).string();
  // Where a distribution package installs it, after the place beside the runtime.
  const fs::path installed = fs::path(build::installed_lib_dir()) / "sync-client" / "src" / kDriveScriptName;
  if (fs::is_regular_file(installed, ec)) return sync_runtime::path_to_display_string(installed).string();
  std::string where = configured != nullptr && *configured != '\0'
                          ? std::string("no file is at ") + kDriveScriptVariable + " (" + configured + ")"
                          : std::string(kDriveScriptVariable) + " is not set";
  base::log::warning_once("drive server search",
                          "drive server not found: " + where + "; looked for it at " + script.string() + " and " +
                              installed.string() + ". The network drive and the cloud folder need the drive server " +
                              kDriveScriptName + ", which is not part of this package: set " + kDriveScriptVariable +
                              " to it, or put it beside the sync runtime's cli.mjs.");
  return std::unexpected(kRuntimeMissingText);
}

// Live reader threads; they reach the application, so tests wait for them.
std::atomic<std::size_t> g_live_readers{0};

struct ReaderCount {
  ReaderCount() { ++g_live_readers; }
  ~ReaderCount() { --g_live_readers; }
  ReaderCount(const ReaderCount&) = delete;
  ReaderCount& operator=(const ReaderCount&) = delete;
};

void dav_startup_reader(int fd, ReadyChannel::Sender sender, LastError last_error) {
  ReaderCount live;
  bool seen = false;
  sync_runtime::read_relay_lines(fd, [&](std::string_view line) {
    if (seen) return;
    if (auto ready = read_ready_line(line)) {
      (void)sender.send(std::move(*ready));
      seen = true;
    }
  });
  if (seen) return;
  std::this_thread::sleep_for(kLastErrorGrace);
  std::string text;
  if (auto stored = last_error->lock()) text = **stored;
  (void)sender.send(std::unexpected(text.empty() ? std::string(kStoppedDuringStartText) : std::move(text)));
}

void dav_stderr_reader(int fd, LastError last_error, framework::App* app) {
  ReaderCount live;
  sync_runtime::read_relay_lines(fd, [&](std::string_view line) {
    if (line.empty()) return;
    const std::string level = sync_runtime::classify_stderr_line(line);
    if (level != "warning") {
      if (auto stored = last_error->lock()) remember_error_line(**stored, line);
    }
    sync_runtime::emit_runtime_log(*app, level, line);
  }, [app](std::size_t count) {
    sync_runtime::emit_runtime_log(*app, "warning", sync_runtime::invalid_lines_notice(count, "drive server"));
  });
}

std::atomic<void (*)()> g_cloud_stop{nullptr};
std::atomic<base::Json (*)()> g_cloud_status{nullptr};
std::atomic<std::filesystem::path (*)()> g_cloud_folder{nullptr};

void stop_cloud_drive() {
  if (auto stop = g_cloud_stop.load()) stop();
}

base::Json cloud_drive_status() {
  if (auto status = g_cloud_status.load()) return status();
  return base::Json{{"connected", false}};
}

std::filesystem::path cloud_drive_folder() {
  if (auto choose = g_cloud_folder.load()) return choose();
  return base::user_profile_dir().value_or(base::current_dir_or_dot()) / "Keltrove";
}

base::Json stopped_status() {
  return base::Json{{"running", false}, {"platform", "windows"}, {"cloudDrive", cloud_drive_status()}};
}

}  // namespace

std::size_t live_server_readers() { return g_live_readers.load(); }

std::string mount_url(std::uint16_t port, const std::string& secret) {
  return "http://127.0.0.1:" + std::to_string(port) + "/" + secret + "/";
}

void link_cloud_drive(const CloudDriveLink& link) {
  g_cloud_stop = link.stop;
  g_cloud_status = link.status;
  g_cloud_folder = link.choose_folder;
}

void stop_drives(lib::DriveState& state) {
  stop_cloud_drive();
  std::optional<RunningDrive> running;
  {
    auto slot = state.drive.lock();
    if (!slot) return;
    running = std::exchange(**slot, std::nullopt);
  }
  if (!running) {
    // A server that ended by itself may have left helpers with the keys.
    end_leftover_drive_server();
    return;
  }
  if (running->mounted) remove_network_drive(*running->mounted);
  end_server(running->child, running->local_root, running->start_time, kServerStopGrace);
  forget_drive_server_record();
}

bool is_drive_running(lib::DriveState& state) {
  auto slot = state.drive.lock();
  if (!slot || !**slot) return false;
  auto ended = (**slot)->child.try_wait();
  if (ended && !*ended) return true;
  // Ended, or it cannot be asked: only the record goes; a mapped letter stays.
  **slot = std::nullopt;
  return false;
}

base::Json drive_status_json(const std::optional<RunningDrive>& drive) {
  if (!drive) return stopped_status();
  const std::string port = std::to_string(drive->port);
  return base::Json{
      {"cloudDrive", cloud_drive_status()},
      {"davUrl", "dav://127.0.0.1:" + port + "/" + drive->secret + "/"},
      {"mountUrl", mount_url(drive->port, drive->secret)},
      {"mounted", drive->mounted ? base::Json(*drive->mounted) : base::Json(nullptr)},
      {"password", drive->secret},
      {"platform", "windows"},
      {"port", drive->port},
      {"readOnly", drive->read_only},
      {"running", true},
      {"url", "http://127.0.0.1:" + port + "/"},
      {"username", drive->username},
  };
}

base::CommandResult start_webdav_drive(framework::App& app, lib::AppState& state, lib::DriveState& drive,
                                       const lib::DriveStartPayload& payload) {
  return start_webdav_drive(app, state, drive, payload, kDavReadyTimeout);
}

base::CommandResult start_webdav_drive(framework::App& app, lib::AppState& state, lib::DriveState& drive,
                                       const lib::DriveStartPayload& payload,
                                       std::chrono::milliseconds ready_timeout) {
  // Every check comes before the running drives are stopped, so a failed
  // start leaves them as they were.
  const std::string umk = base::trim(payload.umk_base64);
  if (umk.empty()) return base::command_error(kNoKeyText);
  auto preferences = lib::current_preferences(state);
  if (!preferences) return base::command_error(preferences.error());
  auto token = sync_runtime::resolve_sync_token(state.legacy_sync_secret, preferences->web_base_url,
                                                payload.account_key, payload.api_token);
  if (!token) return base::command_error(token.error());
  const std::string origin = shell::normalize_web_origin(preferences->web_base_url);
  auto script = locate_drive_script(app);
  if (!script) return base::command_error(script.error());
  const std::filesystem::path runtime = sync_runtime::locate_js_runtime();

  stop_drives(drive);
  // What a server that ended by itself, or one of a killed client, left running.
  end_leftover_drive_server();

  const std::filesystem::path local_root = cloud_drive_folder();
  platform::SpawnOptions options;
  options.program = runtime.string();
  options.args = {*script};
  options.stdin_mode = platform::StdinMode::Pipe;
  options.stdout_mode = platform::OutputMode::Pipe;
  options.stderr_mode = platform::OutputMode::Pipe;
  options.own_process_group = true;
  // A client that is killed cannot stop it: it goes at once with the client.
  options.end_with_parent = true;
  // The keys travel in the environment only, never in the arguments.
  options.extra_env = {
      {"KT_DAV_SERVER_URL", origin},
      {"KT_SYNC_TOKEN", *token},
      {"KT_SYNC_UMK_BASE64", umk},
      {"KT_DAV_READ_ONLY", payload.read_only.value_or(false) ? "1" : "0"},
      {"KT_DAV_ALLOW_DELETE", payload.allow_delete.value_or(true) ? "1" : "0"},
      {"KT_DAV_LOCAL_ROOT", local_root.string()},
  };
  auto child = platform::ChildProcess::spawn(options);
  if (!child) return base::command_error(sync_runtime::spawn_error_text(runtime, child.error()));
  // Recorded at once: what it starts while it comes up is ended by the next
  // start too, should this client be killed meanwhile.
  record_drive_server(child->pid(), *script, local_root);
  // Not collected yet: the pid still names the server.
  const auto server_stat = platform::read_process_stat(child->pid());
  const unsigned long long start_time = server_stat ? server_stat->start_time : 0;
  auto abandon = [&](platform::ChildProcess& server) {
    end_server(server, local_root, start_time);
    forget_drive_server_record();
  };

  auto last_error = std::make_shared<base::Guarded<std::string>>();
  auto [sender, receiver] = ReadyChannel::make();
  const int out_fd = child->take_stdout();
  const int err_fd = child->take_stderr();
  try {
    std::thread(dav_startup_reader, out_fd, std::move(sender), last_error).detach();
  } catch (const std::system_error& e) {
    ::close(out_fd);
    ::close(err_fd);
    abandon(*child);
    return base::command_error(kCouldNotStartPrefix + base::os_error_text(e.code()));
  }
  try {
    std::thread(dav_stderr_reader, err_fd, last_error, &app).detach();
  } catch (const std::system_error& e) {
    ::close(err_fd);
    abandon(*child);
    return base::command_error(kCouldNotStartPrefix + base::os_error_text(e.code()));
  }

  auto outcome = receiver.receive_until(std::chrono::steady_clock::now() + ready_timeout);
  if (!outcome) {
    abandon(*child);
    return base::command_error(kNotInTimeText);
  }
  if (!*outcome) {
    abandon(*child);
    return base::command_error(kCouldNotStartPrefix + outcome->error());
  }
  auto ready = read_dav_ready(**outcome);
  if (!ready) {
    abandon(*child);
    return base::command_error(ready.error());
  }

  std::optional<RunningDrive> record(std::in_place);
  record->child = std::move(*child);
  record->secret = std::move(ready->secret);
  record->username = std::move(ready->username);
  record->port = ready->port;
  record->read_only = payload.read_only.value_or(false);
  record->local_root = local_root;
  record->start_time = start_time;
  base::Json status = drive_status_json(record);

  std::optional<RunningDrive> replaced;
  {
    auto slot = drive.drive.lock();
    if (!slot) {
      abandon(record->child);
      return base::command_error(lib::kDriveLockFailed);
    }
    replaced = std::exchange(**slot, std::move(record));
  }
  // The new server has the same local root: only the old one's own tree goes.
  if (replaced) end_server(replaced->child, replaced->local_root, replaced->start_time, kServerStopGrace, false);
  shell::update_tray_tooltip(app, true);
  return status;
}

base::CommandResult stop_webdav_drive(framework::App& app, lib::DriveState& drive) {
  stop_drives(drive);
  shell::update_tray_tooltip(app, false);
  return drive_status_json(std::nullopt);
}

base::CommandResult get_webdav_drive_status(framework::App& app, lib::DriveState& drive) {
  if (is_drive_running(drive)) {
    auto slot = drive.drive.lock();
    if (!slot) return base::command_error(lib::kDriveLockFailed);
    return drive_status_json(**slot);
  }
  shell::update_tray_tooltip(app, false);
  return drive_status_json(std::nullopt);
}

}  // namespace keltrove::drive
