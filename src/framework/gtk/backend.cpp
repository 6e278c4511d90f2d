// Event loop, UI queue and exit of the GTK backend.
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <future>

#include <glib-unix.h>

#include "base/log.hpp"
#include "base/private_dir.hpp"
#include "base/user_dirs.hpp"
#include "framework/exit_signals.hpp"
#include "framework/gtk/gtk_backend.hpp"
#include "framework/gtk/gtk_internal.hpp"

namespace keltrove::framework::gtk {
namespace {

bool on_main_thread() { return ::gettid() == ::getpid(); }

std::string random_key() {
  unsigned char raw[24];
  std::size_t got = 0;
  while (got < sizeof raw) {
    const ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got < sizeof raw) {
    // getrandom cannot fail for this size on a working kernel; never run
    // with a guessable key anyway.
    base::log::critical("cannot read random bytes for the invoke key");
    std::abort();
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
  }
  return out;
}

// The application's folder below an XDG base folder (GLib's idea of it
// without HOME).
std::string app_folder(std::optional<std::string> base, const char* fallback, const std::string& identifier) {
  return base.value_or(fallback) + "/" + (identifier.empty() ? std::string("trellis-app") : identifier);
}

std::string absolute_url(const std::string& url) {
  if (url.find("://") != std::string::npos || url.starts_with("about:") || url.starts_with("data:")) return url;
  std::string path = url;
  while (!path.empty() && path.front() == '/') path.erase(path.begin());
  return std::string(kOrigin) + "/" + path;
}

}  // namespace

std::unique_ptr<Backend> make_gtk_backend() { return std::make_unique<GtkBackend>(); }

GtkBackend::GtkBackend() = default;

GtkBackend::~GtkBackend() {
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    queue_.clear();
    if (drain_source_ != 0) g_source_remove(drain_source_);
    drain_source_ = 0;
  }
  for (auto& [id, tray] : trays_) tray->stop();
  trays_.clear();
  for (auto& [label, window] : windows_) window->destroy_quietly();
  windows_.clear();
  if (loop_ != nullptr) g_main_loop_unref(loop_);
  if (web_context_ != nullptr) g_object_unref(web_context_);
}

Result<> GtkBackend::attach(App& app) {
  if (!on_main_thread()) return fail("the event loop must be created on the main thread");
  // The windows' class (X11) and application id (Wayland) are the identifier,
  // which names the installed desktop entry, so the desktop matches windows,
  // launcher progress and notifications to it.
  const std::string& id = app.context().identifier;
  if (!id.empty()) g_set_prgname(id.c_str());
  // What the desktop shows for a window without a title of its own (a file
  // dialog the caller gave none): the product's name, not the identifier.
  // GDK names its hidden client-leader window with it too.
  const std::string& name = app.context().product_name;
  if (!name.empty() && g_strcmp0(g_get_application_name(), name.c_str()) != 0) g_set_application_name(name.c_str());
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display");
  // After the initialisation, which sets the class from the program name.
  if (!id.empty()) gdk_set_program_class(id.c_str());
  app_ = &app;
  ui_thread_ = std::this_thread::get_id();
  invoke_key_ = random_key();

  // Cookies and local storage live in a per-user data folder named after the
  // application, so that they survive restarts; the HTTP cache in the user's
  // cache folder, which may be cleared.
  data_folder_ = app_folder(base::xdg_data_home(), g_get_user_data_dir(), app.context().identifier);
  // They hold the sign-in: the folder is the user's alone, and is closed
  // again at every start when something left it open to others.
  if (auto closed = base::make_private_folder(data_folder_); !closed) {
    base::log::warning("the web view's data folder is not private: " + closed.error());
  }
  // Without a folder it can write, the web view keeps them in memory only
  // and says so only in its network library's terms: say it once, plainly.
  if (::access(data_folder_.c_str(), W_OK) != 0) {
    const int error = errno;
    base::log::warning("cannot write the web view's folder " + data_folder_ + " (" + g_strerror(error) +
                       "): the sign-in and cookies last only until the client quits");
  }
  const std::string cache = app_folder(base::xdg_cache_home(), g_get_user_cache_dir(), app.context().identifier);
  // The cache holds what the service's pages loaded (file contents,
  // previews): made the user's alone, and closed again when an earlier run
  // left it open to others. A folder that cannot be made so is still used.
  if (auto closed = base::make_private_folder(cache); !closed) {
    std::error_code ec;
    base::log::warning(std::filesystem::is_directory(cache, ec)
                           ? "the web view's cache folder " + cache + " is not private: " + closed.error()
                           : "cannot create the web view's cache folder " + cache + ": " + closed.error());
  }
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_folder_.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  web_context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  const std::string cookies = data_folder_ + "/cookies.sqlite";
  webkit_cookie_manager_set_persistent_storage(webkit_web_context_get_cookie_manager(web_context_), cookies.c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);

  webkit_web_context_register_uri_scheme(
      web_context_, kScheme,
      [](WebKitURISchemeRequest* request, gpointer self) {
        static_cast<GtkBackend*>(self)->serve_scheme_request(request);
      },
      this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  return {};
}

int GtkBackend::run() {
  if (!on_main_thread() || app_ == nullptr) {
    base::log::critical("the event loop must run on the main thread");
    return 101;
  }
  ui_thread_ = std::this_thread::get_id();
  if (loop_ == nullptr) loop_ = g_main_loop_new(nullptr, FALSE);
  running_ = true;
  stop_draining_ = false;
  // A termination signal is a request to exit like the tray's Quit.
  if (const int signals = install_exit_signals(); signals >= 0 && signal_source_ == 0) {
    signal_source_ = g_unix_fd_add(
        signals, G_IO_IN,
        [](gint fd, GIOCondition, gpointer self) -> gboolean {
          drain_exit_signals(fd);
          static_cast<GtkBackend*>(self)->request_exit(0);
          return G_SOURCE_CONTINUE;
        },
        this);
  }
  RunEvent ready{RunEventKind::Ready};
  app_->dispatch_run_event(ready);
  g_main_loop_run(loop_);
  running_ = false;
  note_exit_under_way();
  if (signal_source_ != 0) g_source_remove(signal_source_);
  signal_source_ = 0;
  const int code = exit_code_;

  RunEvent requested{RunEventKind::ExitRequested, code};
  app_->dispatch_run_event(requested);
  RunEvent exit{RunEventKind::Exit, code};
  app_->dispatch_run_event(exit);

  // The windows and the tray go with the loop; nothing queued after the exit
  // request runs.
  exiting_ = true;
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    queue_.clear();
  }
  std::map<std::string, std::shared_ptr<GtkWindowHandle>> windows;
  std::map<std::string, std::shared_ptr<GtkTrayHandle>> trays;
  {
    std::lock_guard<std::mutex> lock(registry_mutex_);
    windows.swap(windows_);
    trays.swap(trays_);
  }
  for (auto& [id, tray] : trays) tray->stop();
  for (auto& [label, window] : windows) {
    window->destroy_quietly();
    app_->forget_window(label);
  }
  for (int i = 0; i < 100 && g_main_context_pending(nullptr); ++i) g_main_context_iteration(nullptr, FALSE);
  return code;
}

