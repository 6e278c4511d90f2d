#pragma once
// Sync secrets: one credential per account key and service origin, and the
// rule that picks the API token a child process is given.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/guarded.hpp"
#include "platform/credentials.hpp"

namespace keltrove::sync_runtime {

inline constexpr char kAccountKeyRequired[] = "A sync account key is required.";
inline constexpr char kSecretRequired[] = "A sync secret is required.";
inline constexpr char kApiTokenRequired[] = "An API token is required for sync.";

// The application identifier followed by ".sync".
std::string sync_secret_service_name();
// Trimmed; ASCII letters, digits, "-", ".", "@" and "_" kept, everything else
// one "_"; underscores at both ends removed. May come out empty.
std::string sanitize_account_key(std::string_view account_key);

std::expected<platform::CredentialEntry, std::string> open_sync_secret_entry(std::string_view web_base_url,
                                                                            std::string_view account_key);
// None when no credential is stored; the text as stored otherwise.
std::expected<std::optional<std::string>, std::string> read_sync_secret(std::string_view web_base_url,
                                                                        std::string_view account_key);
// Stores the trimmed secret; a blank one fails before the key is looked at.
std::expected<void, std::string> write_sync_secret(std::string_view web_base_url, std::string_view account_key,
                                                   std::string_view secret);

// The API token for a child: a non-blank payload token (stored for the
// account, the legacy secret then cleared), else the stored credential, else
// the legacy secret (kept), else kApiTokenRequired.
std::expected<std::string, std::string> resolve_sync_token(base::Guarded<std::optional<std::string>>& legacy_sync_secret,
                                                           std::string_view web_base_url, std::string_view account_key,
                                                           const std::optional<std::string>& payload_token);

}  // namespace keltrove::sync_runtime
