/*
 * Holds the application handle: its windows, trays, runtime, hooks and the page-call path. Builder
 * fills an App, then build attaches the backend, registers core commands and takes single-instance
 * ownership. Page calls pass through handle_page_invoke: the context's access check, then plugin
 * commands keyed "group|name", then the invoke handler. The executable path and arguments recorded
 * at start are what restart, autostart and the single-instance hand-over use.
 */
#include "framework/app.hpp"

#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "base/log.hpp"
#include "framework/autostart.hpp"
#include "framework/core_commands.hpp"

// The process environment, passed unchanged to the restarted process.
extern char** environ;

namespace keltrove::framework {
namespace {

// Function-local statics: filled once by record_process and read by restart, set_autostart and
// build.
std::optional<std::string>& executable_slot() {
  static std::optional<std::string> exe;
  return exe;
}

std::vector<std::string>& args_slot() {
  static std::vector<std::string> args;
  return args;
}

}  // namespace

void App::record_process(int argc, char** argv) {
  std::error_code ec;
  // If the link cannot be read, the executable stays unknown: restart then only ends the process,
  // and enabling autostart fails.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) executable_slot() = exe.string();
  // Skips argv[0]; with argc 0 the argument list is empty.
  args_slot().assign(argv + (argc > 0 ? 1 : 0), argv + argc);
}

const std::optional<std::string>& App::recorded_executable() { return executable_slot(); }
const std::vector<std::string>& App::recorded_args() { return args_slot(); }

App::~App() = default;

std::shared_ptr<Window> App::window(std::string_view label) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Window>> App::windows() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::shared_ptr<Window>> out;
  for (const auto& [label, w] : windows_) out.push_back(w);
  return out;
}

Result<std::shared_ptr<Window>> App::create_window(const WindowConfig& config) {
  // A duplicate label is refused before the backend creates anything.
  if (window(config.label)) return fail("a window with the label `" + config.label + "` already exists");
  auto created = backend_->create_window(config);
  if (!created) return created;
  std::lock_guard<std::mutex> lock(mutex_);
  windows_[config.label] = *created;
  return created;
}

void App::forget_window(std::string_view label) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto it = windows_.find(label); it != windows_.end()) windows_.erase(it);
  }
  // Called after the mutex is released; the page listeners go with the window.
  events_.forget_window(label);
}

// The window stays registered; only the listeners of the old document are dropped.
void App::document_committed(std::string_view label) { events_.forget_window(label); }

std::shared_ptr<Tray> App::tray(std::string_view id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = trays_.find(id);
  return it == trays_.end() ? nullptr : it->second;
}

Result<std::shared_ptr<Tray>> App::create_tray(const TrayConfig& config) {
  auto created = backend_->create_tray(config);
  if (!created) return created;
  std::lock_guard<std::mutex> lock(mutex_);
  // A tray with an id already in use replaces the earlier entry, unlike windows.
  trays_[config.id] = *created;
  return created;
}

Runtime& App::runtime() {
  // Only the first caller creates the runtime; runtime_started reads the atomic flag and never
  // creates one.
  std::call_once(runtime_once_, [this] {
    runtime_ = std::make_unique<Runtime>();
    runtime_started_ = true;
  });
  return *runtime_;
}

bool App::runtime_started() const { return runtime_started_; }

void App::run_on_ui(std::function<void()> task) {
  // On the UI thread the task has finished when this returns; from any other thread it runs later.
  if (backend_->is_ui_thread()) {
    task();
  } else {
    backend_->post(std::move(task));
  }
}

void App::cleanup_before_exit() {
  // Give up single-instance ownership first, so that a process started from
  // here does not hand over to this dying one.
  if (single_instance_) single_instance_->release();
}

void App::exit(int code) {
  // When the loop accepts the request, run() does the clean-up after the loop ends; otherwise the
  // process ends here.
  if (running_ && backend_->request_exit(code)) return;
  cleanup_before_exit();
  std::fflush(nullptr);
  backend_->end_process(code);
}

