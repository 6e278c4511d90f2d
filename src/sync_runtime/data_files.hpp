#pragma once
// The sync runtime's own files, config.json and state.json in the sync data
// folder. The runtime creates and rewrites them; the client reads a few keys,
// patches one after a setup run and resets both when the connection is
// removed. Nothing is cached: every caller reads the files anew.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace keltrove::sync_runtime {

inline constexpr char kConfigRootsMissing[] = "Sync config roots are missing.";
inline constexpr char kConfigRootInvalid[] = "Sync config root entry is invalid.";

std::filesystem::path sync_data_dir();
std::filesystem::path sync_config_path();
std::filesystem::path sync_state_path();

// A file that is not there reads as nothing; a read failure (also text that
// is not UTF-8) or invalid JSON (also a leading byte-order mark) is an error.
std::expected<std::optional<base::Json>, std::string> read_sync_json_file(const std::filesystem::path& path);
// The whole document, members sorted, two-space indent, no final newline,
// written to a temporary file and renamed over the old one; 0600 whatever
// the old file's mode, as the files hold the token and what it reaches.
std::expected<void, std::string> write_sync_json_file(const std::filesystem::path& path, const base::Json& document);

// The folder holds the API token (config.json), so it is the user's alone:
// with `create`, made 0700 when missing, so the runtime's first setup writes
// into a private folder; an existing one, and its files, lose every group
// and other bit an earlier run left them. Best effort for the callers: the
// runtime reports a folder it cannot use itself.
std::expected<void, std::string> make_sync_data_dir_private(bool create);

// config.json, or an empty object when it is not there.
std::expected<base::Json, std::string> read_sync_config();
// The first element of "roots" that is an object whose "local_path" is a
// string with something left after trimming.
std::optional<base::Json> first_sync_root(const base::Json& config);

// Optional "+", then decimal digits only, fitting 64 bits.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text);
// A JSON number written without sign, fraction or exponent.
std::optional<std::uint64_t> json_unsigned(const base::Json& value);
// The preference "sync_interval_seconds": a non-negative integer, or a text
// that parse_unsigned_decimal accepts after trimming.
std::optional<std::uint64_t> pref_sync_interval(const std::map<std::string, base::Json>& extra);

// Sets (trimmed, non-blank) or removes "remote_folder_id" of the first root.
std::expected<void, std::string> patch_sync_config_root(const std::optional<std::string>& cloud_folder_id);

}  // namespace keltrove::sync_runtime
