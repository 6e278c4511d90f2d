/*
 * Locates, reads, normalizes and writes the client preferences file. Loading reads the bytes,
 * strips byte-order marks and parses strictly, falling back to defaults on any failure. It then
 * pulls a legacy sync secret out of the unknown keys, normalizes the record, and rewrites the file
 * when either step changed it. Saving always normalizes first and writes atomically.
 * current_preferences copies the record kept in the shared AppState under its lock.
 */
#include "lib/preferences.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/file_write.hpp"
#include "base/identity.hpp"
#include "base/log.hpp"
#include "base/os_error.hpp"
#include "base/text.hpp"
#include "base/user_dirs.hpp"
#include "lib/app_state.hpp"
#include "shell/navigation.hpp"

namespace keltrove::lib {
namespace fs = std::filesystem;
namespace {

constexpr char kFolderName[] = "keltrove-desktop-client";
constexpr char kFileName[] = "client-preferences.json";
constexpr char kLegacySecretKey[] = "sync_api_token";
constexpr std::string_view kBom = "\xEF\xBB\xBF";

bool is_fixed_member(std::string_view name) {
  for (const char* m : kFixedMembers) {
    if (name == m) return true;
  }
  return false;
}

// Maps a fixed member's name to its field so the reader can assign by key; nullptr sends the key
// to extra instead.
std::string* member_slot(ClientPreferences& p, std::string_view name) {
  if (name == "web_base_url") return &p.web_base_url;
  if (name == "launch_path") return &p.launch_path;
  if (name == "preferred_locale") return &p.preferred_locale;
  if (name == "shell_variant") return &p.shell_variant;
  if (name == "ui_density") return &p.ui_density;
  if (name == "default_sync_folder") return &p.default_sync_folder;
  return nullptr;
}

}  // namespace

fs::path app_data_dir() {
  // APPDATA wins when set and not empty. Else the per-user configuration
  // folder stands in for the roaming profile.
  if (const char* appdata = std::getenv("APPDATA"); appdata != nullptr && *appdata != '\0') {
    return fs::path(appdata) / kFolderName;
  }
  // Without APPDATA and without an XDG config home, the folder is relative to the working
  // directory.
  return fs::path(base::xdg_config_home().value_or("./.config")) / kFolderName;
}

fs::path preferences_file_path() { return app_data_dir() / kFileName; }

ClientPreferences default_preferences() {
  ClientPreferences p;
  p.web_base_url = std::string(identity::kPublicOrigin);
  p.launch_path = "/dashboard/files";
  p.preferred_locale = "de";
  p.shell_variant = std::string(identity::kClientShell);
  p.ui_density = "compact";
  p.default_sync_folder = "";
  return p;
}

base::OrderedJson preferences_to_json(const ClientPreferences& p) {
  base::OrderedJson out = base::OrderedJson::object();
  out["web_base_url"] = p.web_base_url;
  out["launch_path"] = p.launch_path;
  out["preferred_locale"] = p.preferred_locale;
  out["shell_variant"] = p.shell_variant;
  out["ui_density"] = p.ui_density;
  out["default_sync_folder"] = p.default_sync_folder;
  // Each extra value is serialized and parsed again to turn the base::Json into an OrderedJson.
  for (const auto& [key, value] : p.extra) out[key] = base::OrderedJson::parse(base::to_compact(value));
  return out;
}

std::expected<ClientPreferences, std::string> preferences_from_json(const base::OrderedJson& value) {
  if (!value.is_object()) {
    return std::unexpected("invalid type: " + base::describe_unexpected(value) + ", expected struct ClientPreferences");
  }
  // Starting from the defaults means a member absent from the file keeps its default value. For
  // example, a file with only web_base_url still gets the locale "de".
  ClientPreferences p = default_preferences();
  for (const auto& [key, member] : value.items()) {
    if (std::string* slot = member_slot(p, key)) {
      if (!member.is_string()) {
        return std::unexpected("invalid type: " + base::describe_unexpected(member) + ", expected a string");
      }
      *slot = member.get<std::string>();
    } else {
      // Unknown keys keep any JSON type. The map orders them by name, so the file's own order of
      // them is not kept.
      p.extra[key] = member;
    }
  }
  return p;
}

std::expected<ClientPreferences, std::string> parse_preferences_text(std::string_view text) {
  auto parsed = base::parse_json_strict(text);
  if (!parsed) return std::unexpected(parsed.error());
  // A fixed member named twice fails the whole parse.
  for (const auto& key : parsed->duplicate_top_level_keys) {
    if (is_fixed_member(key)) return std::unexpected("duplicate field `" + key + "`");
  }
  // A further key given twice keeps its last value, which is what the DOM holds.
  return preferences_from_json(parsed->value);
}

ClientPreferences normalize_preferences(ClientPreferences p) {
  p.web_base_url = shell::normalize_web_origin(p.web_base_url);
  p.launch_path = "/dashboard/files";
  // The locale is trimmed and lowered before the check, so " EN " becomes "en", while "fr" or an
  // empty text becomes "de".
  const std::string locale = base::ascii_lower(base::trim(p.preferred_locale));
  p.preferred_locale = (locale == "de" || locale == "en" || locale == "es" || locale == "pt") ? locale : "de";
  p.shell_variant = std::string(identity::kClientShell);
  if (base::is_blank(p.ui_density)) p.ui_density = "compact";
  // The legacy secret never stays in the normalized record, so a save drops it from the file.
  p.extra.erase(kLegacySecretKey);
  return p;
}

std::string render_preferences_file(const ClientPreferences& p) { return base::to_pretty(preferences_to_json(p)); }

std::expected<void, std::string> save_preferences_file(const ClientPreferences& prefs) {
  std::error_code ec;
  std::expected<void, std::string> saved;
  // The folder is created first; if that fails, the write is skipped and the system's error text
  // is returned.
  fs::create_directories(app_data_dir(), ec);
  if (ec) {
    saved = std::unexpected(base::os_error_text(ec));
  } else {
    saved = base::write_file_atomically(preferences_file_path(), render_preferences_file(normalize_preferences(prefs)));
  }
  // The page's reply is the system's text alone; the log says which file.
  if (!saved) {
    const std::string path = preferences_file_path().string();
    base::log::warning_once("preferences not saved: " + path + ": " + saved.error(),
                            "preferences not saved to " + path + ": " + saved.error());
  }
  return saved;
}

LoadedPreferences load_preferences() {
  LoadedPreferences defaults{default_preferences(), std::nullopt};
  std::ifstream in(preferences_file_path(), std::ios::binary);
  // A missing or unreadable file, bad UTF-8 or a parse error all yield the defaults with no
  // secret, and the file is left as it is.
  if (!in) return defaults;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return defaults;
  std::string text = buffer.str();
  if (!base::is_valid_utf8(text)) return defaults;
  std::string_view view = text;
  while (view.starts_with(kBom)) view.remove_prefix(kBom.size());
  auto parsed = parse_preferences_text(view);
  if (!parsed) return defaults;

  ClientPreferences record = std::move(*parsed);
  std::optional<std::string> secret;
  if (auto it = record.extra.find(kLegacySecretKey); it != record.extra.end()) {
    // A blank or non-string secret yields no secret, but the key is erased either way.
    if (it->second.is_string() && !base::is_blank(it->second.get<std::string>())) {
      secret = base::trim(it->second.get<std::string>());
    }
    record.extra.erase(it);
  }
  ClientPreferences normalized = normalize_preferences(record);
  // The file is rewritten when normalization changed a value or a secret was taken out, e.g. a
  // locale of "EN" or a stored token. A failed write is ignored here; save_preferences_file logs
  // it.
  if (!(normalized == record) || secret) (void)save_preferences_file(normalized);
  return LoadedPreferences{std::move(normalized), std::move(secret)};
}

std::expected<ClientPreferences, std::string> current_preferences(AppState& state) {
  auto prefs = state.stored_preferences.lock();
  // A failed lock gives an error rather than the defaults. On success, the record is returned by
  // value, so the lock is released when the function returns.
  if (!prefs) return std::unexpected(std::string(kPreferencesLockFailed));
  return **prefs;
}

std::optional<std::string> json_string_field(const std::map<std::string, base::Json>& extra, std::string_view key) {
  auto it = extra.find(std::string(key));
  if (it == extra.end() || !it->second.is_string()) return std::nullopt;
  // A missing key, a non-string value, or text that is blank after trimming all give nullopt.
  std::string value = base::trim(it->second.get<std::string>());
  if (value.empty()) return std::nullopt;
  return value;
}

}  // namespace keltrove::lib