void App::restart() {
  // Single-instance ownership is released before the new process starts. A failed spawn is
  // ignored, and this process still ends with status 0.
  cleanup_before_exit();
  if (const auto& exe = recorded_executable()) {
    std::vector<std::string> argv_text;
    argv_text.push_back(*exe);
    for (const auto& a : recorded_args()) argv_text.push_back(a);
    std::vector<char*> argv;
    // The pointers point into argv_text, which stays alive until after posix_spawn returns.
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    // Started plainly: inherits folder, environment and standard streams.
    (void)::posix_spawn(&pid, exe->c_str(), nullptr, nullptr, argv.data(), environ);
  }
  std::fflush(nullptr);
  backend_->end_process(0);
}

Result<> App::notify(Notification notification) {
  if (!notifications_) return fail("the notification facility is not registered");
  // Showing one is a call to the desktop's notification service that can
  // block; it goes to the blocking pool, never to a worker.
  runtime().spawn_blocking([this, n = std::move(notification)] { (void)backend_->show_notification(n); });
  return {};
}

Result<bool> App::autostart_enabled() const {
  if (!autostart_) return fail("the start-at-logon facility is not registered");
  return autostart::is_enabled(context_.product_name);
}

Result<> App::set_autostart(bool enabled) {
  if (!autostart_) return fail("the start-at-logon facility is not registered");
  if (!enabled) return autostart::disable(context_.product_name);
  const auto& exe = recorded_executable();
  if (!exe) return fail("the path of the running executable is not known");
  // The icon is installed under the application's identifier.
  return autostart::enable(context_.product_name, *exe, autostart_->args, context_.identifier);
}

int App::run(RunEventHook hook) {
  run_event_hook_ = std::move(hook);
  running_ = true;
  // Blocks until the loop ends; while running_ is true, exit only posts a request.
  const int code = backend_->run();
  running_ = false;
  cleanup_before_exit();
  return code;
}

Result<> App::fire_setup() {
  // The flag is set before the hook runs, so a failing setup is never run a second time.
  if (setup_done_) return {};
  setup_done_ = true;
  if (!setup_) return {};
  return setup_(*this);
}

void App::dispatch_run_event(RunEvent& event) {
  // The loop is ending: a later launch must not hand over to this instance
  // (it would never show anything) but become the primary itself.
  if (event.kind == RunEventKind::Exit && single_instance_) single_instance_->release();
  if (event.kind == RunEventKind::Ready && !setup_done_) {
    if (auto done = fire_setup(); !done) {
      base::log::critical("Failed to setup app: error encountered during setup hook: " + done.error());
      cleanup_before_exit();
      std::fflush(nullptr);
      // A failed setup hook ends the process with status 101 before the run-event hook sees the
      // Ready event.
      backend_->end_process(101);
      return;
    }
  }
  if (run_event_hook_) run_event_hook_(*this, event);
}

void App::dispatch_window_event(Window& window, WindowEvent& event) {
  if (window_event_hook_) window_event_hook_(*this, window, event);
}

void App::register_plugin_command(std::string group, std::string name, PluginCommand command) {
  // E.g. group "window" and name "start_dragging" give the key "window|start_dragging", which
  // handle_page_invoke matches after removing "plugin:".
  plugin_commands_[group + "|" + name] = std::move(command);
}

bool App::page_granted(std::string_view window_label, std::string_view page_url) const {
  // With no grants_page set, no page is granted.
  return context_.grants_page &&
         context_.grants_page(AccessRequest{std::string_view(), window_label, page_url, is_local_url(page_url)});
}

bool App::is_local_url(std::string_view url) const {
  const std::string origin = backend_->embedded_origin();
  return url.size() >= origin.size() && url.substr(0, origin.size()) == origin &&
         (url.size() == origin.size() || url[origin.size()] == '/' || url[origin.size()] == '?' ||
          url[origin.size()] == '#');
}

