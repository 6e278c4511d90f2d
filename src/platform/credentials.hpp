#pragma once
// The credential store: generic credentials addressed by a target name.
//
// Two layers. A `CredentialStore` backend keeps (target, user, blob, comment)
// records: the Secret Service through libsecret, or an in-memory map for unit
// tests. `CredentialEntry` on top of it names a credential by service name and
// user text, as the client's callers address it, and applies the generic
// credential rules before any backend call: the target name is the user text,
// ".", and the service name; the length limits; the secret stored as UTF-16
// little-endian code units without a terminating zero. The same bytes are
// stored whatever the backend, so a secret reads back the same everywhere.
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace keltrove::platform {

// Limits of a generic credential, in bytes of UTF-8 text (the blob: of UTF-16).
inline constexpr std::size_t kMaxCredentialUserName = 513;
inline constexpr std::size_t kMaxCredentialTargetName = 32767;
inline constexpr std::size_t kMaxCredentialComment = 256;
inline constexpr std::size_t kMaxCredentialBlob = 2560;

struct Credential {
  std::string target;
  std::string user;
  std::string blob;
  std::string comment;
};

struct CredentialError {
  // The store holds no credential with that target name.
  bool not_found = false;
  std::string text;
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // A write replaces any credential with the same target name.
  virtual std::expected<void, CredentialError> write(const Credential& credential) = 0;
  virtual std::expected<Credential, CredentialError> read(const std::string& target) = 0;
  virtual std::expected<void, CredentialError> remove(const std::string& target) = 0;
};

class MemoryCredentialStore final : public CredentialStore {
 public:
  std::expected<void, CredentialError> write(const Credential& credential) override;
  std::expected<Credential, CredentialError> read(const std::string& target) override;
  std::expected<void, CredentialError> remove(const std::string& target) override;

  // Test hooks: the records as stored, and a failure every call then gives.
  std::map<std::string, Credential> records() const;
  void put_raw(Credential credential);
  void fail_with(std::optional<std::string> text);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Credential> records_;
  std::optional<std::string> failure_;
};

// The Secret Service on the session bus. Its failures (also "no service
// answers") are returned as texts; nothing here throws or aborts.
std::shared_ptr<CredentialStore> make_secret_service_store();

// The process-wide store: the Secret Service unless a test put another one.
std::shared_ptr<CredentialStore> credential_store();
void set_credential_store(std::shared_ptr<CredentialStore> store);

// UTF-8 text <-> UTF-16LE blob. Decoding fails on an odd length or unpaired
// surrogates.
std::string utf8_to_utf16le(std::string_view text);
std::optional<std::string> utf16le_to_utf8(std::string_view blob);

class CredentialEntry {
 public:
  // Fails with the store's text when the user or target name breaks a limit.
  static std::expected<CredentialEntry, std::string> open(std::string_view service, std::string_view user,
                                                         std::shared_ptr<CredentialStore> store = nullptr);

  const std::string& target() const { return target_; }
  const std::string& user() const { return user_; }

  // None when no credential exists.
  std::expected<std::optional<std::string>, std::string> get_password() const;
  std::expected<void, std::string> set_password(std::string_view password, std::string_view comment) const;
  // A credential that does not exist gives `not_found` in the error.
  std::expected<void, CredentialError> delete_credential() const;

 private:
  CredentialEntry() = default;
  std::shared_ptr<CredentialStore> store_;
  std::string target_;
  std::string user_;
};

}  // namespace keltrove::platform
