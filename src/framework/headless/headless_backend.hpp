#pragma once
// A backend without a screen, driven by tests: they fire the ready event,
// deliver page calls, read the replies and pump the UI queue.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "framework/app.hpp"
#include "framework/backend.hpp"

namespace keltrove::framework::headless {

class HeadlessBackend;

class HeadlessWindow : public Window {
 public:
  HeadlessWindow(HeadlessBackend& backend, WindowConfig config);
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
  // Evaluated as `eval` does; `done` runs at once unless completions are held.
  Result<> eval_then(const std::string& script, EvalDone done) override;
  Result<std::string> url() const override;

  // What tests look at.
  struct State {
    bool visible = true;
    bool focused = false;
    bool minimized = false;
    bool maximized = false;
    bool skip_taskbar = false;
    bool destroyed = false;
    std::string url;
    std::vector<std::string> evaluated;
    std::vector<std::string> navigations;
    std::optional<std::pair<ProgressState, std::optional<std::uint64_t>>> progress;
  };
  State snapshot() const;
  const WindowConfig& config() const { return config_; }
  // Makes the named operation ("show", "hide", "focus", "eval", ...) fail.
  void fail_operation(const std::string& name, bool fail = true);
  // Plays an engine that is slow to finish scripts: while held, completions
  // wait; releasing reports them in order. Call on the UI thread.
  void hold_completions(bool hold);
  // Reports the oldest `count` held completions and keeps holding. Call on
  // the UI thread.
  void release_completions(std::size_t count);
  std::size_t held_completions() const;
  // Plays an engine that cannot run the scripts `rejects` picks (a syntax
  // error): they are not evaluated and complete with false.
  void reject_scripts(std::function<bool(const std::string&)> rejects);

 private:
  Result<> check(const std::string& name) const;
  HeadlessBackend& backend_;
  WindowConfig config_;
  mutable std::mutex mutex_;
  State state_;
  std::set<std::string> failing_;
  bool holding_ = false;
  std::deque<std::pair<EvalDone, bool>> held_;
  std::function<bool(const std::string&)> rejects_;
};

class HeadlessTray : public Tray {
 public:
  explicit HeadlessTray(TrayConfig config) : config_(std::move(config)), tooltip_(config_.tooltip) {}
  const std::string& id() const override { return config_.id; }
  Result<> set_tooltip(std::optional<std::string> tooltip) override;
  std::optional<std::string> tooltip() const;
  const TrayConfig& config() const { return config_; }
  bool is_shown() const override { return shown_; }
  // Plays a desktop without (or with) a tray host; with `app`, reports a
  // change as the real tray does.
  void set_shown(bool shown, App* app = nullptr) {
    if (shown_.exchange(shown) != shown && app != nullptr && config_.on_shown_changed) {
      config_.on_shown_changed(*app, shown);
    }
  }

 private:
  TrayConfig config_;
  std::atomic<bool> shown_{true};
  mutable std::mutex mutex_;
  std::optional<std::string> tooltip_;
};

struct Reply {
  bool settled = false;
  bool ok = false;
  std::string json;  // the resolved value, or the rejection value as JSON
};

class HeadlessBackend : public Backend {
 public:
  // With `real_exit`, end_process ends the process (for the executable);
  // tests leave it off and read `ended_with()`.
  explicit HeadlessBackend(bool real_exit = false);
  ~HeadlessBackend() override;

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
  std::string embedded_origin() const override { return "trellis://localhost"; }

  // ----- test driving -----
  // Fires the ready event (runs the setup hook) without entering a loop.
  void fire_ready();
  // Runs every task queued for the UI thread so far; returns how many ran.
  std::size_t pump();
  // Delivers a page call as the bridge would; the reply is filled when the
  // command answers (possibly later, from another thread).
  std::shared_ptr<Reply> invoke(const std::string& window_label, const std::string& page_url,
                                const std::string& command, Body body);
  // Waits (pumping the UI queue) until the reply settles or the time is up.
  // A command that runs a child program to its end (the sync setup, a manual
  // run) takes many seconds on a loaded small machine: the bound only stops
  // a reply that never comes.
  bool wait(const std::shared_ptr<Reply>& reply, int timeout_ms = 120000);
  // The system's close request for a window (Alt+F4).
  void request_close(const std::string& label);
  void tray_menu(const std::string& tray_id, const std::string& item_id);
  void tray_event(const std::string& tray_id, const TrayEvent& event);

  std::optional<int> ended_with() const;
  std::optional<int> exit_requested() const;
  std::vector<Notification> notifications() const;
  void set_notification_failure(std::optional<std::string> text);
  void set_folder_answer(Result<std::optional<std::string>> answer);
  void set_save_answer(Result<std::optional<std::string>> answer);
  std::vector<SaveDialog> save_dialogs() const;
  // While held, dialogs stay open: each keeps its blocking thread until
  // released, as a user who has not answered yet.
  void hold_dialogs();
  void release_dialogs();
  // Waits until `count` dialogs are open at once or the time is up.
  bool wait_open_dialogs(std::size_t count, int timeout_ms = 120000);
  void set_window_creation_failure(std::optional<std::string> text);
  void set_tray_creation_failure(std::optional<std::string> text);
  std::shared_ptr<HeadlessWindow> headless_window(const std::string& label) const;
  std::shared_ptr<HeadlessTray> headless_tray(const std::string& id) const;
  App* app() const { return app_; }

 private:
  void hold_open(std::unique_lock<std::mutex>& lock);
  App* app_ = nullptr;
  bool real_exit_;
  std::thread::id ui_thread_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::optional<int> exit_requested_;
  std::optional<int> ended_;
  std::vector<Notification> notifications_;
  std::optional<std::string> notification_failure_;
  Result<std::optional<std::string>> folder_answer_{std::nullopt};
  Result<std::optional<std::string>> save_answer_{std::nullopt};
  std::vector<SaveDialog> save_dialogs_;
  bool dialogs_held_ = false;
  std::size_t open_dialogs_ = 0;
  std::optional<std::string> window_failure_;
  std::optional<std::string> tray_failure_;
  std::map<std::string, std::shared_ptr<HeadlessWindow>> windows_;
  std::map<std::string, std::shared_ptr<HeadlessTray>> trays_;
};

}  // namespace keltrove::framework::headless
