/*
 * Looks up each page invocation by name in a fixed table, reads its arguments from the JSON body
 * through ArgReader, and replies with compact JSON or the error text. Entries made with ui run in
 * the dispatching call and reply when their body returns, unless the body ends the process.
 * Entries made with task move the invocation into a shared pointer, run on the asynchronous
 * runtime, and reply later through a callback that keeps the invocation alive. dispatch_command
 * links the drive callbacks once before any lookup and returns false for an unknown name.
 */
#include "lib/dispatcher.hpp"

#include <functional>
#include <memory>
#include <mutex>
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
  // Holds only a reference, so a reader must not outlive its invocation; run_task meets this
  // because its shared pointer keeps the invocation alive.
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
    // For key "path" of command "abort_download_file" with detail "bad" this gives "invalid args
    // `path` for command `abort_download_file`: bad".
    return "invalid args `" + std::string(key) + "` for command `" + invocation_.command + "`: " + detail;
  }
  std::string missing(const char* key) const {
    // The missing-key text is nested inside frame, so the key and the command name each appear
    // twice in the final message.
    return frame(key, "command " + invocation_.command + " missing required key " + key);
  }
  std::string bytes_body(const char* key) const {
    return frame(key, "command " + invocation_.command + " expected a value for key " + key +
                          " but the IPC call used a bytes payload");
  }
  // The value under `key`; null pointer when absent or the body is no object.
  std::expected<const Json*, std::string> find(const char* key) const {
    // A bytes body fails every key lookup with the bytes text, while a JSON body that is not an
    // object reads as if every key were absent.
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
    // An absent key is reported as missing, but a present JSON null still goes to the reader,
    // unlike in optional.
    if (*found == nullptr) return std::unexpected(missing(key));
    auto value = reader(**found);
    // The reader's own error is wrapped with the key and command name.
    if (!value) return std::unexpected(frame(key, value.error()));
    return std::move(*value);
  }
  template <class Reader>
  auto optional(const char* key, Reader reader) const
      -> std::expected<std::optional<typename std::invoke_result_t<Reader, const Json&>::value_type>, std::string> {
    using T = typename std::invoke_result_t<Reader, const Json&>::value_type;
    auto found = find(key);
    if (!found) return std::unexpected(found.error());
    // An absent key and an explicit JSON null both give an empty optional; only a present,
    // non-null value reaches the reader.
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
// A task's body replies through the callback, possibly from a continuation
// after blocking work; it never waits on the worker for that work.
using Reply = std::function<void(CommandResult)>;
using TaskBody = std::function<void(App&, const ArgReader&, Reply)>;

// One table row: ui sets only body and task sets only task, and dispatch_command chooses the path
// by whether task is empty.
struct Command {
  std::string_view name;
  Body body;          // runs on the UI thread
  TaskBody task = {};  // runs as a task on the asynchronous runtime
};

// The task member stays empty, which marks the row as a UI-thread command.
Command ui(std::string_view name, Body body) { return Command{name, std::move(body)}; }
// The body is left null, so run_command must never see a row made here.
Command task(std::string_view name, TaskBody body) { return Command{name, nullptr, std::move(body)}; }

// Declares var from an expected-returning expression and, on failure, makes the enclosing body
// return a command error; for example KT_ARG(key, args.required_text("accountKey")) leaves key
// holding the text.
#define KT_ARG(var, expr)                                   \
  auto var = (expr);                                        \
  if (!var) return Outcome(base::command_error(var.error()))

// Task bodies return nothing, so a bad argument is sent through the reply callback and the body
// then returns without starting any work.
#define KT_TASK_ARG(var, expr)                              \
  auto var = (expr);                                        \
  if (!var) return reply(base::command_error(var.error()))

const std::vector<Command>& command_table() {
  // Built once, on first use; a lookup takes the first matching name, so every name must appear
  // only once.
  static const std::vector<Command> table = {
      ui("get_preferences", [](App& app, const ArgReader&) -> Outcome {
         return get_preferences(app.state<AppState>());
       }),
      ui("save_preferences", [](App& app, const ArgReader& args) -> Outcome {
         auto& state = app.state<AppState>();
         KT_ARG(prefs, args.required_record("preferences", preferences_from_json));
         return save_preferences(state, app, *prefs);
       }),
      ui("get_sync_secret", [](App& app, const ArgReader& args) -> Outcome {
         auto& state = app.state<AppState>();
         KT_ARG(key, args.required_text("accountKey"));
         return sync_runtime::get_sync_secret(state, *key);
       }),
      ui("set_sync_secret", [](App& app, const ArgReader& args) -> Outcome {
         auto& state = app.state<AppState>();
         KT_ARG(key, args.required_text("accountKey"));
         KT_ARG(secret, args.required_text("secret"));
         return sync_runtime::set_sync_secret(state, *key, *secret);
       }),
      ui("delete_sync_secret", [](App& app, const ArgReader& args) -> Outcome {
         auto& state = app.state<AppState>();
         KT_ARG(key, args.required_text("accountKey"));
         return sync_runtime::delete_sync_secret(state, *key);
       }),
      ui("consume_legacy_sync_secret", [](App& app, const ArgReader&) -> Outcome {
         return consume_legacy_sync_secret(app.state<AppState>());
       }),
      task("pick_folder", [](App& app, const ArgReader&, Reply reply) {
         // The reply is handed on, and pick_folder sends it when it is done.
         shell::pick_folder(app, app.state<AppState>(), std::move(reply));
       }),
      ui("start_sync_runtime", [](App& app, const ArgReader& args) -> Outcome {
         auto& state = app.state<AppState>();
         KT_ARG(payload, args.required_record("payload", read_sync_start_payload));
         return sync_runtime::start_sync_runtime(app, state, *payload);
       }),
      ui("stop_sync_runtime", [](App& app, const ArgReader&) -> Outcome {
         return sync_runtime::stop_sync_runtime(app.state<AppState>());
       }),
      ui("get_sync_connection", [](App& app, const ArgReader&) -> Outcome {
         return sync_runtime::get_sync_connection(app.state<AppState>());
       }),
      ui("remove_sync_connection", [](App& app, const ArgReader&) -> Outcome {
         return sync_runtime::remove_sync_connection(app.state<AppState>());
       }),
      ui("sync_now_runtime", [](App& app, const ArgReader& args) -> Outcome {
         auto& state = app.state<AppState>();
         KT_ARG(payload, args.required_record("payload", read_sync_now_payload));
         return sync_runtime::sync_now_runtime(app, state, *payload);
       }),
      task("prepare_download_target", [](App& app, const ArgReader& args, Reply reply) {
         auto& state = app.state<AppState>();
         KT_TASK_ARG(name, args.required_text("fileName"));
         // An absent or null directory reaches prepare_download_target as an empty optional.
         KT_TASK_ARG(directory, args.optional_text("directory"));
         shell::prepare_download_target(app, state, *name, *directory, std::move(reply));
       }),
      ui("prepare_update_target", [](App& app, const ArgReader& args) -> Outcome {
         auto& state = app.state<AppState>();
         KT_ARG(name, args.required_text("fileName"));
         return updater::prepare_update_target(state, *name);
       }),
      ui("write_download_chunk", [](App& app, const ArgReader& args) -> Outcome {
         auto& state = app.state<AppState>();
         KT_ARG(path, args.required_text("path"));
         KT_ARG(data, args.required_text("dataBase64"));
         // Unlike the optional fields, a missing append flag rejects the call.
         KT_ARG(append, args.required_switch("append"));
         return shell::write_download_chunk(state, *path, *data, *append);
       }),
      ui("abort_download_file", [](App& app, const ArgReader& args) -> Outcome {
         auto& state = app.state<AppState>();
         KT_ARG(path, args.required_text("path"));
         return shell::abort_download_file(state, *path);
       }),
      ui("open_downloads_folder", [](App&, const ArgReader& args) -> Outcome {
         KT_ARG(path, args.optional_text("path"));
         return shell::open_downloads_folder(*path);
       }),
      ui("get_autostart_enabled", [](App& app, const ArgReader&) -> Outcome {
         return shell::get_autostart_enabled(app);
       }),
      ui("set_autostart_enabled", [](App& app, const ArgReader& args) -> Outcome {
         KT_ARG(enabled, args.required_switch("enabled"));
         return shell::set_autostart_enabled(app, *enabled);
       }),
      task("install_downloaded_update", [](App& app, const ArgReader& args, Reply reply) {
         auto& state = app.state<AppState>();
         KT_TASK_ARG(path, args.required_text("path"));
         updater::install_downloaded_update(state, app, *path, std::move(reply));
       }),
      task("install_downloaded_update_and_quit", [](App& app, const ArgReader& args, Reply reply) {
         auto& state = app.state<AppState>();
         KT_TASK_ARG(path, args.required_text("path"));
         updater::install_downloaded_update_and_quit(state, app, *path, std::move(reply));
       }),
      ui("quit_app", [](App& app, const ArgReader&) -> Outcome { return quit_app(app); }),
      ui("restart_app", [](App& app, const ArgReader&) -> Outcome {
         restart_app(app);
         // No outcome means no reply, since restart_app ends the process.
         return std::nullopt;
       }),
      ui("navigate_main_window", [](App& app, const ArgReader& args) -> Outcome {
         auto& state = app.state<AppState>();
         KT_ARG(route, args.optional_text("route"));
         return shell::navigate_main_window(app, state, *route);
       }),
      ui("begin_main_session", [](App& app, const ArgReader&) -> Outcome {
         return shell::begin_main_session(app, app.state<AppState>());
       }),
      ui("minimize_main_window", [](App& app, const ArgReader&) -> Outcome {
         return shell::minimize_main_window(app);
       }),
      ui("toggle_main_maximize", [](App& app, const ArgReader&) -> Outcome {
         return shell::toggle_main_maximize(app);
       }),
      ui("close_main_window", [](App& app, const ArgReader&) -> Outcome {
         return shell::close_main_window(app);
       }),
      ui("get_main_window_state", [](App& app, const ArgReader&) -> Outcome {
         return shell::get_main_window_state(app);
       }),
      ui("set_main_window_progress", [](App& app, const ArgReader& args) -> Outcome {
         KT_ARG(status, args.optional_text("status"));
         KT_ARG(progress, args.optional_count("progress"));
         return shell::set_main_window_progress(app, *status, *progress);
       }),
      ui("show_system_notification", [](App& app, const ArgReader& args) -> Outcome {
         KT_ARG(title, args.optional_text("title"));
         KT_ARG(body, args.optional_text("body"));
         return shell::show_system_notification(app, *title, *body);
       }),
      ui("get_runtime_info", [](App& app, const ArgReader&) -> Outcome { return get_runtime_info(app); }),
      ui("start_webdav_drive", [](App& app, const ArgReader& args) -> Outcome {
         auto& state = app.state<AppState>();
         // Starting a drive needs both the shared app records and the drive record.
         auto& drive = app.state<DriveState>();
         KT_ARG(payload, args.required_record("payload", read_drive_start_payload));
         return drive::start_webdav_drive(app, state, drive, *payload);
       }),
      ui("stop_webdav_drive", [](App& app, const ArgReader&) -> Outcome {
         return drive::stop_webdav_drive(app, app.state<DriveState>());
       }),
      ui("get_webdav_drive_status", [](App& app, const ArgReader&) -> Outcome {
         return drive::get_webdav_drive_status(app, app.state<DriveState>());
       }),
      ui("mount_webdav_drive", [](App& app, const ArgReader&) -> Outcome {
         return cloud_drive::mount_webdav_drive(app, app.state<DriveState>());
       }),
      ui("mount_webdav_network_drive", [](App& app, const ArgReader&) -> Outcome {
         return drive::mount_webdav_network_drive(app.state<DriveState>());
       }),
      ui("remove_cloud_drive", [](App& app, const ArgReader&) -> Outcome {
         return cloud_drive::remove_cloud_drive(app.state<DriveState>());
       }),
  };
  // Later calls return the same static table, so pointers into it stay valid for the life of the
  // program.
  return table;
}

#undef KT_ARG
#undef KT_TASK_ARG

// The one reply of a command: the value as compact JSON, or the error text
// that rejects the page's call.
void reply_json_result(framework::Responder& responder, const CommandResult& result) {
  // Every outcome that gets here ends in exactly one resolve or one reject.
  if (result) {
    responder.resolve_json_text(base::to_compact(*result));
  } else {
    responder.reject(result.error());
  }
}

void run_command(const Command& command, App& app, Invocation& invocation) {
  ArgReader args(invocation);
  // Only rows made by ui reach here, so body is set.
  Outcome outcome = command.body(app, args);
  // An empty outcome sends nothing; the command has already ended the process.
  if (outcome) reply_json_result(invocation.responder, *outcome);
}

void run_task(const Command& command, App& app, const std::shared_ptr<Invocation>& invocation) {
  // The reader refers to the invocation the shared pointer owns, which the reply callback below
  // also keeps alive.
  ArgReader args(*invocation);
  // The reply may come from a continuation; it keeps the invocation alive.
  command.task(app, args, [invocation](CommandResult result) { reply_json_result(invocation->responder, result); });
}

}  // namespace

