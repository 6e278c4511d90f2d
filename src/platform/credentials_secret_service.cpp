// The Secret Service backend of the credential store (libsecret).
//
// One schema with the attributes target, type and user. Writes carry all
// three, so storing again replaces the item; reads and deletes match on
// target and type alone. The blob is stored as opaque bytes.
#include <libsecret/secret.h>

#include <string>

#include "base/log.hpp"
#include "platform/credentials.hpp"

namespace keltrove::platform {
namespace {

// Every item is written with this type value, and reads and deletes match on it, so only items
// stored through this code are found.
constexpr char kGenericType[] = "generic";

const SecretSchema* credential_schema() {
  // A single static schema; its attribute list ends with the null-named entry libsecret expects as
  // a terminator.
  static const SecretSchema schema = {
      "com.keltrove.desktop.GenericCredential",
      SECRET_SCHEMA_NONE,
      {
          {"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"type", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// Wraps a GHashTable of attribute names to values that owns neither keys nor values and is
// released when the wrapper goes out of scope.
class Attributes {
 public:
  Attributes() : table_(g_hash_table_new(g_str_hash, g_str_equal)) {}
  ~Attributes() { g_hash_table_unref(table_); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  // The strings must outlive the table.
  void set(const char* key, const std::string& value) {
    // Only the pointers are stored, so each value string must stay alive until the libsecret call
    // using the table returns; the callers keep them in locals for that reason.
    g_hash_table_insert(table_, const_cast<char*>(key), const_cast<char*>(value.c_str()));
  }
  GHashTable* get() const { return table_; }

 private:
  GHashTable* table_;
};

// The reply keeps the store's own text; what the user has to install or
// start goes into the log, once.
void log_missing_secret_service(const GError* error) {
  // Any GIO error is taken as the session bus being unreachable; the listed D-Bus codes mean the
  // bus answered but no Secret Service owns or could start the name.
  const bool no_bus = error->domain == G_IO_ERROR;
  const bool no_service = error->domain == G_DBUS_ERROR &&
                          (error->code == G_DBUS_ERROR_SERVICE_UNKNOWN || error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER ||
                           error->code == G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND ||
                           error->code == G_DBUS_ERROR_SPAWN_EXEC_FAILED || error->code == G_DBUS_ERROR_SPAWN_FAILED);
  // Other errors are left to the returned text alone, with nothing logged.
  if (!no_bus && !no_service) return;
  const std::string said = error->message ? error->message : "unknown error";
  // Logged once under a fixed key, so repeated failures do not repeat the advice.
  base::log::warning_once(
      "secret service missing",
      no_bus ? "sync secrets: no session bus to reach the Secret Service on (" + said +
                   "). Sync secrets are kept by a Secret Service such as gnome-keyring, which runs on the session "
                   "bus: start the client inside a desktop session."
             : "sync secrets: no Secret Service on the session bus (" + said +
                   "). Sync secrets need one: install a keyring such as gnome-keyring (the gnome-keyring package) "
                   "and have the desktop session start it.");
}

// Takes ownership of the GError and frees it; a null error yields the generic unavailable text.
CredentialError from_gerror(GError* error) {
  CredentialError e{false, "The credential store is not available."};
  if (error != nullptr) {
    log_missing_secret_service(error);
    e.text = std::string("The credential store failed: ") + (error->message ? error->message : "unknown error");
    g_error_free(error);
  }
  return e;
}

CredentialError not_found() { return CredentialError{true, "No matching entry found in secure storage"}; }

class SecretServiceStore final : public CredentialStore {
 public:
  // All three attributes go into the write, so a later write with the same target, type and user
  // replaces the item instead of adding one.
  std::expected<void, CredentialError> write(const Credential& credential) override {
    // Kept in a local because Attributes stores only the c_str pointer.
    const std::string type = kGenericType;
    Attributes attributes;
    attributes.set("target", credential.target);
    attributes.set("type", type);
    attributes.set("user", credential.user);
    // The blob goes in as raw bytes with its explicit length, so embedded zero bytes in the UTF-16
    // data are kept.
    SecretValue* value =
        secret_value_new(credential.blob.data(), static_cast<gssize>(credential.blob.size()), "application/octet-stream");
    GError* error = nullptr;
    // The comment becomes the item's label shown by keyring tools; without one the target name is
    // used.
    const std::string label = credential.comment.empty() ? credential.target : credential.comment;
    const gboolean ok = secret_service_store_sync(nullptr, credential_schema(), attributes.get(),
                                                  SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr, &error);
    // The service holds what it needs by now, so the local reference is dropped whether or not the
    // store succeeded.
    secret_value_unref(value);
    if (!ok) return std::unexpected(from_gerror(error));
    return {};
  }

  std::expected<Credential, CredentialError> read(const std::string& target) override {
    const std::string type = kGenericType;
    Attributes attributes;
    attributes.set("target", target);
    attributes.set("type", type);
    GError* error = nullptr;
    SecretValue* value = secret_service_lookup_sync(nullptr, credential_schema(), attributes.get(), nullptr, &error);
    // The error is checked before the value, since a failed lookup and a lookup that found nothing
    // both return null.
    if (error != nullptr) return std::unexpected(from_gerror(error));
    if (value == nullptr) return std::unexpected(not_found());
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    Credential credential;
    // Only the target and blob are filled in; user and comment stay empty in the returned record.
    credential.target = target;
    credential.blob.assign(bytes, length);
    secret_value_unref(value);
    return credential;
  }

  std::expected<void, CredentialError> remove(const std::string& target) override {
    const std::string type = kGenericType;
    Attributes attributes;
    attributes.set("target", target);
    attributes.set("type", type);
    GError* error = nullptr;
    // Matches on target and type only, so it clears matching items whatever their user attribute.
    const gboolean removed = secret_service_clear_sync(nullptr, credential_schema(), attributes.get(), nullptr, &error);
    if (error != nullptr) return std::unexpected(from_gerror(error));
    // FALSE without an error means no item matched.
    if (!removed) return std::unexpected(not_found());
    return {};
  }
};

}  // namespace

std::shared_ptr<CredentialStore> make_secret_service_store() { return std::make_shared<SecretServiceStore>(); }

}  // namespace keltrove::platform
