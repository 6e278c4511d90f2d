/*
 * Names generic credentials by user and service, checks them against the generic credential
 * limits, and passes them to a pluggable CredentialStore, with the secret kept as UTF-16LE bytes.
 * CredentialEntry::open builds the target name and picks a store. get_password and set_password
 * convert between UTF-8 text and the stored blob on the way through. The process-wide store is
 * created lazily on first use unless a test has installed another one. MemoryCredentialStore keeps
 * records in a map and can be told to fail every call.
 */
#include "platform/credentials.hpp"

#include <cstdint>

#include "base/text.hpp"

namespace keltrove::platform {
namespace {

// Guards g_store, so the lazy creation in credential_store and the replacement in
// set_credential_store cannot interleave.
std::mutex g_store_mutex;
// Empty until credential_store first runs or a store is set; callers already holding the old
// pointer keep using it after a replacement.
std::shared_ptr<CredentialStore> g_store;

std::string too_long(std::string_view what, std::size_t limit) {
  return "The credential's " + std::string(what) + " is longer than the credential store's limit of " +
         std::to_string(limit) + " bytes.";
}

// Writes one UTF-16 code unit low byte first, so 0x00E9 becomes the bytes E9 00.
void put_unit(std::string& out, std::uint16_t unit) {
  out.push_back(static_cast<char>(unit & 0xFF));
  out.push_back(static_cast<char>(unit >> 8));
}

}  // namespace

// ----- memory backend -----

std::expected<void, CredentialError> MemoryCredentialStore::write(const Credential& credential) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A failure set by fail_with is returned before the records are touched, with not_found false so
  // callers treat it as a store error, not a missing entry.
  if (failure_) return std::unexpected(CredentialError{false, *failure_});
  records_[credential.target] = credential;
  return {};
}

std::expected<Credential, CredentialError> MemoryCredentialStore::read(const std::string& target) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (failure_) return std::unexpected(CredentialError{false, *failure_});
  auto it = records_.find(target);
  // A missing target is reported as not_found so CredentialEntry can tell it apart from a store
  // failure.
  if (it == records_.end()) return std::unexpected(CredentialError{true, "No matching entry found in secure storage"});
  return it->second;
}

std::expected<void, CredentialError> MemoryCredentialStore::remove(const std::string& target) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (failure_) return std::unexpected(CredentialError{false, *failure_});
  // erase returns 0 when nothing had that target, which is the same not_found case as in read.
  if (records_.erase(target) == 0) {
    return std::unexpected(CredentialError{true, "No matching entry found in secure storage"});
  }
  return {};
}

std::map<std::string, Credential> MemoryCredentialStore::records() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Returns a copy, so a test can inspect it without holding the mutex.
  return records_;
}

void MemoryCredentialStore::put_raw(Credential credential) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Stores the record exactly as given, without CredentialEntry's limits or encoding, so a test
  // can plant blobs that fail to decode.
  records_[credential.target] = std::move(credential);
}

void MemoryCredentialStore::fail_with(std::optional<std::string> text) {
  std::lock_guard<std::mutex> lock(mutex_);
  failure_ = std::move(text);
}

// ----- process-wide store -----

std::shared_ptr<CredentialStore> credential_store() {
  std::lock_guard<std::mutex> lock(g_store_mutex);
  if (!g_store) g_store = make_secret_service_store();
  return g_store;
}

void set_credential_store(std::shared_ptr<CredentialStore> store) {
  std::lock_guard<std::mutex> lock(g_store_mutex);
  g_store = std::move(store);
}

// ----- UTF-16 -----

