/*
 * Implements the core command bodies for preferences, the one-shot legacy sync secret, runtime
 * facts, and quitting or restarting. Each body turns a failure into a command error that carries
 * the failure's text, and replies with JSON. Saving preferences first writes the file, then swaps
 * the shared copy in AppState, and reloads the main web view only when an address-related field
 * changed.
 */
#include "base/identity.hpp"
#include "lib/commands.hpp"
#include "lib/preferences.hpp"
#include "shell/main_window.hpp"
#include "shell/navigation.hpp"

namespace keltrove::lib {

CommandResult get_preferences(AppState& state) {
  auto prefs = current_preferences(state);
  if (!prefs) return base::command_error(prefs.error());
  return preferences_to_json(*prefs);
}

CommandResult save_preferences(AppState& state, framework::App& app, const ClientPreferences& preferences) {
  ClientPreferences normalized = normalize_preferences(preferences);
  // The file is written before the shared copy changes, so a failed write leaves both the stored
  // state and the page as they were.
  if (auto saved = save_preferences_file(normalized); !saved) return base::command_error(saved.error());
  ClientPreferences previous;
  {
    auto stored = state.stored_preferences.lock();
    if (!stored) return base::command_error(kPreferencesLockFailed);
    // The previous value is copied out under one lock and the lock is released before it is taken
    // again to store the new value.
    previous = **stored;
  }
  {
    auto stored = state.stored_preferences.lock();
    if (!stored) return base::command_error(kPreferencesLockFailed);
    **stored = normalized;
  }
  const base::OrderedJson reply = preferences_to_json(normalized);
  // Only web_base_url and launch_path decide whether the page must move; a change to any other
  // field replies without touching the window.
  if (normalized.web_base_url == previous.web_base_url && normalized.launch_path == previous.launch_path) {
    return reply;
  }
  auto window = shell::main_window(app);
  // With no main window there is nothing to reload, and the save still succeeds.
  if (!window) return reply;
  auto url = shell::desktop_route_url(normalized.web_base_url, normalized.launch_path, normalized.launch_path);
  if (!url) return base::command_error(url.error());
  if (auto sent = shell::eval_in_main_webview(app, *window, shell::location_replace_script(*url)); !sent) {
    return base::command_error(shell::eval_error_text(sent.error()));
  }
  return reply;
}

CommandResult consume_legacy_sync_secret(AppState& state) {
  auto secret = state.legacy_sync_secret.lock();
  if (!secret) return base::command_error(kLegacySecretLockFailed);
  // std::exchange hands back the secret and leaves none behind, so only the first call after
  // startup gets it; later calls reply with the empty value.
  return base::reply_optional_string(std::exchange(**secret, std::nullopt));
}

std::uint64_t build_unix_seconds(std::string_view text) {
  // Nineteen digits always fit in 64 bits, so the loop cannot overflow; for example "42" gives 42,
  // while "4x2" or an empty text gives 0.
  if (text.empty() || text.size() > 19) return 0;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

base::OrderedJson runtime_info(const framework::App& app) {
  base::OrderedJson info = base::OrderedJson::object();
  info["version"] = app.context().version;
  info["platform"] = std::string(identity::kPlatform);
  info["buildUnix"] = build_unix_seconds(identity::kBuildUnix);
  info["arch"] = std::string(identity::kArch);
  info["packageFormat"] = std::string(identity::kPackageFormat);
  return info;
}

CommandResult get_runtime_info(framework::App& app) { return runtime_info(app); }

CommandResult quit_app(framework::App& app) {
  app.exit(0);
  // The exit has only been requested here, so the page still gets a null reply.
  return nullptr;
}

void restart_app(framework::App& app) { app.restart(); }

}  // namespace keltrove::lib
