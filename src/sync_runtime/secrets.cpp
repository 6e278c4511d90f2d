/*
 * Keeps the sync API token in the platform credential store, one entry per web origin and account,
 * and chooses the token a sync run uses. Entries share a service name built from the product
 * identifier, and each user is the normalized origin, a bar and the sanitized account key. Reads
 * and writes both go through open_sync_secret_entry, so a key that sanitizes to nothing fails
 * before the store is touched. resolve_sync_token tries a token in the payload first, saving it
 * and clearing the legacy value, then the stored token, then the legacy value held in memory.
 */
#include "sync_runtime/secrets.hpp"

#include "base/identity.hpp"
#include "base/text.hpp"
#include "lib/app_state.hpp"
#include "shell/navigation.hpp"

namespace keltrove::sync_runtime {
namespace {

// Keeps ASCII letters, digits and - . @ _; every other character becomes an underscore.
bool keeps_key_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '@' || c == '_';
}

// Never read back; it tells a person looking at the store who wrote the item.
std::string credential_comment() {
  return std::string(identity::kProductName) + " desktop client " + std::string(identity::kVersion);
}

void clear_legacy_secret(base::Guarded<std::optional<std::string>>& legacy) {
  // If the lock cannot be taken, the legacy value is left as it is, and nothing reports it.
  if (auto slot = legacy.lock()) **slot = std::nullopt;
}

}  // namespace

std::string sync_secret_service_name() { return std::string(identity::kIdentifier) + ".sync"; }

std::string sanitize_account_key(std::string_view account_key) {
  const std::string trimmed = base::trim(account_key);
  std::string out;
  for (std::size_t i = 0; i < trimmed.size();) {
    const auto c = static_cast<unsigned char>(trimmed[i]);
    // One underscore per character, however many bytes it takes.
    const std::size_t len = base::utf8_lead_length(trimmed, i);
    out.push_back(len == 1 && keeps_key_char(c) ? static_cast<char>(c) : '_');
    i += len;
  }
  // Underscores at either end are stripped: "__a b__" becomes "__a_b__", then "a_b".
  const auto first = out.find_first_not_of('_');
  // An empty or all-underscore key gives an empty string, which open_sync_secret_entry rejects as
  // missing.
  if (first == std::string::npos) return {};
  const auto last = out.find_last_not_of('_');
  return out.substr(first, last - first + 1);
}

std::expected<platform::CredentialEntry, std::string> open_sync_secret_entry(std::string_view web_base_url,
                                                                            std::string_view account_key) {
  const std::string key = sanitize_account_key(account_key);
  if (key.empty()) return std::unexpected(std::string(kAccountKeyRequired));
  const std::string user = shell::normalize_web_origin(web_base_url) + "|" + key;
  return platform::CredentialEntry::open(sync_secret_service_name(), user);
}

std::expected<std::optional<std::string>, std::string> read_sync_secret(std::string_view web_base_url,
                                                                        std::string_view account_key) {
  auto entry = open_sync_secret_entry(web_base_url, account_key);
  if (!entry) return std::unexpected(entry.error());
  return entry->get_password();
}

std::expected<void, std::string> write_sync_secret(std::string_view web_base_url, std::string_view account_key,
                                                   std::string_view secret) {
  const std::string trimmed = base::trim(secret);
  // A blank secret is refused before the store is opened, and the stored value is the trimmed one.
  if (trimmed.empty()) return std::unexpected(std::string(kSecretRequired));
  auto entry = open_sync_secret_entry(web_base_url, account_key);
  if (!entry) return std::unexpected(entry.error());
  return entry->set_password(trimmed, credential_comment());
}

std::expected<std::string, std::string> resolve_sync_token(base::Guarded<std::optional<std::string>>& legacy_sync_secret,
                                                           std::string_view web_base_url, std::string_view account_key,
                                                           const std::optional<std::string>& payload_token) {
  if (payload_token) {
    std::string token = base::trim(*payload_token);
    if (!token.empty()) {
      // Keeping the token for later runs is a convenience; the run goes on without it.
      (void)write_sync_secret(web_base_url, account_key, token);
      // The legacy value is cleared even when the write above failed.
      clear_legacy_secret(legacy_sync_secret);
      return token;
    }
  }
  auto stored = read_sync_secret(web_base_url, account_key);
  // A store error ends the search; the legacy value is not consulted.
  if (!stored) return std::unexpected(stored.error());
  if (*stored) {
    std::string token = base::trim(**stored);
    if (!token.empty()) return token;
  }
  std::optional<std::string> legacy;
  {
    auto slot = legacy_sync_secret.lock();
    if (!slot) return std::unexpected(std::string(lib::kLegacySecretLockFailed));
    // Copied out under the lock, then trimmed after it is released.
    legacy = **slot;
  }
  if (legacy) {
    std::string token = base::trim(*legacy);
    if (!token.empty()) return token;
  }
  // Reached when the payload, the store and the legacy value are all absent or blank.
  return std::unexpected(std::string(kApiTokenRequired));
}

}  // namespace keltrove::sync_runtime