const std::vector<std::string_view>& command_names() {
  // Built once from the table, in table order.
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    for (const auto& c : command_table()) out.push_back(c.name);
    return out;
  }();
  return names;
}

namespace {

// The drive server reaches the cloud drive, which builds on it, through this link.
void link_drives() {
  // The once flag means only the first dispatch does the linking, even when several threads
  // dispatch at the same time.
  static std::once_flag once;
  std::call_once(once, [] {
    drive::link_cloud_drive({&cloud_drive::stop_cloud_drive, &cloud_drive::cloud_drive_status,
                             &cloud_drive::choose_drive_folder});
  });
}

}  // namespace

bool dispatch_command(App& app, Invocation& invocation) {
  // Runs on every dispatch but acts only once, so the drive server has the cloud drive's functions
  // before any drive command runs.
  link_drives();
  const auto& table = command_table();
  // A linear search by exact name; the first match wins.
  const auto it = std::find_if(table.begin(), table.end(),
                               [&](const Command& c) { return c.name == invocation.command; });
  // False leaves the invocation untouched, so the caller can still handle it.
  if (it == table.end()) return false;
  if (!it->task) {
    run_command(*it, app, invocation);
    return true;
  }
  // The invocation is moved out, so after a task dispatch the caller's object is left moved-from.
  auto call = std::make_shared<Invocation>(std::move(invocation));
  // The task captures the app by reference and a pointer into the static table, so the app must
  // outlive any task still running.
  app.runtime().spawn([command = &*it, &app, call] { run_task(*command, app, call); });
  return true;
}

}  // namespace keltrove::lib
