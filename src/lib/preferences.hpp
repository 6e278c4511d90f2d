#pragma once
// The client preferences: client-preferences.json in the per-user data folder.
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.hpp"

namespace keltrove::lib {

struct AppState;

struct ClientPreferences {
  std::string web_base_url;
  std::string launch_path;
  std::string preferred_locale;
  std::string shell_variant;
  std::string ui_density;
  std::string default_sync_folder;
  // Every further key, in ascending byte order of its name.
  std::map<std::string, base::Json> extra;

  bool operator==(const ClientPreferences&) const = default;
};

inline constexpr const char* kFixedMembers[] = {"web_base_url",     "launch_path", "preferred_locale",
                                                "shell_variant",    "ui_density",  "default_sync_folder"};

std::filesystem::path app_data_dir();
std::filesystem::path preferences_file_path();
ClientPreferences default_preferences();

// The record as one JSON object: the six members in order, then `extra`.
base::OrderedJson preferences_to_json(const ClientPreferences& prefs);
// Reads a record from a JSON object by the member rules. The error is the
// reader's message ("invalid type: null, expected a string", ...).
std::expected<ClientPreferences, std::string> preferences_from_json(const base::OrderedJson& value);
// Reads the file's text (byte-order marks already removed).
std::expected<ClientPreferences, std::string> parse_preferences_text(std::string_view text);
ClientPreferences normalize_preferences(ClientPreferences prefs);
// The exact bytes of the file for a record.
std::string render_preferences_file(const ClientPreferences& prefs);
std::expected<void, std::string> save_preferences_file(const ClientPreferences& prefs);

struct LoadedPreferences {
  ClientPreferences preferences;
  std::optional<std::string> legacy_sync_secret;
};
LoadedPreferences load_preferences();

std::expected<ClientPreferences, std::string> current_preferences(AppState& state);
std::optional<std::string> json_string_field(const std::map<std::string, base::Json>& extra, std::string_view key);

}  // namespace keltrove::lib
