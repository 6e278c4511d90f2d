#pragma once
// Internals of the GTK backend, shared by its files and its tests. Every GTK,
// WebKit and D-Bus object here is touched on the UI thread only; the public
// methods may be called from any thread and post their work there.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "framework/app.hpp"
#include "framework/backend.hpp"

namespace keltrove::framework::gtk {

class GtkBackend;

// Name of the script message channel of the invoke bridge, and of the script
// world that alone can reach it.
inline constexpr const char* kInvokeChannel = "__trellis_ipc";
inline constexpr const char* kInvokeWorld = "trellis-invoke";
inline constexpr const char* kScheme = "trellis";
inline constexpr const char* kOrigin = "trellis://localhost";

// MIME type served for a request path, by its extension.
std::string mime_type_for(std::string_view path);
// The page-side invoke function (page world) and the relay that posts its
// calls with this run's invoke key (kInvokeWorld).
std::string invoke_page_script();
std::string invoke_relay_script(const std::string& invoke_key);
// A new-window request of a page (target=_blank, window.open): opens the
// request in a plain window of the engine, with no scripts of ours and no
// bridge. Returns what the engine's `create` signal takes: none, since the
// new view is not the opener's related view.
GtkWidget* open_plain_window(WebKitWebView* opener, WebKitNavigationAction* action);

class GtkWindowHandle : public Window, public std::enable_shared_from_this<GtkWindowHandle> {
 public:
  GtkWindowHandle(GtkBackend& backend, WindowConfig config);
  ~GtkWindowHandle() override;
  // Builds the GTK window and its web view and starts loading. UI thread.
  Result<> build();

  const std::string& label() const override { return config_.label; }
  Result<> show() override;
  Result<> hide() override;
  Result<> set_focus() override;
  Result<> minimize() override;
  Result<> unminimize() override;
  Result<> maximize() override;
  Result<> unmaximize() override;
  Result<> toggle_maximize() override;
  Result<> set_skip_taskbar(bool skip) override;
  Result<> start_dragging() override;
  Result<> close() override;
  Result<> set_progress_bar(ProgressState state, std::optional<std::uint64_t> progress) override;
  Result<bool> is_maximized() const override;
  Result<bool> is_minimized() const override;
  Result<bool> is_visible() const override;
  Result<WindowFacts> facts() const override;
  Result<> navigate(const std::string& url) override;
  Result<> eval(const std::string& script) override;
  Result<> eval_then(const std::string& script, EvalDone done) override;
  Result<> eval_gated(const std::string& script, EvalGate gate, EvalDone done) override;
  Result<std::string> url() const override;

  // UI thread only.
  GtkWindow* gtk_window() const { return window_; }
  WebKitWebView* web_view() const { return web_view_; }
  const WindowConfig& config() const { return config_; }
  std::string committed_url() const;
  // Counts the documents the web view committed; names the calling page.
  std::uint64_t document_serial() const { return document_serial_; }
  // Destroys the window without any window event (application exit).
  void destroy_quietly();
  std::optional<std::pair<ProgressState, std::optional<std::uint64_t>>> progress() const;

 private:
  friend struct WindowSignals;
  // Runs `op` on the UI thread (now, or posted); fails once the window is gone.
  Result<> on_ui(std::function<void(GtkWindowHandle&)> op);
  void drain_evals();
  void on_destroyed();
  void apply_margins();
  WindowFacts read_facts() const;
  int edge_at(GtkWidget* widget, double x, double y) const;
  bool handle_edge_motion(GtkWidget* widget, GdkEventMotion* event);
  bool handle_edge_press(GtkWidget* widget, GdkEventButton* event);

  GtkBackend& backend_;
  WindowConfig config_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* web_view_ = nullptr;
  int shadow_margin_ = 0;

  std::atomic<bool> destroyed_{false};
  std::atomic<bool> quiet_{false};
  std::atomic<bool> visible_{false};
  std::atomic<bool> minimized_{false};
  std::atomic<bool> maximized_{false};
  std::atomic<bool> focused_{false};
  std::atomic<bool> fullscreen_{false};
  std::atomic<bool> above_{false};

  mutable std::mutex mutex_;
  std::string committed_url_;
  struct PendingEval {
    std::string script;
    EvalDone done;
    EvalGate gate;
  };
  std::deque<PendingEval> evals_;
  bool eval_scheduled_ = false;
  std::optional<std::pair<ProgressState, std::optional<std::uint64_t>>> progress_;

