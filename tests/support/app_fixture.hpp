#pragma once
// A headless application with the program's states and dispatcher, for tests
// that send page calls the way the bridge does.
#include <memory>
#include <string>

#include "framework/app.hpp"
#include "framework/headless/headless_backend.hpp"
#include "lib/app_state.hpp"

namespace keltrove::testing {

struct Answer {
  bool settled = false;
  bool ok = false;
  nlohmann::json value;  // the resolved value, or the rejection text as a JSON string
};

class AppFixture {
 public:
  // `context` defaults to one whose access check allows every call.
  explicit AppFixture(lib::ClientPreferences preferences = lib::default_preferences(),
                      std::optional<std::string> legacy_secret = std::nullopt,
                      std::optional<framework::Context> context = std::nullopt);
  framework::App& app() { return *app_; }
  framework::headless::HeadlessBackend& backend() { return *backend_; }
  lib::AppState& state() { return app_->state<lib::AppState>(); }
  lib::DriveState& drive() { return app_->state<lib::DriveState>(); }

  Answer call(const std::string& command, framework::Body body = framework::Json::object(),
              const std::string& page_url = "trellis://localhost/index.html");
  // The raw JSON text of the reply, as the page receives it.
  std::string call_text(const std::string& command, framework::Body body = framework::Json::object());

 private:
  framework::headless::HeadlessBackend* backend_;
  std::unique_ptr<framework::App> app_;
};

}  // namespace keltrove::testing
