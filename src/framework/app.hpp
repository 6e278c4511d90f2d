#pragma once
// The application handle, its builder and the invoke bridge's common half.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <variant>
#include <vector>

#include "framework/backend.hpp"
#include "framework/events.hpp"
#include "framework/page_calls.hpp"
#include "framework/responder.hpp"
#include "framework/runtime.hpp"
#include "framework/single_instance.hpp"
#include "framework/tray.hpp"
#include "framework/types.hpp"
#include "framework/window.hpp"

namespace keltrove::framework {

// The access check's question and answer for one page call.
struct AccessRequest {
  std::string_view key;           // command key: "get_preferences" or "plugin:window|start_dragging"
  std::string_view window_label;
  std::string_view page_url;      // the engine's committed URL of the calling document
  bool local = false;             // the page is on the embedded origin
};

struct AccessDecision {
  bool allowed = false;
  std::string refusal;                 // the rejection text when not allowed
  std::vector<std::string> entries;    // what granted it, handed along with the invocation
};

// One file of the embedded origin: the key it was found under (its extension
// gives the media type) and its bytes.
struct Asset {
  std::string key;
  std::string bytes;
};

// What the application context gives the framework.
struct Context {
  std::string product_name;
  std::string version;
  std::string identifier;
  // How the application was packaged ("nsis", "deb", ...), when known.
  std::optional<std::string> bundle_type;
  std::optional<Icon> default_icon;
  // Serves one request path of the embedded origin by the serving rule.
  std::function<std::optional<Asset>(std::string_view path)> serve_asset;
  // Decides every page call; when it is not set, every call is refused.
  std::function<AccessDecision(const AccessRequest&)> check_access;
  // Whether a page (the key left empty) is one the access table grants at
  // all, so that scripts carrying the client's data may run in it; when it
  // is not set, no page is.
  std::function<bool(const AccessRequest&)> grants_page;
};

using Body = std::variant<Json, Bytes>;

struct Invocation {
  std::string command;
  Body body;
  Responder responder;
  std::string window_label;
  std::vector<std::string> access_entries;
};

enum class RunEventKind { Ready, ExitRequested, Exit, Resumed, MainEventsCleared };

struct RunEvent {
  RunEventKind kind;
  int exit_code = 0;
};

class App;

using InvokeHandler = std::function<bool(App&, Invocation&)>;
using SetupHook = std::function<Result<>(App&)>;
using WindowEventHook = std::function<void(App&, Window&, WindowEvent&)>;
using RunEventHook = std::function<void(App&, RunEvent&)>;
using SecondInstanceHook = std::function<void(App&, std::vector<std::string> args, std::string cwd)>;
// A framework command of a plugin group: arguments, calling window → reply.
using PluginCommand = std::function<Result<Json>(App&, Window&, const Json& args)>;

struct AutostartOptions {
  std::vector<std::string> args;
};

class App {
 public:
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Managed state by type; registered by the builder, never replaced.
  template <class T>
  T* try_state() const {
    auto it = states_.find(std::type_index(typeid(T)));
    return it == states_.end() ? nullptr : static_cast<T*>(it->second.get());
  }
  template <class T>
  T& state() const {
    return *try_state<T>();
  }

  const Context& context() const { return context_; }
  Backend& backend() { return *backend_; }

  std::shared_ptr<Window> window(std::string_view label) const;
  std::vector<std::shared_ptr<Window>> windows() const;
  Result<std::shared_ptr<Window>> create_window(const WindowConfig& config);
  std::shared_ptr<Tray> tray(std::string_view id) const;
  Result<std::shared_ptr<Tray>> create_tray(const TrayConfig& config);

  // The asynchronous runtime, created by the first call.
  Runtime& runtime();
  bool runtime_started() const;

  // Runs on the UI thread: at once when called there, else posted.
  void run_on_ui(std::function<void()> task);