std::string utf8_to_utf16le(std::string_view text) {
  std::string out;
  // Two bytes per input byte is enough for the ASCII case and a fair guess otherwise.
  out.reserve(text.size() * 2);
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp;
    std::size_t len = base::utf8_scalar_at(text, i, cp);
    // A byte that does not start a valid UTF-8 scalar becomes U+FFFD and the scan moves on by one
    // byte, so bad input never stops the conversion.
    if (len == 0) {
      cp = 0xFFFD;
      len = 1;
    }
    i += len;
    // Code points above the BMP become a surrogate pair: U+1F600 gives v = 0xF600, high unit
    // 0xD800 + 0x3D = 0xD83D, low unit 0xDC00 + 0x200 = 0xDE00.
    if (cp >= 0x10000) {
      const char32_t v = cp - 0x10000;
      put_unit(out, static_cast<std::uint16_t>(0xD800 + (v >> 10)));
      put_unit(out, static_cast<std::uint16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      put_unit(out, static_cast<std::uint16_t>(cp));
    }
  }
  return out;
}

std::optional<std::string> utf16le_to_utf8(std::string_view blob) {
  // An odd byte count cannot hold whole 16-bit units.
  if (blob.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(blob.size());
  auto unit_at = [&](std::size_t k) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(blob[k]) |
                                      (static_cast<unsigned char>(blob[k + 1]) << 8));
  };
  for (std::size_t k = 0; k < blob.size(); k += 2) {
    const std::uint16_t u = unit_at(k);
    if (u >= 0xD800 && u <= 0xDBFF) {
      // A high surrogate needs a low unit after it; at the last unit there is none.
      if (k + 2 >= blob.size()) return std::nullopt;
      const std::uint16_t low = unit_at(k + 2);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      base::append_utf8(out, 0x10000 + ((static_cast<char32_t>(u - 0xD800) << 10) | (low - 0xDC00)));
      // Skips the low unit just consumed; the loop step then moves past the high one.
      k += 2;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return std::nullopt;
    } else {
      base::append_utf8(out, u);
    }
  }
  return out;
}

// ----- entry -----

std::expected<CredentialEntry, std::string> CredentialEntry::open(std::string_view service, std::string_view user,
                                                                 std::shared_ptr<CredentialStore> store) {
  CredentialEntry entry;
  entry.user_ = std::string(user);
  // The target is the user text, a dot and the service name, so user "u1" and service "svc" give
  // "u1.svc".
  entry.target_ = std::string(user) + "." + std::string(service);
  // Limits are compared against byte lengths of the UTF-8 text.
  if (entry.user_.size() > kMaxCredentialUserName) return std::unexpected(too_long("user name", kMaxCredentialUserName));
  if (entry.target_.empty()) return std::unexpected(std::string("The credential's target name must not be empty."));
  if (entry.target_.size() > kMaxCredentialTargetName) {
    return std::unexpected(too_long("target name", kMaxCredentialTargetName));
  }
  // Without an explicit store the entry binds to the process-wide one as it is at this moment.
  entry.store_ = store ? std::move(store) : credential_store();
  return entry;
}

std::expected<std::optional<std::string>, std::string> CredentialEntry::get_password() const {
  auto found = store_->read(target_);
  if (!found) {
    // No credential is a success with an empty optional, not an error.
    if (found.error().not_found) return std::optional<std::string>();
    return std::unexpected(found.error().text);
  }
  auto text = utf16le_to_utf8(found->blob);
  if (!text) return std::unexpected(std::string("The stored credential is not valid UTF-16 text."));
  return text;
}

std::expected<void, std::string> CredentialEntry::set_password(std::string_view password,
                                                               std::string_view comment) const {
  if (comment.size() > kMaxCredentialComment) return std::unexpected(too_long("comment", kMaxCredentialComment));
  Credential credential{target_, user_, utf8_to_utf16le(password), std::string(comment)};
  // The limit applies to the encoded blob: 1280 ASCII characters make 2560 bytes and fit, 1281 do
  // not.
  if (credential.blob.size() > kMaxCredentialBlob) return std::unexpected(too_long("secret", kMaxCredentialBlob));
  if (auto stored = store_->write(credential); !stored) return std::unexpected(stored.error().text);
  return {};
}

// Passes the store's error through unchanged, so not_found survives for the caller.
std::expected<void, CredentialError> CredentialEntry::delete_credential() const { return store_->remove(target_); }

}  // namespace keltrove::platform
