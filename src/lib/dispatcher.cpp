#include "lib/dispatcher.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "cloud_drive_windows/cloud_drive.hpp"
#include "drive/drive.hpp"
#include "lib/app_state.hpp"
#include "lib/commands.hpp"
#include "lib/payloads.hpp"
#include "shell/commands.hpp"
#include "sync_runtime/commands.hpp"
#include "updater/updater.hpp"

namespace keltrove::lib {
namespace {

// Page arguments, in the order the page wrote their members.
using Json = framework::Json;
using framework::App;
using framework::Invocation;

// Reads page arguments by key, with the framework's argument-error texts.
class ArgReader {
 public:
  explicit ArgReader(const Invocation& invocation) : invocation_(invocation) {}

  std::expected<std::string, std::string> required_text(const char* key) const {
    return required(key, read_text);
  }
  std::expected<std::optional<std::string>, std::string> optional_text(const char* key) const {
    return optional(key, read_text);
  }
  std::expected<bool, std::string> required_switch(const char* key) const { return required(key, read_switch); }
  std::expected<std::optional<std::uint64_t>, std::string> optional_count(const char* key) const {
    return optional(key, read_count);
  }
  template <class Reader>
  auto required_record(const char* key, Reader reader) const {
    return required(key, reader);
  }

 private:
  std::string frame(const char* key, const std::string& detail) const {
    return "invalid args `" + std::string(key) + "` for command `" + invocation_.command + "`: " + detail;
  }
  std::string missing(const char* key) const {
    return frame(key, "command " + invocation_.command + " missing required key " + key);
  }
  std::string bytes_body(const char* key) const {
    return frame(key, "command " + invocation_.command + " expected a value for key " + key +
                          " but the IPC call used a bytes payload");
  }
  // The value under `key`; null pointer when absent or the body is no object.
  std::expected<const Json*, std::string> find(const char* key) const {
    const Json* body = std::get_if<Json>(&invocation_.body);
    if (body == nullptr) return std::unexpected(bytes_body(key));
    if (!body->is_object()) return nullptr;
    auto it = body->find(key);
    return it == body->end() ? nullptr : &*it;
  }
  template <class Reader>
  auto required(const char* key, Reader reader) const
      -> std::expected<typename std::invoke_result_t<Reader, const Json&>::value_type, std::string> {
    auto found = find(key);
    if (!found) return std::unexpected(found.error());
    if (*found == nullptr) return std::unexpected(missing(key));
    auto value = reader(**found);
    if (!value) return std::unexpected(frame(key, value.error()));
    return std::move(*value);
  }
  template <class Reader>
  auto optional(const char* key, Reader reader) const
      -> std::expected<std::optional<typename std::invoke_result_t<Reader, const Json&>::value_type>, std::string> {
    using T = typename std::invoke_result_t<Reader, const Json&>::value_type;
    auto found = find(key);
    if (!found) return std::unexpected(found.error());
    if (*found == nullptr || (*found)->is_null()) return std::optional<T>();
    auto value = reader(**found);
    if (!value) return std::unexpected(frame(key, value.error()));
    return std::optional<T>(std::move(*value));
  }