  // Navigation bookkeeping (UI thread).
  bool cycle_committed_ = false;
  bool cycle_failed_ = false;
  // The address whose failed load an error page is coming for, and whether
  // the document now shown is such a page.
  std::string error_page_for_;
  bool error_page_shown_ = false;
  std::uint64_t document_serial_ = 0;
  // Last pointer press on the window, for start_dragging.
  bool button_down_ = false;
  guint last_button_ = 0;
  gint last_root_x_ = 0;
  gint last_root_y_ = 0;
  guint32 last_time_ = 0;
  int last_width_ = 0;
  int last_height_ = 0;
  int last_x_ = INT32_MIN;
  int last_y_ = INT32_MIN;
};

class SniTray;

class GtkTrayHandle : public Tray {
 public:
  GtkTrayHandle(GtkBackend& backend, TrayConfig config);
  ~GtkTrayHandle() override;
  const std::string& id() const override { return config_.id; }
  Result<> set_tooltip(std::optional<std::string> tooltip) override;
  bool is_shown() const override { return registered(); }

  // UI thread only.
  Result<> start();
  const TrayConfig& config() const { return config_; }
  std::optional<std::string> tooltip() const;
  // Where the item is exported: the connection's unique name (empty without
  // a bus) and the object path.
  std::string bus_name() const;
  std::string object_path() const;
  bool registered() const;
  void stop();

 private:
  friend class SniTray;
  GtkBackend& backend_;
  TrayConfig config_;
  mutable std::mutex mutex_;
  std::optional<std::string> tooltip_;
  std::unique_ptr<SniTray> sni_;
};

class GtkBackend : public Backend {
 public:
  GtkBackend();
  ~GtkBackend() override;

  Result<> attach(App& app) override;
  int run() override;
  void post(std::function<void()> task) override;
  bool is_ui_thread() const override;
  bool request_exit(int code) override;
  void end_process(int code) override;
  Result<std::shared_ptr<Window>> create_window(const WindowConfig& config) override;
  Result<std::shared_ptr<Tray>> create_tray(const TrayConfig& config) override;
  Result<std::optional<std::string>> pick_folder(const FolderDialog& dialog) override;
  Result<std::optional<std::string>> save_file(const SaveDialog& dialog) override;
  Result<> show_notification(const Notification& notification) override;
  Result<ScreenFacts> screen() const override;
  std::string embedded_origin() const override { return kOrigin; }

  // ----- for the backend's own parts -----
  App* app() const { return app_; }
  WebKitWebContext* web_context() const { return web_context_; }
  const std::string& invoke_key() const { return invoke_key_; }
  std::string data_folder() const { return data_folder_; }
  bool exiting() const { return exiting_; }
  void window_destroyed(const std::string& label);
  std::shared_ptr<GtkWindowHandle> gtk_window(const std::string& label) const;
  std::shared_ptr<GtkTrayHandle> gtk_tray(const std::string& id) const;
  // The window that dialogs are made transient for.
  GtkWindow* dialog_parent() const;
  // Serves one request of the embedded origin (UI thread).
  void serve_scheme_request(WebKitURISchemeRequest* request);
  // One message of the invoke bridge (UI thread); true when a reply will follow.
  bool handle_invoke_message(GtkWindowHandle& window, JSCValue* value, WebKitScriptMessageReply* reply);

 private:
  void drain();

  App* app_ = nullptr;
  std::thread::id ui_thread_;
  WebKitWebContext* web_context_ = nullptr;
  std::string invoke_key_;
  std::string data_folder_;
  GMainLoop* loop_ = nullptr;
  std::atomic<bool> running_{false};
  bool exiting_ = false;
  bool stop_draining_ = false;

  std::mutex queue_mutex_;
  std::deque<std::function<void()>> queue_;
  guint drain_source_ = 0;
  guint signal_source_ = 0;  // the termination signals' pipe, while the loop runs
  std::atomic<bool> exit_requested_{false};
  std::atomic<int> exit_code_{0};

  mutable std::mutex registry_mutex_;
  std::map<std::string, std::shared_ptr<GtkWindowHandle>> windows_;
  std::map<std::string, std::shared_ptr<GtkTrayHandle>> trays_;

  std::mutex notify_mutex_;
};

// The engine composites with GL. Where the machine has no GPU for it (no
// DRM render node in `dri_folder`: a virtual machine, a remote desktop) that
// GL is a software rasteriser, which redraws the whole window every frame
// while anything moves and takes several cores for a page at rest. There the
// web views paint without compositing; elsewhere the engine's own policy
// stands (none given).
std::optional<WebKitHardwareAccelerationPolicy> acceleration_policy_for(const std::filesystem::path& dri_folder);
// The same for this machine, applied to the settings of a new web view.
void apply_acceleration_policy(WebKitSettings* settings);
// Whether a view with these settings paints without compositing, and the
// document-start script that tells its pages so (`data-kt-painting="software"`
// on the root element): every frame of an animation is then painted by the
// web process, and the client's pages show their fast decoration at a lower
// rate there.
bool paints_in_software(WebKitSettings* settings);
std::string_view software_painting_script();

}  // namespace keltrove::framework::gtk
