// The client's start-up on the headless backend, for subprocess tests. Window
// requests are written to standard output, one line each, so a test can see
// what a second launch made the running instance do.
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "framework/headless/headless_backend.hpp"
#include "lib/startup.hpp"

namespace {

using namespace keltrove::framework;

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
  Result<std::string> url() const override { return inner_->url(); }

 private:
  Result<> log(const char* what, Result<> result) {
    std::printf("window %s %s\n", label().c_str(), what);
    std::fflush(stdout);
    return result;
  }
  std::shared_ptr<Window> inner_;
};

class ProbeBackend : public headless::HeadlessBackend {
 public:
  ProbeBackend() : HeadlessBackend(true) {}
  Result<std::shared_ptr<Window>> create_window(const WindowConfig& config) override {
    auto window = HeadlessBackend::create_window(config);
    if (!window) return window;
    std::printf("window %s created\n", config.label.c_str());
    std::fflush(stdout);
    return std::shared_ptr<Window>(std::make_shared<LoggingWindow>(*window));
  }
};

}  // namespace

int main(int argc, char** argv) {
  keltrove::lib::StartupHooks hooks;
  hooks.make_backend = [] { return std::make_unique<ProbeBackend>(); };
  if (std::getenv("KT_PROBE_FAIL_CONTEXT") != nullptr) {
    hooks.build_context = []() -> std::expected<Context, std::string> {
      return std::unexpected(std::string("probe context failure"));
    };
  }
  const int status = keltrove::lib::run(argc, argv, hooks);
  std::fflush(nullptr);
  std::_Exit(status);
}
