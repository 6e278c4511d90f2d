#pragma once
// A headless client with a main window, a profile folder of its own, the
// stand-in sync runtime (tests/fixtures/cli.mjs) in place of the real one and
// an in-memory credential store. The stand-in writes one JSON line per run
// into calls.jsonl.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "base/json.hpp"
#include "platform/credentials.hpp"
#include "support/app_fixture.hpp"
#include "support/test_support.hpp"
#include "sync_runtime/commands.hpp"
#include "sync_runtime/relay.hpp"
#include "sync_runtime/secrets.hpp"
#include "base/text.hpp"

namespace keltrove::sync_runtime::test {

namespace fs = std::filesystem;
using nlohmann::json;

inline const char* const kStubVariables[] = {"CLI_STUB_ONLY",         "CLI_STUB_EXIT",  "CLI_STUB_STDOUT",
                                             "CLI_STUB_STDERR",       "CLI_STUB_PROGRESS", "CLI_STUB_LINES",
                                             "CLI_STUB_OUTPUT_BYTES", "CLI_STUB_FLOOD", "CLI_STUB_FLOOD_BOTH",
                                             "CLI_STUB_HOLD_MS",      "CLI_STUB_REMOVE", "KT_SYNC_UMK_BASE64",
                                             "KT_SYNC_TOKEN",         "KT_SYNC_PROGRESS", "KT_TEST_TMP"};

class SyncFixture : public ::testing::Test {
 protected:
  SyncFixture() {
    for (const char* name : kStubVariables) cleared_.push_back(std::make_unique<testing::EnvGuard>(name, std::nullopt));
    fs::create_directories(profile());
    platform::set_credential_store(store);
  }

  void SetUp() override { start_app(lib::default_preferences()); }

  void TearDown() override {
    if (app_) (void)stop_sync_daemon(state());
    wait_for_readers();
    app_.reset();
    platform::set_credential_store(nullptr);
  }

  // A new client with these preferences (and an optional legacy secret).
  void start_app(lib::ClientPreferences prefs, std::optional<std::string> legacy = std::nullopt) {
    if (app_) {
      (void)stop_sync_daemon(state());
      wait_for_readers();
    }
    app_ = std::make_unique<testing::AppFixture>(std::move(prefs), std::move(legacy));
    // The user picked the sync folder in the folder dialog (kept across runs).
    state().picked_folders.remember(folder());
    framework::WindowConfig config;
    config.label = "main";
    config.url = "index.html";
    ASSERT_TRUE(app_->app().create_window(config));
  }
  lib::ClientPreferences prefs_with(json extra) {
    auto prefs = lib::default_preferences();
    for (auto& [k, v] : extra.items()) prefs.extra[k] = v;
    return prefs;
  }

  framework::App& app() { return app_->app(); }
  framework::headless::HeadlessBackend& app_backend() { return app_->backend(); }
  lib::AppState& state() { return app_->state(); }
  testing::Answer call(const std::string& command, json args = json::object()) {
    return app_->call(command, base::OrderedJson::parse(args.dump()));
  }
  // "true", "null", a JSON text, or "error: <text>".
  std::string reply(const std::string& command, json args = json::object()) {
    auto answer = call(command, std::move(args));
    if (!answer.settled) return "unsettled";
    if (!answer.ok) return "error: " + (answer.value.is_string() ? answer.value.get<std::string>() : answer.value.dump());
    return answer.value.dump();
  }

  fs::path profile() const { return dir / "profile"; }
  fs::path config_file() const { return profile() / ".keltrove-sync" / "config.json"; }
  fs::path state_file() const { return profile() / ".keltrove-sync" / "state.json"; }
  fs::path folder() const { return dir / "sync folder"; }

  json start_payload(json extra = json::object()) const {
    json payload = {{"accountKey", "acct"}, {"apiToken", "tok-123"}, {"localFolder", folder().string()},
                    {"direction", "upload"}};
    for (auto& [k, v] : extra.items()) payload[k] = v;
    return {{"payload", payload}};
  }

