#include "lib/startup.hpp"

#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <system_error>
#include <thread>

#include "base/file_write.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "cloud_drive_windows/cloud_drive.hpp"
#include "cloud_drive_windows/sync_root.hpp"
#include "drive/drive.hpp"
#include "drive/server_record.hpp"
#include "framework/exit_signals.hpp"
#include "lib/app_state.hpp"
#include "lib/dispatcher.hpp"
#include "lib/preferences.hpp"
#include "platform/cloud_files/fuse_front.hpp"
#include "platform/process.hpp"
#include "shell/main_window.hpp"
#include "sync_runtime/commands.hpp"
#include "sync_runtime/daemon_record.hpp"
#include "sync_runtime/data_files.hpp"

namespace keltrove::lib {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kContextStackSize = 8 * 1024 * 1024;

struct ContextJob {
  const StartupHooks* hooks;
  std::optional<std::expected<framework::Context, std::string>> result;
};

void* context_thread_main(void* arg) {
  pthread_setname_np(pthread_self(), "kt-gen-context");
  auto* job = static_cast<ContextJob*>(arg);
  job->result = job->hooks->build_context ? job->hooks->build_context() : default_context();
  return nullptr;
}

// Builds the context on a thread with an 8 MiB stack and waits for it.
std::expected<framework::Context, std::string> build_context_on_thread(const StartupHooks& hooks) {
  ContextJob job{&hooks, std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStackSize);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, context_thread_main, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    base::log::critical(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc) + " (os error " +
                        std::to_string(rc) + ")");
    return std::unexpected(std::string());
  }
  pthread_join(thread, nullptr);
  if (!job.result || !*job.result) {
    base::log::critical(std::string("the generated application context failed during its creation") +
                        (job.result ? ": " + job.result->error() : std::string()));
    return std::unexpected(std::string());
  }
  return std::move(**job.result);
}

}  // namespace

void clear_sync_config_token() {
  const fs::path path = sync_runtime::sync_config_path();
  std::error_code ec;
  (void)fs::symlink_status(path, ec);
  if (ec) return;
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  const std::string text = buffer.str();
  if (!base::is_valid_utf8(text)) return;
  auto parsed = base::parse_json_strict(text);
  if (!parsed || !parsed->value.is_object()) return;
  base::Json& config = parsed->value;
  auto token = config.find("token");
  if (token == config.end() || !token->is_string() || base::is_blank(token->get<std::string>())) return;
  *token = "";
  (void)base::write_file_atomically(path, base::to_pretty(config), base::FileAccess::OwnerOnly);
}

void detach_dead_drive_mount() {
  if (!platform::cloud_files::fuse_front_enabled()) return;
  const auto folder = cloud_drive::registered_drive_path();
  if (!folder) return;
  // Only a mount whose client is gone, or that answers nothing within a
  // bound (a client hung on its way out), is detached; one that a running
  // client serves stays. The look is bounded, so start-up waits on it.
  platform::cloud_files::detach_stale_mount(*folder);
}

void on_run_event(framework::App& app, framework::RunEvent& event) {
  if (event.kind != framework::RunEventKind::Exit) return;
  if (auto* drive = app.try_state<DriveState>()) drive::stop_drives(*drive);
}

void on_second_instance(framework::App& app, std::vector<std::string>, std::string) {
  (void)shell::show_main_window(app);
}

int run(int argc, char** argv, const StartupHooks& hooks) {
  // The client and its children hold the token, the master key and session
  // secrets: none of them leaves a core file.
  platform::disable_core_dumps();
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], kUnregisterFlag) == 0) {
      std::thread worker(cloud_drive::unregister_product_sync_roots);
      worker.join();
      return 0;
    }
  }
  // A termination signal that comes while the client starts is kept, and
  // ends it as Quit does once its loop runs, instead of killing it half set up.
  (void)framework::install_exit_signals();
  framework::App::record_process(argc, argv);
  platform::make_undumpable();
  // The drive folder is a real file system, so any program's read fetches.
  platform::cloud_files::use_fuse_front(true);
  platform::cloud_files::log_fuse_setup_problem();

  LoadedPreferences loaded = load_preferences();
  // The sync files hold the token: an earlier run may have left them open
  // to other users. Closed before any runtime of this run reads them.
  (void)sync_runtime::make_sync_data_dir_private(false);
  // A daemon an earlier run left behind is no longer supervised: it goes
  // before anything here touches the sync files, and this run's commands
  // act on the one daemon they know.
  sync_runtime::end_leftover_daemon();
  // A setup or manual run of a killed client that ignored its death signal
  // still holds the token; the setup run would write it back into
  // config.json. It goes before the token is cleared below.
  sync_runtime::end_leftover_sync_run();
  // So does what the drive server of a killed client left running with the keys.
  drive::end_leftover_drive_server();
  detach_dead_drive_mount();
  clear_sync_config_token();

  framework::Builder builder(hooks.make_backend());
  builder.single_instance(on_second_instance)
      .autostart(framework::AutostartOptions{})
      .dialogs()
      .notifications()
      .on_window_event(shell::on_main_window_event)
      .manage(std::make_shared<AppState>(loaded.legacy_sync_secret, loaded.preferences))
      .manage(std::make_shared<TrayNoticeState>())
      .manage(std::make_shared<DriveState>())
      .setup([prefs = loaded.preferences](framework::App& app) { return shell::setup_app(app, prefs); })
      .invoke_handler(dispatch_command);

  auto context = build_context_on_thread(hooks);
  if (!context) return kStartupFailureStatus;

  auto app = builder.build(std::move(*context));
  if (!app) {
    base::log::critical("error while building the application: " + app.error());
    return kStartupFailureStatus;
  }
  // The application lives until the process ends; it is never destroyed.
  framework::App* running = app->release();
  return running->run(on_run_event);
}

}  // namespace keltrove::lib
