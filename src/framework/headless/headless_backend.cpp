/*
 * Implements the window, tray, dialog and notification backend with no display. Each
 * HeadlessWindow records requested state changes, navigations and scripts in memory under its own
 * mutex. HeadlessBackend shares one mutex and one condition variable among its task queue, exit
 * codes, dialog hold, invoke replies and failure settings. run() is a blocking loop; callers that
 * never enter it drive the same queue step by step with fire_ready, pump, invoke and wait. Setters
 * such as fail_operation, reject_scripts, hold_dialogs and the set_*_failure methods script
 * failures and delays, which the operations then report.
 */
#include "framework/headless/headless_backend.hpp"

#include <poll.h>

#include <cerrno>

#include <algorithm>
#include <iterator>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "framework/exit_signals.hpp"

namespace keltrove::framework::headless {

HeadlessWindow::HeadlessWindow(HeadlessBackend& backend, WindowConfig config)
    : backend_(backend), config_(std::move(config)) {
  state_.visible = config_.visible;
  state_.focused = config_.focus;
  state_.skip_taskbar = config_.skip_taskbar;
  // A URL without "://" is taken as relative to the embedded origin. For example, "index.html"
  // becomes origin + "/index.html"; absolute URLs are kept as given.
  state_.url = config_.url.find("://") == std::string::npos ? backend.embedded_origin() + "/" + config_.url
                                                           : config_.url;
}

// The caller must hold mutex_. A destroyed window fails every request, while a name placed in
// failing_ by fail_operation fails only that request.
Result<> HeadlessWindow::check(const std::string& name) const {
  if (state_.destroyed) return fail("window not found");
  if (failing_.contains(name)) return fail("the " + name + " request failed");
  return {};
}

// Each expansion locks, runs check with the given name and applies body only when the check
// passes. The name string is the key fail_operation uses.
#define KT_HEADLESS_OP(method, name, body)        \
  Result<> HeadlessWindow::method {               \
    std::lock_guard<std::mutex> lock(mutex_);     \
    if (auto ok = check(name); !ok) return ok;    \
    body;                                         \
    return {};                                    \
  }

KT_HEADLESS_OP(show(), "show", state_.visible = true)
KT_HEADLESS_OP(hide(), "hide", state_.visible = false; state_.focused = false)
KT_HEADLESS_OP(set_focus(), "focus", state_.focused = true)
KT_HEADLESS_OP(minimize(), "minimize", state_.minimized = true)
KT_HEADLESS_OP(unminimize(), "unminimize", state_.minimized = false)
KT_HEADLESS_OP(maximize(), "maximize", state_.maximized = true)
KT_HEADLESS_OP(unmaximize(), "unmaximize", state_.maximized = false)
KT_HEADLESS_OP(toggle_maximize(), "toggle_maximize", state_.maximized = !state_.maximized)
KT_HEADLESS_OP(set_skip_taskbar(bool skip), "skip_taskbar", state_.skip_taskbar = skip)
KT_HEADLESS_OP(start_dragging(), "start_dragging", (void)0)
KT_HEADLESS_OP(set_progress_bar(ProgressState s, std::optional<std::uint64_t> p), "progress",
               state_.progress = std::make_pair(s, p))
KT_HEADLESS_OP(eval(const std::string& script), "eval", state_.evaluated.push_back(script))
KT_HEADLESS_OP(navigate(const std::string& target), "navigate",
               state_.navigations.push_back(target);
               state_.url = target)
#undef KT_HEADLESS_OP

Result<> HeadlessWindow::close() {
  {
    // The lock is released before forget_window, so the app's own code runs without this window's
    // mutex held. A second close fails in check because destroyed is set.
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto ok = check("close"); !ok) return ok;
    state_.destroyed = true;
    state_.visible = false;
  }
  if (backend_.app() != nullptr) backend_.app()->forget_window(config_.label);
  return {};
}

Result<bool> HeadlessWindow::is_maximized() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // The error from check is carried into the bool-valued result.
  if (auto ok = check("is_maximized"); !ok) return std::unexpected(ok.error());
  return state_.maximized;
}

Result<bool> HeadlessWindow::is_minimized() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (auto ok = check("is_minimized"); !ok) return std::unexpected(ok.error());
  return state_.minimized;
}

Result<bool> HeadlessWindow::is_visible() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (auto ok = check("is_visible"); !ok) return std::unexpected(ok.error());
  return state_.visible;
}

