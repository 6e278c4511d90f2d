#pragma once
// A headless application wired as start-up wires the shell: setup hook,
// window-event hook, notifications, dialogs and the managed states.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/identity.hpp"
#include "framework/app.hpp"
#include "framework/headless/headless_backend.hpp"
#include "lib/app_state.hpp"
#include "lib/preferences.hpp"
#include "shell/main_window.hpp"

namespace keltrove::shell::test {

// The service's start address and the query the client adds to it.
inline std::string origin() { return std::string(identity::kPublicOrigin); }
inline std::string desktop_query() { return "desktop_client=1&client_shell=" + std::string(identity::kClientShell); }

struct ShellAppOptions {
  lib::ClientPreferences preferences = lib::default_preferences();
  bool notifications = true;
  bool with_icon = true;
  bool autostart = false;
};

class ShellApp {
 public:
  explicit ShellApp(ShellAppOptions options = {}) {
    auto backend = std::make_unique<framework::headless::HeadlessBackend>();
    backend_ = backend.get();
    state_ = std::make_shared<lib::AppState>(std::nullopt, options.preferences);
    notice_ = std::make_shared<lib::TrayNoticeState>();
    framework::Builder builder(std::move(backend));
    if (options.notifications) builder.notifications();
    if (options.autostart) builder.autostart({});
    builder.dialogs()
        .on_window_event(on_main_window_event)
        .manage<lib::AppState>(state_)
        .manage<lib::TrayNoticeState>(notice_)
        .setup([prefs = options.preferences](framework::App& app) { return setup_app(app, prefs); });
    framework::Context context;
    context.product_name = std::string(identity::kProductName);
    context.version = std::string(identity::kVersion);
    context.identifier = std::string(identity::kIdentifier);
    context.check_access = [](const framework::AccessRequest&) { return framework::AccessDecision{true, {}, {}}; };
    context.grants_page = [](const framework::AccessRequest&) { return true; };
    if (options.with_icon) context.default_icon = framework::Icon{framework::Bytes(4 * 2 * 2, 0x7F), 2, 2};
    auto built = builder.build(std::move(context));
    EXPECT_TRUE(built.has_value());
    app_ = std::move(*built);
  }

  framework::App& app() { return *app_; }
  framework::headless::HeadlessBackend& backend() { return *backend_; }
  lib::AppState& state() { return *state_; }
  lib::TrayNoticeState& notice() { return *notice_; }
  std::shared_ptr<framework::headless::HeadlessWindow> window() { return backend_->headless_window(kMainWindowLabel); }

  // Fires the ready event; the setup hook runs now.
  void start() { backend_->fire_ready(); }

  // Returns once every task and blocking job spawned on the runtime so far
  // has finished.
  void drain_runtime() {
    if (app_->runtime_started()) app_->runtime().wait_idle();
  }

  // Waits for the runtime to deliver notifications, then reads them.
  std::vector<framework::Notification> notifications() {
    drain_runtime();
    return backend_->notifications();
  }

 private:
  framework::headless::HeadlessBackend* backend_ = nullptr;
  std::shared_ptr<lib::AppState> state_;
  std::shared_ptr<lib::TrayNoticeState> notice_;
  std::unique_ptr<framework::App> app_;
};

}  // namespace keltrove::shell::test