  // Posts an exit request to the event loop; without a loop, cleans up and
  // ends the process with `code` at once.
  void exit(int code);
  // Cleans up, starts the recorded executable again with this process's
  // arguments and ends this process with status 0.
  void restart();
  // The framework's own clean-up before the process ends.
  void cleanup_before_exit();

  // Notifications are shown from the runtime's blocking pool, after the
  // caller has gone on; the result says whether the request was accepted.
  Result<> notify(Notification notification);
  bool notifications_enabled() const { return notifications_; }
  bool dialogs_enabled() const { return dialogs_; }

  // Start at logon (XDG autostart entry named after the product).
  Result<bool> autostart_enabled() const;
  Result<> set_autostart(bool enabled);

  // Listeners that pages registered with the event commands.
  EventHub& events() { return events_; }

  // Runs the event loop; returns the exit code after the exit event.
  int run(RunEventHook hook);

  // ----- called by backends -----
  // One page call from the invoke bridge. `page_url` is the engine's
  // committed URL of the calling document, never a value from the message.
  void handle_page_invoke(const std::string& window_label, const std::string& page_url, std::string command,
                          Body body, Responder responder);
  // Where backends hand page calls whose messages still have to be read:
  // each page's calls in order, pages in turn.
  PageCallQueue& page_calls() { return *page_calls_; }
  void dispatch_window_event(Window& window, WindowEvent& event);
  void dispatch_run_event(RunEvent& event);
  // Called by the backend on the loop's first ready event.
  Result<> fire_setup();
  void forget_window(std::string_view label);
  // A window's web view committed a new document: what the old one
  // registered goes with it.
  void document_committed(std::string_view label);
  void register_plugin_command(std::string group, std::string name, PluginCommand command);
  bool is_local_url(std::string_view url) const;
  // Whether the document at `page_url` in the window may receive the
  // client's data (Context::grants_page).
  bool page_granted(std::string_view window_label, std::string_view page_url) const;

  // Executable path and arguments as recorded at process start.
  static void record_process(int argc, char** argv);
  static const std::optional<std::string>& recorded_executable();
  static const std::vector<std::string>& recorded_args();

 private:
  friend class Builder;
  App() = default;

  std::unique_ptr<Backend> backend_;
  // Gone before the backend: what it still holds may post to the UI queue.
  std::unique_ptr<PageCallQueue> page_calls_;
  Context context_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
  InvokeHandler invoke_handler_;
  SetupHook setup_;
  WindowEventHook window_event_hook_;
  RunEventHook run_event_hook_;
  SecondInstanceHook second_instance_;
  std::optional<AutostartOptions> autostart_;
  bool dialogs_ = false;
  bool notifications_ = false;
  std::unique_ptr<SingleInstance> single_instance_;
  std::map<std::string, PluginCommand, std::less<>> plugin_commands_;
  EventHub events_;

  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Window>, std::less<>> windows_;
  std::map<std::string, std::shared_ptr<Tray>, std::less<>> trays_;
  std::once_flag runtime_once_;
  std::unique_ptr<Runtime> runtime_;
  std::atomic<bool> runtime_started_{false};
  std::atomic<bool> running_{false};
  bool setup_done_ = false;
};

class Builder {
 public:
  explicit Builder(std::unique_ptr<Backend> backend);
  Builder& single_instance(SecondInstanceHook hook);
  Builder& autostart(AutostartOptions options);
  Builder& dialogs();
  Builder& notifications();
  Builder& on_window_event(WindowEventHook hook);
  template <class T>
  Builder& manage(std::shared_ptr<T> state) {
    app_->states_.emplace(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(state)));
    return *this;
  }
  Builder& setup(SetupHook hook);
  Builder& invoke_handler(InvokeHandler handler);

  // Brings up the facilities. With single instance on and another instance
  // running, hands this launch's arguments and folder over and ends the
  // process with status 0 (the backend's end_process).
  Result<std::unique_ptr<App>> build(Context context);

 private:
  std::unique_ptr<App> app_;
};

}  // namespace keltrove::framework
