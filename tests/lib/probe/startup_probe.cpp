// The client's start-up on the headless backend, for subprocess tests. Window
// requests are written to standard output, one line each, so a test can see
// what a second launch made the running instance do.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "framework/headless/headless_backend.hpp"
#include "lib/startup.hpp"

namespace {

using namespace keltrove::framework;

// Wraps a window and prints one line for each show, hide, focus, unminimize and taskbar change.
// Every call is passed on and the inner result returned; the other calls pass through unlogged.
class LoggingWindow : public Window {
 public:
  explicit LoggingWindow(std::shared_ptr<Window> inner) : inner_(std::move(inner)) {}
  const std::string& label() const override { return inner_->label(); }
  Result<> show() override { return log("show", inner_->show()); }
  Result<> hide() override { return log("hide", inner_->hide()); }
  Result<> set_focus() override { return log("focus", inner_->set_focus()); }
  Result<> minimize() override { return inner_->minimize(); }
  Result<> unminimize() override { return log("unminimize", inner_->unminimize()); }
  Result<> maximize() override { return inner_->maximize(); }
  Result<> unmaximize() override { return inner_->unmaximize(); }
  Result<> toggle_maximize() override { return inner_->toggle_maximize(); }
  Result<> set_skip_taskbar(bool skip) override { return log(skip ? "skip-taskbar" : "taskbar", inner_->set_skip_taskbar(skip)); }
  Result<> start_dragging() override { return inner_->start_dragging(); }
  Result<> close() override { return inner_->close(); }
  Result<> set_progress_bar(ProgressState s, std::optional<std::uint64_t> p) override {
    return inner_->set_progress_bar(s, p);
  }
  Result<bool> is_maximized() const override { return inner_->is_maximized(); }
  Result<bool> is_minimized() const override { return inner_->is_minimized(); }
  Result<bool> is_visible() const override { return inner_->is_visible(); }
  Result<> navigate(const std::string& url) override { return inner_->navigate(url); }
  Result<> eval(const std::string& script) override { return inner_->eval(script); }
  Result<> eval_then(const std::string& script, EvalDone done) override {
    return inner_->eval_then(script, std::move(done));
  }
  Result<std::string> url() const override { return inner_->url(); }

 private:
  // The inner call has already run, so the line is printed whether it succeeded or not. The flush
  // sends the line at once, since stdout is a pipe to the test and would otherwise be buffered.
  Result<> log(const char* what, Result<> result) {
    std::printf("window %s %s\n", label().c_str(), what);
    std::fflush(stdout);
    return result;
  }
  std::shared_ptr<Window> inner_;
};

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Creates the file or empties it; a failure to open is ignored.
void touch(const std::string& path) {
  if (FILE* f = std::fopen(path.c_str(), "w")) std::fclose(f);
}

// With KT_PROBE_RESTART naming a marker file, the first process to create
// its window calls restart_app as the start page would; the process it
// starts finds the marker and only reports that it became the primary. The
// restarting process ends only after that, so it still runs while its
// successor starts.
class ProbeBackend : public headless::HeadlessBackend {
 public:
  // The marker is read once here; an unset variable leaves marker_ empty and turns the restart
  // behaviour off.
  ProbeBackend() : HeadlessBackend(true) {
    if (const char* marker = std::getenv("KT_PROBE_RESTART")) marker_ = marker;
  }
  Result<std::shared_ptr<Window>> create_window(const WindowConfig& config) override {
    auto window = HeadlessBackend::create_window(config);
    if (!window) return window;
    // Printed only after the inner window was created; tests wait for "window main created" as the
    // sign that start-up reached its window.
    std::printf("window %s created\n", config.label.c_str());
    std::fflush(stdout);
    if (!marker_.empty()) {
      if (exists(marker_)) {
        // The marker already exists, so this is the restarted process; it only creates the
        // .primary file its predecessor waits for.
        touch(marker_ + ".primary");
      } else {
        // Creating the marker first makes the next process take the branch above; the restart is
        // then queued as a page call from the main window's splash page.
        touch(marker_);
        post([this] {
          restarting_ = true;
          // restarting_ is set before the call, so the end_process that follows prints the reply
          // state and waits. The responder only records that a reply arrived; the test expects
          // "pending".
          app()->handle_page_invoke("main", embedded_origin() + "/splash.html", "restart_app", Json::object(),
                                    Responder([this](bool, std::string) { replied_ = true; }));
        });
      }
    }
    // The application gets the logging wrapper, so its later show and focus calls print.
    return std::shared_ptr<Window>(std::make_shared<LoggingWindow>(*window));
  }
  void end_process(int code) override {
    if (restarting_) {
      std::printf("restart reply %s\n", replied_ ? "settled" : "pending");
      std::printf("ended %d\n", code);
      std::fflush(stdout);
      // After printing, waits up to 400 × 50 ms = 20 s for the successor's .primary file, so this
      // process still runs while the new one starts.
      for (int i = 0; i < 400 && !exists(marker_ + ".primary"); ++i) ::usleep(50 * 1000);
    }
    HeadlessBackend::end_process(code);
  }

 private:
  std::string marker_;
  bool restarting_ = false;
  std::atomic<bool> replied_{false};
};

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("KT_PROBE_RESTART") != nullptr) {
    // Prints the pid and the arguments as a JSON array, so the test can check that the restarted
    // process got the same arguments, spaced and empty ones included.
    std::printf("pid %d args %s\n", static_cast<int>(::getpid()),
                Json(std::vector<std::string>(argv + 1, argv + argc)).dump().c_str());
    std::fflush(stdout);
  }
  keltrove::lib::StartupHooks hooks;
  hooks.make_backend = [] { return std::make_unique<ProbeBackend>(); };
  // Makes building the context fail, so the test can check the exit status and the message that
  // run gives for it.
  if (std::getenv("KT_PROBE_FAIL_CONTEXT") != nullptr) {
    hooks.build_context = []() -> std::expected<Context, std::string> {
      return std::unexpected(std::string("probe context failure"));
    };
  }
  const int status = keltrove::lib::run(argc, argv, hooks);
  std::fflush(nullptr);
  // _Exit skips atexit handlers and static destructors and does not flush, hence the flush of all
  // C streams just before.
  std::_Exit(status);
}