  const Invocation& invocation_;
};

// A body's outcome; none for a body that ends the process without a reply.
using Outcome = std::optional<CommandResult>;
using Body = std::function<Outcome(App&, const ArgReader&)>;

enum class Runs { Ui, Task };

struct Command {
  std::string_view name;
  Runs runs;
  Body body;
};

#define KT_ARG(var, expr)                                   \
  auto var = (expr);                                        \
  if (!var) return Outcome(base::command_error(var.error()))

const std::vector<Command>& command_table() {
  static const std::vector<Command> table = {
      {"get_preferences", Runs::Ui, [](App& app, const ArgReader&) -> Outcome {
         return get_preferences(app.state<AppState>());
       }},
      {"save_preferences", Runs::Ui, [](App& app, const ArgReader& args) -> Outcome {
         auto& state = app.state<AppState>();
         KT_ARG(prefs, args.required_record("preferences", preferences_from_json));
         return save_preferences(state, app, *prefs);
       }},
      {"get_sync_secret", Runs::Ui, [](App& app, const ArgReader& args) -> Outcome {
         auto& state = app.state<AppState>();
         KT_ARG(key, args.required_text("accountKey"));
         return sync_runtime::get_sync_secret(state, *key);
       }},
      {"set_sync_secret", Runs::Ui, [](App& app, const ArgReader& args) -> Outcome {
         auto& state = app.state<AppState>();
         KT_ARG(key, args.required_text("accountKey"));
         KT_ARG(secret, args.required_text("secret"));
         return sync_runtime::set_sync_secret(state, *key, *secret);
       }},
      {"delete_sync_secret", Runs::Ui, [](App& app, const ArgReader& args) -> Outcome {
         auto& state = app.state<AppState>();
         KT_ARG(key, args.required_text("accountKey"));
         return sync_runtime::delete_sync_secret(state, *key);
       }},
      {"consume_legacy_sync_secret", Runs::Ui, [](App& app, const ArgReader&) -> Outcome {
         return consume_legacy_sync_secret(app.state<AppState>());
       }},
      {"pick_folder", Runs::Task, [](App& app, const ArgReader&) -> Outcome { return shell::pick_folder(app); }},
      {"start_sync_runtime", Runs::Ui, [](App& app, const ArgReader& args) -> Outcome {
         auto& state = app.state<AppState>();
         KT_ARG(payload, args.required_record("payload", read_sync_start_payload));
         return sync_runtime::start_sync_runtime(app, state, *payload);
       }},
      {"stop_sync_runtime", Runs::Ui, [](App& app, const ArgReader&) -> Outcome {
         return sync_runtime::stop_sync_runtime(app.state<AppState>());
       }},
      {"get_sync_connection", Runs::Ui, [](App& app, const ArgReader&) -> Outcome {
         return sync_runtime::get_sync_connection(app.state<AppState>());
       }},
      {"remove_sync_connection", Runs::Ui, [](App& app, const ArgReader&) -> Outcome {
         return sync_runtime::remove_sync_connection(app.state<AppState>());
       }},
      {"sync_now_runtime", Runs::Ui, [](App& app, const ArgReader& args) -> Outcome {
         auto& state = app.state<AppState>();
         KT_ARG(payload, args.required_record("payload", read_sync_now_payload));
         return sync_runtime::sync_now_runtime(app, state, *payload);
       }},
      {"prepare_download_target", Runs::Task, [](App& app, const ArgReader& args) -> Outcome {
         auto& state = app.state<AppState>();
         KT_ARG(name, args.required_text("fileName"));
         KT_ARG(directory, args.optional_text("directory"));
         return shell::prepare_download_target(app, state, *name, *directory);
       }},
      {"prepare_update_target", Runs::Ui, [](App& app, const ArgReader& args) -> Outcome {
         auto& state = app.state<AppState>();
         KT_ARG(name, args.required_text("fileName"));
         return updater::prepare_update_target(state, *name);
       }},
      {"write_download_chunk", Runs::Ui, [](App& app, const ArgReader& args) -> Outcome {
         auto& state = app.state<AppState>();
         KT_ARG(path, args.required_text("path"));
         KT_ARG(data, args.required_text("dataBase64"));
         KT_ARG(append, args.required_switch("append"));
         return shell::write_download_chunk(state, *path, *data, *append);
       }},
      {"abort_download_file", Runs::Ui, [](App& app, const ArgReader& args) -> Outcome {
         auto& state = app.state<AppState>();
         KT_ARG(path, args.required_text("path"));
         return shell::abort_download_file(state, *path);
       }},
      {"open_downloads_folder", Runs::Ui, [](App&, const ArgReader& args) -> Outcome {
         KT_ARG(path, args.optional_text("path"));
         return shell::open_downloads_folder(*path);
       }},
      {"get_autostart_enabled", Runs::Ui, [](App& app, const ArgReader&) -> Outcome {
         return shell::get_autostart_enabled(app);
       }},
      {"set_autostart_enabled", Runs::Ui, [](App& app, const ArgReader& args) -> Outcome {
         KT_ARG(enabled, args.required_switch("enabled"));
         return shell::set_autostart_enabled(app, *enabled);
       }},
      {"install_downloaded_update", Runs::Task, [](App& app, const ArgReader& args) -> Outcome {
         auto& state = app.state<AppState>();
         KT_ARG(path, args.required_text("path"));
         return updater::install_downloaded_update(state, app, *path);
       }},
      {"install_downloaded_update_and_quit", Runs::Task, [](App& app, const ArgReader& args) -> Outcome {
         auto& state = app.state<AppState>();
         KT_ARG(path, args.required_text("path"));
         return updater::install_downloaded_update_and_quit(state, app, *path);
       }},
      {"quit_app", Runs::Ui, [](App& app, const ArgReader&) -> Outcome { return quit_app(app); }},
      {"restart_app", Runs::Ui, [](App& app, const ArgReader&) -> Outcome {
         restart_app(app);
         return std::nullopt;
       }},
      {"navigate_main_window", Runs::Ui, [](App& app, const ArgReader& args) -> Outcome {
         auto& state = app.state<AppState>();
         KT_ARG(route, args.optional_text("route"));
         return shell::navigate_main_window(app, state, *route);
       }},
      {"begin_main_session", Runs::Ui, [](App& app, const ArgReader&) -> Outcome {
         return shell::begin_main_session(app, app.state<AppState>());
       }},
      {"minimize_main_window", Runs::Ui, [](App& app, const ArgReader&) -> Outcome {
         return shell::minimize_main_window(app);
       }},
      {"toggle_main_maximize", Runs::Ui, [](App& app, const ArgReader&) -> Outcome {
         return shell::toggle_main_maximize(app);
       }},
      {"close_main_window", Runs::Ui, [](App& app, const ArgReader&) -> Outcome {
         return shell::close_main_window(app);
       }},
      {"get_main_window_state", Runs::Ui, [](App& app, const ArgReader&) -> Outcome {
         return shell::get_main_window_state(app);
       }},
      {"set_main_window_progress", Runs::Ui, [](App& app, const ArgReader& args) -> Outcome {
         KT_ARG(status, args.optional_text("status"));
         KT_ARG(progress, args.optional_count("progress"));
         return shell::set_main_window_progress(app, *status, *progress);
       }},
      {"show_system_notification", Runs::Ui, [](App& app, const ArgReader& args) -> Outcome {
         KT_ARG(title, args.optional_text("title"));
         KT_ARG(body, args.optional_text("body"));
         return shell::show_system_notification(app, *title, *body);
       }},
      {"get_runtime_info", Runs::Ui, [](App& app, const ArgReader&) -> Outcome { return get_runtime_info(app); }},
      {"start_webdav_drive", Runs::Ui, [](App& app, const ArgReader& args) -> Outcome {
         auto& state = app.state<AppState>();
         auto& drive = app.state<DriveState>();
         KT_ARG(payload, args.required_record("payload", read_drive_start_payload));
         return drive::start_webdav_drive(app, state, drive, *payload);
       }},
      {"stop_webdav_drive", Runs::Ui, [](App& app, const ArgReader&) -> Outcome {
         return drive::stop_webdav_drive(app, app.state<DriveState>());
       }},
      {"get_webdav_drive_status", Runs::Ui, [](App& app, const ArgReader&) -> Outcome {
         return drive::get_webdav_drive_status(app, app.state<DriveState>());
       }},
      {"mount_webdav_drive", Runs::Ui, [](App& app, const ArgReader&) -> Outcome {
         return cloud_drive::mount_webdav_drive(app, app.state<DriveState>());
       }},
      {"mount_webdav_network_drive", Runs::Ui, [](App& app, const ArgReader&) -> Outcome {
         return drive::mount_webdav_network_drive(app.state<DriveState>());
       }},
      {"remove_cloud_drive", Runs::Ui, [](App& app, const ArgReader&) -> Outcome {
         return cloud_drive::remove_cloud_drive(app.state<DriveState>());
       }},
  };
  return table;
}

#undef KT_ARG

void reply(framework::Responder& responder, const CommandResult& result) {
  if (result) {
    responder.resolve_json_text(base::to_compact(*result));
  } else {
    responder.reject(result.error());
  }
}

void run_command(const Command& command, App& app, Invocation& invocation) {
  ArgReader args(invocation);
  Outcome outcome = command.body(app, args);
  if (outcome) reply(invocation.responder, *outcome);
}

}  // namespace

const std::vector<std::string_view>& command_names() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    for (const auto& c : command_table()) out.push_back(c.name);
    return out;
  }();
  return names;
}

bool dispatch_command(App& app, Invocation& invocation) {
  const auto& table = command_table();
  const auto it = std::find_if(table.begin(), table.end(),
                               [&](const Command& c) { return c.name == invocation.command; });
  if (it == table.end()) return false;
  if (it->runs == Runs::Ui) {
    run_command(*it, app, invocation);
    return true;
  }
  auto task = std::make_shared<Invocation>(std::move(invocation));
  app.runtime().spawn([command = &*it, &app, task] { run_command(*command, app, *task); });
  return true;
}

}  // namespace keltrove::lib