namespace {

// The one screen of a headless run.
Monitor headless_monitor() {
  Monitor m;
  m.name = "headless";
  // Position, work position and scale factor keep their defaults; only the name and the two
  // 1920x1080 extents are set.
  m.size = {1920, 1080};
  m.work_size = {1920, 1080};
  return m;
}

}  // namespace

// Sizes come from the config, so maximize and other operations never change them. Positions,
// fullscreen and the remaining flags stay at their defaults.
Result<WindowFacts> HeadlessWindow::facts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (auto ok = check("facts"); !ok) return std::unexpected(ok.error());
  WindowFacts f;
  f.title = config_.title;
  const Extent size{static_cast<std::uint64_t>(config_.width), static_cast<std::uint64_t>(config_.height)};
  f.inner_size = size;
  f.outer_size = size;
  f.webview_size = size;
  f.focused = state_.focused;
  f.decorated = config_.decorations;
  f.resizable = config_.resizable;
  f.maximizable = config_.resizable;
  f.monitor = headless_monitor();
  return f;
}

// Takes no lock because it reads no shared state.
Result<ScreenFacts> HeadlessBackend::screen() const {
  ScreenFacts s;
  s.monitors.push_back(headless_monitor());
  s.primary = 0;
  return s;
}

Result<std::string> HeadlessWindow::url() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (auto ok = check("url"); !ok) return std::unexpected(ok.error());
  return state_.url;
}

// Copies the whole state under the lock so callers get a consistent picture.
HeadlessWindow::State HeadlessWindow::snapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

// The rejects_ predicate decides whether the script "ran", and only scripts that ran are recorded.
// While completions are held, the callback is queued with that outcome already fixed. Otherwise it
// runs after the lock is released, so it may call back into this window.
Result<> HeadlessWindow::eval_then(const std::string& script, EvalDone done) {
  bool ran = true;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto ok = check("eval"); !ok) return ok;
    // With no predicate set, every script counts as run.
    ran = !rejects_ || !rejects_(script);
    if (ran) state_.evaluated.push_back(script);
    if (holding_) {
      held_.emplace_back(std::move(done), ran);
      return {};
    }
  }
  if (done) done(ran);
  return {};
}

void HeadlessWindow::hold_completions(bool hold) {
  // Turning the hold on only sets the flag. Turning it off hands every queued callback out in
  // order, and they run outside the lock.
  std::deque<std::pair<EvalDone, bool>> released;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    holding_ = hold;
    if (!hold) released.swap(held_);
  }
  for (auto& [done, ran] : released) {
    if (done) done(ran);
  }
}

// Releases the oldest queued callbacks, at most as many as are held. For example, asking for 5
// with 2 held releases 2. The hold itself stays in force.
void HeadlessWindow::release_completions(std::size_t count) {
  std::deque<std::pair<EvalDone, bool>> released;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    count = std::min(count, held_.size());
    released.assign(std::make_move_iterator(held_.begin()),
                    std::make_move_iterator(held_.begin() + static_cast<std::ptrdiff_t>(count)));
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(count));
  }
  for (auto& [done, ran] : released) {
    if (done) done(ran);
  }
}

std::size_t HeadlessWindow::held_completions() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return held_.size();
}

void HeadlessWindow::reject_scripts(std::function<bool(const std::string&)> rejects) {
  std::lock_guard<std::mutex> lock(mutex_);
  rejects_ = std::move(rejects);
}

void HeadlessWindow::fail_operation(const std::string& name, bool fail_it) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (fail_it) {
    failing_.insert(name);
  } else {
    failing_.erase(name);
  }
}

Result<> HeadlessTray::set_tooltip(std::optional<std::string> tooltip) {
  std::lock_guard<std::mutex> lock(mutex_);
  tooltip_ = std::move(tooltip);
  return {};
}

std::optional<std::string> HeadlessTray::tooltip() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return tooltip_;
}

// The constructing thread counts as the UI thread until run or fire_ready reassigns it.
HeadlessBackend::HeadlessBackend(bool real_exit) : real_exit_(real_exit), ui_thread_(std::this_thread::get_id()) {}

HeadlessBackend::~HeadlessBackend() = default;

// run, fire_ready, invoke, request_close and the tray helpers dereference app_, so attach must
// come first.
Result<> HeadlessBackend::attach(App& app) {
  app_ = &app;
  return {};
}

