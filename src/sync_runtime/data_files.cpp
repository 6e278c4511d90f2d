/*
 * Works out where the sync data folder and its config.json and state.json live, reads and writes
 * those files as JSON, and pulls a few values from them. read_sync_json_file is the single read
 * path: read_sync_config, patch_sync_config_root and callers elsewhere go through it.
 * patch_sync_config_root reads config.json, changes only the first root's "remote_folder_id" and
 * writes the whole document back through write_sync_json_file. Nothing is cached, so two calls
 * always see the file as it is on disk at that moment.
 */
#include "sync_runtime/data_files.hpp"

#include <fstream>
#include <sstream>

#include "base/file_write.hpp"
#include "base/os_error.hpp"
#include "base/private_dir.hpp"
#include "base/text.hpp"
#include "base/user_dirs.hpp"

namespace keltrove::sync_runtime {
namespace fs = std::filesystem;

fs::path sync_data_dir() {
  // With no user profile folder, the data folder sits under the current directory (or ".").
  return base::user_profile_dir().value_or(base::current_dir_or_dot()) / ".keltrove-sync";
}

fs::path sync_config_path() { return sync_data_dir() / "config.json"; }
fs::path sync_state_path() { return sync_data_dir() / "state.json"; }

std::expected<std::optional<base::Json>, std::string> read_sync_json_file(const fs::path& path) {
  std::error_code ec;
  (void)fs::status(path, ec);
  // Any error from the status check, a missing path among them, reads as no document rather than
  // as a failure.
  if (ec) return std::optional<base::Json>();
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(base::last_os_error_text());
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return std::unexpected(base::last_os_error_text());
  const std::string text = buffer.str();
  // The UTF-8 check comes before parsing, so bad bytes get their own message instead of a parser
  // error.
  if (!base::is_valid_utf8(text)) return std::unexpected(std::string("The file does not contain valid UTF-8 text."));
  auto parsed = base::parse_json_strict(text);
  if (!parsed) return std::unexpected(parsed.error());
  return std::optional<base::Json>(std::move(parsed->value));
}

std::expected<void, std::string> write_sync_json_file(const fs::path& path, const base::Json& document) {
  return base::write_file_atomically(path, base::to_pretty(document), base::FileAccess::OwnerOnly);
}

std::expected<void, std::string> make_sync_data_dir_private(bool create) {
  const fs::path folder = sync_data_dir();
  // Only with `create` can a missing folder be made; otherwise an existing folder is just
  // narrowed.
  auto folder_done = create ? base::make_private_folder(folder) : base::tighten_private_folder(folder);
  if (!folder_done) return folder_done;
  return base::tighten_private_files(folder);
}

std::expected<base::Json, std::string> read_sync_config() {
  auto read = read_sync_json_file(sync_config_path());
  if (!read) return std::unexpected(read.error());
  // A missing file becomes an empty object, so callers see no roots instead of an error.
  return read->value_or(base::Json::object());
}

std::optional<base::Json> first_sync_root(const base::Json& config) {
  if (!config.is_object()) return std::nullopt;
  auto roots = config.find("roots");
  if (roots == config.end() || !roots->is_array()) return std::nullopt;
  for (const auto& root : *roots) {
    if (!root.is_object()) continue;
    auto path = root.find("local_path");
    // A root whose path is blank after trimming is skipped, and a later root may be returned
    // instead.
    if (path != root.end() && path->is_string() && !base::is_blank(path->get_ref<const std::string&>())) return root;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // This keeps value*10+digit within 64 bits: for "18446744073709551616", 1844674407370955161
    // exceeds (UINT64_MAX-6)/10 = 1844674407370955160, so the result is none.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::uint64_t> json_unsigned(const base::Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // A value built in code rather than parsed may be a signed integer.
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

std::optional<std::uint64_t> pref_sync_interval(const std::map<std::string, base::Json>& extra) {
  auto it = extra.find("sync_interval_seconds");
  if (it == extra.end()) return std::nullopt;
  // A string preference is trimmed and parsed, so " +900 " gives 900.
  if (it->second.is_string()) return parse_unsigned_decimal(base::trim_view(it->second.get_ref<const std::string&>()));
  return json_unsigned(it->second);
}

std::expected<void, std::string> patch_sync_config_root(const std::optional<std::string>& cloud_folder_id) {
  const fs::path path = sync_config_path();
  auto read = read_sync_json_file(path);
  if (!read) return std::unexpected(read.error());
  // With no config.json there is nothing to patch, and that counts as success.
  if (!*read) return {};
  base::Json& config = **read;
  if (!config.is_object() || !config.contains("roots") || !config["roots"].is_array()) {
    return std::unexpected(std::string(kConfigRootsMissing));
  }
  base::Json& roots = config["roots"];
  // With an empty roots array, nothing is written.
  if (roots.empty()) return {};
  base::Json& first = roots[0];
  if (!first.is_object()) return std::unexpected(std::string(kConfigRootInvalid));
  const std::string id = cloud_folder_id ? base::trim(*cloud_folder_id) : std::string();
  if (id.empty()) {
    first.erase("remote_folder_id");
  } else {
    first["remote_folder_id"] = id;
  }
  return write_sync_json_file(path, config);
}

}  // namespace keltrove::sync_runtime