void GtkBackend::post(std::function<void()> task) {
  std::lock_guard<std::mutex> lock(queue_mutex_);
  queue_.push_back(std::move(task));
  if (drain_source_ == 0) {
    drain_source_ = g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer self) -> gboolean {
          static_cast<GtkBackend*>(self)->drain();
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
  }
}

void GtkBackend::drain() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    batch.swap(queue_);
    drain_source_ = 0;
  }
  for (auto& task : batch) {
    if (stop_draining_) break;
    task();
  }
}

bool GtkBackend::is_ui_thread() const { return std::this_thread::get_id() == ui_thread_; }

bool GtkBackend::request_exit(int code) {
  if (!running_) return false;
  bool expected = false;
  if (!exit_requested_.compare_exchange_strong(expected, true)) return true;
  exit_code_ = code;
  // Behind everything queued so far, so that earlier work still runs.
  post([this] {
    stop_draining_ = true;
    g_main_loop_quit(loop_);
  });
  return true;
}

void GtkBackend::end_process(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

Result<std::shared_ptr<Window>> GtkBackend::create_window(const WindowConfig& config) {
  if (!is_ui_thread()) {
    // Built on the UI thread; the caller waits for the result.
    auto promise = std::make_shared<std::promise<Result<std::shared_ptr<Window>>>>();
    auto future = promise->get_future();
    post([this, config, promise] { promise->set_value(create_window(config)); });
    try {
      return future.get();
    } catch (const std::future_error&) {
      return fail("the event loop ended before the window was created");
    }
  }
  if (exiting_) return fail("the application is exiting");
  WindowConfig copy = config;
  copy.url = absolute_url(config.url);
  auto window = std::make_shared<GtkWindowHandle>(*this, std::move(copy));
  {
    std::lock_guard<std::mutex> lock(registry_mutex_);
    if (windows_.contains(config.label)) return fail("a window with the label `" + config.label + "` already exists");
    windows_[config.label] = window;
  }
  if (auto built = window->build(); !built) {
    std::lock_guard<std::mutex> lock(registry_mutex_);
    windows_.erase(config.label);
    return std::unexpected(built.error());
  }
  return std::static_pointer_cast<Window>(window);
}

Result<std::shared_ptr<Tray>> GtkBackend::create_tray(const TrayConfig& config) {
  if (!is_ui_thread()) {
    auto promise = std::make_shared<std::promise<Result<std::shared_ptr<Tray>>>>();
    auto future = promise->get_future();
    post([this, config, promise] { promise->set_value(create_tray(config)); });
    try {
      return future.get();
    } catch (const std::future_error&) {
      return fail("the event loop ended before the tray icon was created");
    }
  }
  auto tray = std::make_shared<GtkTrayHandle>(*this, config);
  if (auto started = tray->start(); !started) return std::unexpected(started.error());
  std::lock_guard<std::mutex> lock(registry_mutex_);
  if (auto old = trays_.find(config.id); old != trays_.end()) old->second->stop();
  trays_[config.id] = tray;
  return std::static_pointer_cast<Tray>(tray);
}

void GtkBackend::window_destroyed(const std::string& label) {
  std::shared_ptr<GtkWindowHandle> keep;
  std::lock_guard<std::mutex> lock(registry_mutex_);
  if (auto it = windows_.find(label); it != windows_.end()) {
    keep = it->second;
    windows_.erase(it);
  }
}

std::shared_ptr<GtkWindowHandle> GtkBackend::gtk_window(const std::string& label) const {
  std::lock_guard<std::mutex> lock(registry_mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

std::shared_ptr<GtkTrayHandle> GtkBackend::gtk_tray(const std::string& id) const {
  std::lock_guard<std::mutex> lock(registry_mutex_);
  auto it = trays_.find(id);
  return it == trays_.end() ? nullptr : it->second;
}

GtkWindow* GtkBackend::dialog_parent() const {
  std::lock_guard<std::mutex> lock(registry_mutex_);
  for (const auto& [label, window] : windows_) {
    GtkWindow* w = window->gtk_window();
    if (w != nullptr && gtk_widget_get_visible(GTK_WIDGET(w))) return w;
  }
  return nullptr;
}

}  // namespace keltrove::framework::gtk