int HeadlessBackend::run() {
  ui_thread_ = std::this_thread::get_id();
  // In the executable, a termination signal is a request to exit like the
  // tray's Quit. The watching thread lives until the process ends.
  if (real_exit_) {
    // A negative descriptor means the signals could not be installed, and then no watcher starts.
    if (const int signals = install_exit_signals(); signals >= 0) {
      std::thread([this, signals] {
        for (;;) {
          pollfd p{signals, POLLIN, 0};
          // An interrupted poll is retried, while any other poll error ends the watcher thread for
          // good.
          if (::poll(&p, 1, -1) < 0 && errno != EINTR) return;
          if ((p.revents & POLLIN) == 0) continue;
          drain_exit_signals(signals);
          (void)request_exit(0);
        }
      }).detach();
    }
  }
  RunEvent ready{RunEventKind::Ready};
  app_->dispatch_run_event(ready);
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // Wakes for a queued task, an exit request or an ended process.
      wake_.wait(lock, [this] { return !queue_.empty() || exit_requested_ || ended_; });
      // An ended process returns at once, with no ExitRequested or Exit events.
      if (ended_) return *ended_;
      // An exit request leaves the loop only once the queue is empty, so tasks posted before or
      // during exit still run.
      if (queue_.empty()) break;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    // The task runs without the lock, so it can post more work or settle replies.
    task();
  }
  if (real_exit_) note_exit_under_way();
  int code;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // This line is reached only with exit_requested_ set, because the loop breaks only on an empty
    // queue while the wait predicate holds and ended_ is empty.
    code = *exit_requested_;
  }
  RunEvent requested{RunEventKind::ExitRequested, code};
  app_->dispatch_run_event(requested);
  RunEvent exit{RunEventKind::Exit, code};
  app_->dispatch_run_event(exit);
  return code;
}

void HeadlessBackend::post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(task));
  }
  wake_.notify_all();
}

bool HeadlessBackend::is_ui_thread() const { return std::this_thread::get_id() == ui_thread_; }

bool HeadlessBackend::request_exit(int code) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The first requested code wins and later requests keep it; the method reports true in every
    // case.
    if (!exit_requested_) exit_requested_ = code;
  }
  wake_.notify_all();
  return true;
}

void HeadlessBackend::end_process(int code) {
  // In the executable, stdio is flushed and _Exit ends the process without running destructors or
  // atexit handlers. Otherwise the first code is recorded and run() returns it.
  if (real_exit_) {
    std::fflush(nullptr);
    std::_Exit(code);
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!ended_) ended_ = code;
  }
  wake_.notify_all();
}

Result<std::shared_ptr<Window>> HeadlessBackend::create_window(const WindowConfig& config) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (window_failure_) return fail(*window_failure_);
  auto window = std::make_shared<HeadlessWindow>(*this, config);
  // A window with an already known label replaces the earlier entry.
  windows_[config.label] = window;
  return std::static_pointer_cast<Window>(window);
}

Result<std::shared_ptr<Tray>> HeadlessBackend::create_tray(const TrayConfig& config) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (tray_failure_) return fail(*tray_failure_);
  auto tray = std::make_shared<HeadlessTray>(config);
  trays_[config.id] = tray;
  return std::static_pointer_cast<Tray>(tray);
}

// The caller holds the lock. Counting the dialog as open and notifying lets wait_open_dialogs see
// it. The wait then releases the mutex until dialogs are no longer held, and it returns at once
// when no hold is set.
void HeadlessBackend::hold_open(std::unique_lock<std::mutex>& lock) {
  ++open_dialogs_;
  wake_.notify_all();
  wake_.wait(lock, [this] { return !dialogs_held_; });
  --open_dialogs_;
}

Result<std::optional<std::string>> HeadlessBackend::pick_folder(const FolderDialog&) {
  std::unique_lock<std::mutex> lock(mutex_);
  hold_open(lock);
  // The answer is read after the hold ends, so setting it while the dialog waits still takes
  // effect.
  return folder_answer_;
}

Result<std::optional<std::string>> HeadlessBackend::save_file(const SaveDialog& dialog) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The dialog is recorded before blocking, so observers see it while it is held open.
  save_dialogs_.push_back(dialog);
  hold_open(lock);
  return save_answer_;
}

void HeadlessBackend::hold_dialogs() {
  std::lock_guard<std::mutex> lock(mutex_);
  dialogs_held_ = true;
}

void HeadlessBackend::release_dialogs() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    dialogs_held_ = false;
  }
  wake_.notify_all();
}

bool HeadlessBackend::wait_open_dialogs(std::size_t count, int timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  // True once at least count dialogs are open at the same time; false if the timeout passes first.
  return wake_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return open_dialogs_ >= count; });
}