void App::handle_page_invoke(const std::string& window_label, const std::string& page_url, std::string command,
                             Body body, Responder responder) {
  // Without an access check nothing is allowed: a missing table must never
  // open every command to every page.
  AccessDecision decision;
  if (context_.check_access) {
    decision = context_.check_access(AccessRequest{command, window_label, page_url, is_local_url(page_url)});
  }
  if (!decision.allowed) {
    // An empty refusal text is replaced by the standard not-allowed message.
    responder.reject(decision.refusal.empty() ? "Command " + command + " not allowed by ACL" : decision.refusal);
    return;
  }
  if (command.starts_with("plugin:")) {
    // Removes the seven characters of "plugin:".
    const std::string key = command.substr(7);
    auto it = plugin_commands_.find(key);
    auto win = window(window_label);
    // An unknown command and a closed calling window both end in a not-found rejection.
    if (it == plugin_commands_.end() || !win) {
      const auto bar = key.find('|');
      const std::string group = key.substr(0, bar);
      const bool known_group = std::any_of(plugin_commands_.begin(), plugin_commands_.end(), [&](const auto& entry) {
        // Prefix test on "group|": for the key "window|close" it looks for any entry starting
        // "window|"; a key without "|" uses the whole key as the group.
        return entry.first.compare(0, group.size() + 1, group + "|") == 0;
      });
      if (!known_group) {
        responder.reject("plugin " + group + " not found");
      } else {
        responder.reject("Command " + (bar == std::string::npos ? key : key.substr(bar + 1)) + " not found");
      }
      return;
    }
    const Json* args = std::get_if<Json>(&body);
    // A Bytes body is passed to the plugin command as an empty JSON object.
    static const Json kEmpty = Json::object();
    auto result = it->second(*this, *win, args != nullptr ? *args : kEmpty);
    if (result) {
      responder.resolve(*result);
    } else {
      responder.reject(result.error());
    }
    return;
  }
  Invocation invocation{std::move(command), std::move(body), std::move(responder), window_label,
                        std::move(decision.entries)};
  // When the handler declines, not-found is sent only if the responder has not been used.
  if (!invoke_handler_ || !invoke_handler_(*this, invocation)) {
    if (invocation.responder.valid()) invocation.responder.reject("Command " + invocation.command + " not found");
  }
}

Builder::Builder(std::unique_ptr<Backend> backend) : app_(new App()) {
  app_->backend_ = std::move(backend);
  // The lambdas hold the raw backend pointer. page_calls_ is declared after backend_, so it is
  // destroyed first.
  Backend* raw = app_->backend_.get();
  app_->page_calls_ = std::make_unique<PageCallQueue>([raw](std::function<void()> task) { raw->post(std::move(task)); },
                                                      [raw] { return raw->is_ui_thread(); });
}

Builder& Builder::single_instance(SecondInstanceHook hook) {
  app_->second_instance_ = std::move(hook);
  return *this;
}

Builder& Builder::autostart(AutostartOptions options) {
  app_->autostart_ = std::move(options);
  return *this;
}

Builder& Builder::dialogs() {
  app_->dialogs_ = true;
  return *this;
}

Builder& Builder::notifications() {
  app_->notifications_ = true;
  return *this;
}

Builder& Builder::on_window_event(WindowEventHook hook) {
  app_->window_event_hook_ = std::move(hook);
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  app_->setup_ = std::move(hook);
  return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler) {
  app_->invoke_handler_ = std::move(handler);
  return *this;
}

Result<std::unique_ptr<App>> Builder::build(Context context) {
  App& app = *app_;
  app.context_ = std::move(context);
  // On a failed attach the builder keeps the App, and the error is returned.
  if (auto attached = app.backend_->attach(app); !attached) return std::unexpected(attached.error());
  register_core_commands(app);
  if (app.second_instance_) {
    std::error_code ec;
    // A working folder that cannot be read is handed over as an empty string.
    const auto cwd = std::filesystem::current_path(ec);
    std::vector<std::string> args;
    if (const auto& exe = App::recorded_executable()) args.push_back(*exe);
    for (const auto& a : App::recorded_args()) args.push_back(a);
    // The executable path followed by the recorded arguments is what a running instance receives.
    auto acquired = SingleInstance::acquire(
        app.context_.identifier, args, ec ? std::string() : cwd.string(),
        [backend = app.backend_.get()](std::function<void()> task) { backend->post(std::move(task)); },
        [raw = &app](std::vector<std::string> a, std::string folder) {
          raw->second_instance_(*raw, std::move(a), std::move(folder));
        });
    // No ownership means another instance took the hand-over, so this process ends with status 0.
    if (!acquired) {
      std::fflush(nullptr);
      app.backend_->end_process(0);
      return std::unexpected(std::string("handed over to the running instance"));
    }
    app.single_instance_ = std::move(*acquired);
  }
  // Moves the App out, which leaves the builder empty.
  return std::move(app_);
}

}  // namespace keltrove::framework