  // Every run of the stand-in so far, in order. A line the stand-in is still
  // appending has no newline yet and is left for the next look.
  std::vector<json> calls() const {
    std::vector<json> out;
    std::ifstream in(dir / "calls.jsonl", std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      if (end > start) out.push_back(json::parse(text.substr(start, end - start)));
    }
    return out;
  }
  // The stand-in records itself once node has started it: a daemon's line
  // may come after the command that started it has answered. Node's start
  // on a loaded two-core machine can take many seconds, so the bound is
  // generous; a run that never records fails on the count.
  std::vector<json> wait_calls(std::size_t count) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    for (;;) {
      auto out = calls();
      if (out.size() >= count || std::chrono::steady_clock::now() >= deadline) return out;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  std::vector<std::string> argv_of(const json& call) const { return call["argv"].get<std::vector<std::string>>(); }

  std::optional<pid_t> daemon_pid() {
    auto slot = state().sync_daemon.lock();
    if (!slot || !**slot) return std::nullopt;
    return (**slot)->pid();
  }

  // The main window, and the UI queue's pending work run on this thread.
  framework::headless::HeadlessWindow& page() { return *app_->backend().headless_window("main"); }
  void pump() { app_->backend().pump(); }

  // The scripts the main window was asked to evaluate.
  // Runs what the readers queued for the UI thread first.
  std::vector<std::string> evaluated() {
    app_->backend().pump();
    return app_->backend().headless_window("main")->snapshot().evaluated;
  }
  // The JSON values handed to the page's receiver, in order. A script may
  // carry several records, each in the script one record would get.
  std::vector<json> received() {
    std::vector<json> out;
    for (const auto& script : evaluated()) {
      for (auto& text : records_in(script)) out.push_back(json::parse(text));
    }
    return out;
  }
  static std::vector<std::string> records_in(const std::string& script) {
    const std::string head = receiver_script("");
    const std::string prefix = head.substr(0, head.find(");}catch"));
    const std::string suffix = head.substr(prefix.size());
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < script.size()) {
      EXPECT_EQ(script.compare(at, prefix.size(), prefix), 0) << script.substr(at, 80);
      const std::size_t body = at + prefix.size();
      // The first end after which a whole record script follows, or nothing.
      std::size_t end = script.find(suffix, body);
      while (end != std::string::npos) {
        const std::size_t next = end + suffix.size();
        if ((next == script.size() || script.compare(next, prefix.size(), prefix) == 0) &&
            json::accept(script.substr(body, end - body))) {
          break;
        }
        end = script.find(suffix, end + 1);
      }
      if (end == std::string::npos) {
        ADD_FAILURE() << "not a receiver script: " << script.substr(at, 80);
        break;
      }
      out.push_back(script.substr(body, end - body));
      at = end + suffix.size();
    }
    return out;
  }
  // Waits until `done` holds for what the page received (bounded; the test
  // then fails on its own expectations).
  template <class Pred>
  void wait_received(Pred done, int seconds = 30) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      if (done(received())) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
  static void wait_for_readers() {
    for (int i = 0; i < 3000 && live_output_readers() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  testing::TempDir dir;
  std::shared_ptr<platform::MemoryCredentialStore> store = std::make_shared<platform::MemoryCredentialStore>();

 private:
  std::vector<std::unique_ptr<testing::EnvGuard>> cleared_;
  testing::EnvGuard profile_env_{"USERPROFILE", (dir / "profile").string()};
  testing::EnvGuard appdata_env_{"APPDATA", (dir / "appdata").string()};
  testing::EnvGuard cli_env_{"KELTROVE_SYNC_CLI_PATH", std::string(KT_SOURCE_DIR) + "/tests/fixtures/cli.mjs"};
  testing::EnvGuard node_env_{"NODE_BINARY", std::nullopt};
  testing::EnvGuard record_env_{"CLI_STUB_RECORD", (dir / "calls.jsonl").string()};
  std::unique_ptr<testing::AppFixture> app_;
};

}  // namespace keltrove::sync_runtime::test