Result<> HeadlessBackend::show_notification(const Notification& notification) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (notification_failure_) return fail(*notification_failure_);
  notifications_.push_back(notification);
  return {};
}

// Lets a caller that never enters run() become the UI thread and deliver Ready itself.
void HeadlessBackend::fire_ready() {
  ui_thread_ = std::this_thread::get_id();
  RunEvent ready{RunEventKind::Ready};
  app_->dispatch_run_event(ready);
}

std::size_t HeadlessBackend::pump() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Swapping takes only the tasks queued so far; tasks posted while this batch runs wait for the
    // next pump. The return value is the number of tasks run.
    batch.swap(queue_);
  }
  for (auto& task : batch) task();
  return batch.size();
}

std::shared_ptr<Reply> HeadlessBackend::invoke(const std::string& window_label, const std::string& page_url,
                                               const std::string& command, Body body) {
  auto reply = std::make_shared<Reply>();
  // The responder may be called on any thread; it settles the reply under the backend mutex and
  // wakes any waiter.
  Responder responder([this, reply](bool ok, std::string json) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      reply->settled = true;
      reply->ok = ok;
      reply->json = std::move(json);
    }
    wake_.notify_all();
  });
  app_->handle_page_invoke(window_label, page_url, command, std::move(body), std::move(responder));
  return reply;
}

// Each round pumps the queue, so replies that depend on posted tasks can settle on this thread. A
// reply is counted as settled before the deadline check, so one settled by the last pump is not
// reported as timed out. Between rounds the wait is at most 10 ms.
bool HeadlessBackend::wait(const std::shared_ptr<Reply>& reply, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    pump();
    std::unique_lock<std::mutex> lock(mutex_);
    if (reply->settled) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    wake_.wait_for(lock, std::chrono::milliseconds(10));
  }
}

// Acts like a user closing the window. Unknown labels are ignored, and the window closes and
// Destroyed follows only when no CloseRequested handler set close_prevented.
void HeadlessBackend::request_close(const std::string& label) {
  auto window = headless_window(label);
  if (!window) return;
  WindowEvent event{WindowEventKind::CloseRequested};
  app_->dispatch_window_event(*window, event);
  if (!event.close_prevented) {
    (void)window->close();
    WindowEvent destroyed{WindowEventKind::Destroyed};
    app_->dispatch_window_event(*window, destroyed);
  }
}

void HeadlessBackend::tray_menu(const std::string& tray_id, const std::string& item_id) {
  auto tray = headless_tray(tray_id);
  // A missing tray or a missing handler makes the call a no-op; the same holds for tray_event.
  if (tray && tray->config().on_menu) tray->config().on_menu(*app_, item_id);
}

void HeadlessBackend::tray_event(const std::string& tray_id, const TrayEvent& event) {
  auto tray = headless_tray(tray_id);
  if (tray && tray->config().on_event) tray->config().on_event(*app_, event);
}

std::optional<int> HeadlessBackend::ended_with() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ended_;
}

std::optional<int> HeadlessBackend::exit_requested() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return exit_requested_;
}

std::vector<Notification> HeadlessBackend::notifications() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return notifications_;
}

void HeadlessBackend::set_notification_failure(std::optional<std::string> text) {
  std::lock_guard<std::mutex> lock(mutex_);
  notification_failure_ = std::move(text);
}

void HeadlessBackend::set_folder_answer(Result<std::optional<std::string>> answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  folder_answer_ = std::move(answer);
}

void HeadlessBackend::set_save_answer(Result<std::optional<std::string>> answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  save_answer_ = std::move(answer);
}

std::vector<SaveDialog> HeadlessBackend::save_dialogs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return save_dialogs_;
}

void HeadlessBackend::set_window_creation_failure(std::optional<std::string> text) {
  std::lock_guard<std::mutex> lock(mutex_);
  window_failure_ = std::move(text);
}

void HeadlessBackend::set_tray_creation_failure(std::optional<std::string> text) {
  std::lock_guard<std::mutex> lock(mutex_);
  tray_failure_ = std::move(text);
}

std::shared_ptr<HeadlessWindow> HeadlessBackend::headless_window(const std::string& label) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = windows_.find(label);
  // Destroyed windows stay in the map, so a label can still be found after close.
  return it == windows_.end() ? nullptr : it->second;
}

std::shared_ptr<HeadlessTray> HeadlessBackend::headless_tray(const std::string& id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = trays_.find(id);
  return it == trays_.end() ? nullptr : it->second;
}

}  // namespace keltrove::framework::headless
