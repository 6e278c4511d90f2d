/*
 * Tests for storing sync secrets in the platform credential store and resolving the sync token.
 * Account keys are sanitised into the credential target and user name, and secrets are trimmed and
 * kept as UTF-16LE blobs within fixed size limits. The sync commands and resolve_sync_token add
 * the legacy secret held in AppState: a successful store write or delete clears it, while a store
 * failure leaves it in place. Each fixture test gets a fresh in-memory store, installed in SetUp
 * and removed in TearDown.
 */
#include "sync_runtime/secrets.hpp"

#include <gtest/gtest.h>

#include "base/identity.hpp"
#include "lib/app_state.hpp"
#include "platform/credentials.hpp"
#include "sync_runtime/commands.hpp"

namespace keltrove::sync_runtime {
namespace {

// Origin that every expected credential target and user name starts with; calls passing an empty
// first argument still land under it.
constexpr char kOrigin[] = "https://app.keltrove.example";

// gtest builds a new fixture for each test, so every test starts with an empty store and no legacy
// secret.
class SecretsTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::set_credential_store(store); }
  void TearDown() override { platform::set_credential_store(nullptr); }

  // Expected target for an already sanitised key, e.g. "x_y" gives kOrigin + "|x_y." +
  // identity::kIdentifier + ".sync".
  std::string target(const std::string& key) const {
    return std::string(kOrigin) + "|" + key + "." + std::string(identity::kIdentifier) + ".sync";
  }
  std::optional<std::string> stored(const std::string& key) const {
    auto records = store->records();
    auto it = records.find(target(key));
    if (it == records.end()) return std::nullopt;
    return platform::utf16le_to_utf8(it->second.blob);
  }
  // Reads the legacy secret through the guarded slot's lock.
  std::optional<std::string> legacy() { return **state.legacy_sync_secret.lock(); }

  std::shared_ptr<platform::MemoryCredentialStore> store = std::make_shared<platform::MemoryCredentialStore>();
  // No legacy secret at the start; default preferences so the commands' preferences lock succeeds.
  lib::AppState state{std::nullopt, lib::default_preferences()};
};

// Disallowed characters become underscores and leading or trailing underscores and spaces are
// stripped, so "a/b\\c:d" gives "a_b_c_d" and a key of only disallowed characters gives "".
TEST(AccountKey, Sanitising) {
  struct Case {
    std::string key;
    std::string expected;
  };
  for (const Case& c : {
           Case{" __x y__ ", "x_y"},
           Case{"!!!", ""},
           Case{"   ", ""},
           Case{"user@example.org", "user@example.org"},
           Case{"a-b.c_d@E9", "a-b.c_d@E9"},
           Case{"a/b\\c:d", "a_b_c_d"},
           // One underscore per character, whatever its UTF-8 length.
           Case{"j\xC3\xBCrgen", "j_rgen"},
           Case{"j\xC3\xB6rgen", "j_rgen"},
           Case{"x\xF0\x9F\x98\x80y", "x_y"},
           Case{"\xC3\xA9t\xC3\xA9", "t"},
       }) {
    // The raw key is streamed on failure to show which case broke.
    EXPECT_EQ(sanitize_account_key(c.key), c.expected) << c.key;
  }
}

// The secret is trimmed before it is stored. The six characters left take one 16-bit unit each, so
// the blob is 12 bytes, and each ASCII character is followed by a zero byte.
TEST_F(SecretsTest, StoredAsGenericCredentialInUtf16) {
  ASSERT_TRUE(write_sync_secret("", " __x y__ ", "  s\xC3\xA9" "cret  "));
  const auto records = store->records();
  ASSERT_EQ(records.size(), 1u);
  const auto& credential = records.begin()->second;
  EXPECT_EQ(credential.target, target("x_y"));
  // The user name is the origin and sanitised key without the identifier suffix.
  EXPECT_EQ(credential.user, std::string(kOrigin) + "|x_y");
  EXPECT_EQ(credential.blob, std::string("s\0\xE9\0" "c\0r\0e\0t\0", 12));
  EXPECT_FALSE(credential.comment.empty());
  // Keys that differ only in non-ASCII letters share one credential.
  ASSERT_TRUE(write_sync_secret("", "j\xC3\xBCrgen", "one"));
  ASSERT_TRUE(write_sync_secret("", "j\xC3\xB6rgen", "two"));
  // Both keys sanitise to "j_rgen", so the second write replaces the first.
  EXPECT_EQ(read_sync_secret("", "j\xC3\xBCrgen").value(), "two");
}

TEST_F(SecretsTest, Limits) {
  const std::string prefix = std::string(kOrigin) + "|";
  // The user name limit covers the "origin|" prefix as well, so the key may use only what is left
  // of it.
  const std::size_t key_room = platform::kMaxCredentialUserName - prefix.size();
  EXPECT_TRUE(write_sync_secret("", std::string(key_room, 'k'), "t"));
  auto too_long_key = write_sync_secret("", std::string(key_room + 1, 'k'), "t");
  ASSERT_FALSE(too_long_key);
  // The error text must mention 513.
  EXPECT_NE(too_long_key.error().find("513"), std::string::npos);
  // A key too long to write is also a read failure rather than an absent secret.
  EXPECT_FALSE(read_sync_secret("", std::string(key_room + 1, 'k')));

  // 1280 UTF-16 code units fit; a surrogate pair counts as two.
  const std::string emoji = "\xF0\x9F\x98\x80";
  // The limit counts UTF-16 code units, not UTF-8 bytes.
  EXPECT_TRUE(write_sync_secret("", "k", std::string(1280, 'a')));
  EXPECT_FALSE(write_sync_secret("", "k", std::string(1281, 'a')));
  std::string pairs;
  for (int i = 0; i < 640; ++i) pairs += emoji;
  // Each four-byte sequence becomes a surrogate pair, so 640 of them make exactly 1280 units and
  // one more "a" makes 1281.
  EXPECT_TRUE(write_sync_secret("", "k", pairs));
  EXPECT_EQ(read_sync_secret("", "k").value(), pairs);
  EXPECT_FALSE(write_sync_secret("", "k", pairs + "a"));
  // A failed write leaves the old secret.
  EXPECT_EQ(read_sync_secret("", "k").value(), pairs);
}

// The 3-byte blob has an odd length. The two even-length blobs must also be rejected by the
// decoder rather than returned as text.
TEST_F(SecretsTest, DamagedBlobIsAReadError) {
  for (const std::string& blob : {std::string("abc"), std::string("\x00\xD8", 2), std::string("\x00\xDC" "a\0", 4)}) {
    // put_raw writes the record directly, bypassing the checks in write_sync_secret.
    store->put_raw({target("k"), "", blob, ""});
    auto read = read_sync_secret("", "k");
    EXPECT_FALSE(read) << "blob of " << blob.size() << " bytes";
  }
}

TEST_F(SecretsTest, Commands) {
  // A successful result is shown as its JSON dump, and a failure as "error: " plus its text.
  auto reply = [](const base::CommandResult& r) { return r ? r->dump() : "error: " + r.error(); };
  EXPECT_EQ(reply(get_sync_secret(state, "acct")), "null");
  // The key "   " would also sanitise to empty, but the blank-secret error comes first, so the
  // secret is checked before the key.
  EXPECT_EQ(reply(set_sync_secret(state, "   ", "  ")), "error: A sync secret is required.");
  EXPECT_EQ(reply(set_sync_secret(state, "!!!", "x")), "error: A sync account key is required.");
  EXPECT_EQ(reply(get_sync_secret(state, "!!!")), "error: A sync account key is required.");
  EXPECT_EQ(reply(delete_sync_secret(state, "!!!")), "error: A sync account key is required.");

  **state.legacy_sync_secret.lock() = "legacy";
  // A successful set answers true and clears the legacy secret.
  EXPECT_EQ(reply(set_sync_secret(state, "acct", "  tok en  ")), "true");
  EXPECT_EQ(legacy(), std::nullopt);
  EXPECT_EQ(reply(get_sync_secret(state, "acct")), "\"tok en\"");
  // A text stored with spaces by another writer comes back as it was.
  store->put_raw({target("raw"), "", platform::utf8_to_utf16le(" spaced "), ""});
  EXPECT_EQ(reply(get_sync_secret(state, "raw")), "\" spaced \"");

  **state.legacy_sync_secret.lock() = "legacy";
  EXPECT_EQ(reply(delete_sync_secret(state, "acct")), "true");
  EXPECT_EQ(reply(get_sync_secret(state, "acct")), "null");
  EXPECT_EQ(legacy(), std::nullopt);
  // Deleting what is not there also succeeds and clears the legacy secret.
  **state.legacy_sync_secret.lock() = "legacy";
  EXPECT_EQ(reply(delete_sync_secret(state, "acct")), "true");
  EXPECT_EQ(legacy(), std::nullopt);

  // A store failure is the reply, and the legacy secret stays.
  **state.legacy_sync_secret.lock() = "legacy";
  // fail_with makes every store call fail with this text. None of the three commands then reaches
  // the step that clears the legacy secret.
  store->fail_with("The credential store failed: locked");
  EXPECT_EQ(reply(get_sync_secret(state, "acct")), "error: The credential store failed: locked");
  EXPECT_EQ(reply(set_sync_secret(state, "acct", "x")), "error: The credential store failed: locked");
  EXPECT_EQ(reply(delete_sync_secret(state, "acct")), "error: The credential store failed: locked");
  EXPECT_EQ(legacy(), "legacy");
  // Clears the injected failure for the steps that follow.
  store->fail_with(std::nullopt);

  // An unusable legacy lock does not fail the commands.
  state.legacy_sync_secret.mark_failed();
  EXPECT_EQ(reply(set_sync_secret(state, "acct", "x")), "true");
  EXPECT_EQ(reply(delete_sync_secret(state, "acct")), "true");
}

// A failed preferences lock fails every command with the same message, even with a valid key.
TEST_F(SecretsTest, CommandsNeedThePreferences) {
  state.stored_preferences.mark_failed();
  for (const auto& result : {get_sync_secret(state, "a"), set_sync_secret(state, "a", "b"), delete_sync_secret(state, "a")}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Preferences lock failed.");
  }
}

// Table of cases for resolve_sync_token. A trimmed, non-blank payload wins: it is stored under the
// key and the legacy secret is cleared. Without one, trimmed stored text is used, then trimmed
// legacy text, and the stored record and legacy secret are left unchanged. A blank key still lets
// a payload through but stores nothing.
TEST_F(SecretsTest, ResolveSyncToken) {
  struct Case {
    std::string name;
    std::string key;
    std::optional<std::string> payload;
    std::optional<std::string> stored;  // under "acct"
    std::optional<std::string> legacy;
    bool legacy_lock_failed;
    std::string expected;  // the token, or "error: ..."
    std::optional<std::string> legacy_after;
    std::optional<std::string> stored_after;
  };
  const std::vector<Case> cases = {
      {"payload wins and is stored", "acct", "  tok  ", "old", "leg", false, "tok", std::nullopt, "tok"},
      {"payload with blank key: kept from nobody", "  ", "tok", std::nullopt, "leg", false, "tok", std::nullopt,
       std::nullopt},
      {"payload of spaces is no payload", "acct", "   ", "stored", "leg", false, "stored", "leg", "stored"},
      {"stored text is trimmed", "acct", std::nullopt, "  stored ", "leg", false, "stored", "leg", "  stored "},
      {"blank stored text falls through", "acct", std::nullopt, "   ", " abc ", false, "abc", " abc ", "   "},
      {"legacy fallback stays", "acct", std::nullopt, std::nullopt, " abc ", false, "abc", " abc ", std::nullopt},
      {"blank key without payload", "!!!", std::nullopt, std::nullopt, "leg", false,
       "error: A sync account key is required.", "leg", std::nullopt},
      {"nothing anywhere", "acct", std::nullopt, std::nullopt, std::nullopt, false,
       "error: An API token is required for sync.", std::nullopt, std::nullopt},
      {"blank legacy", "acct", std::nullopt, std::nullopt, "  ", false, "error: An API token is required for sync.",
       "  ", std::nullopt},
      {"legacy lock unusable", "acct", std::nullopt, std::nullopt, "leg", true,
       "error: Legacy sync secret lock failed.", std::nullopt, std::nullopt},
      {"legacy lock unusable, payload still works", "acct", "tok", std::nullopt, "leg", true, "tok", std::nullopt,
       "tok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A store per case, so records from one case never reach the next. It replaces the fixture's
    // store.
    auto local_store = std::make_shared<platform::MemoryCredentialStore>();
    platform::set_credential_store(local_store);
    if (c.stored) local_store->put_raw({target("acct"), "", platform::utf8_to_utf16le(*c.stored), ""});
    base::Guarded<std::optional<std::string>> legacy_slot(c.legacy);
    if (c.legacy_lock_failed) legacy_slot.mark_failed();

    auto token = resolve_sync_token(legacy_slot, "", c.key, c.payload);
    EXPECT_EQ(token ? *token : "error: " + token.error(), c.expected);
    // A failed slot cannot be read back, so its contents are checked only when the lock works.
    if (!c.legacy_lock_failed) {
      EXPECT_EQ(**legacy_slot.lock(), c.legacy_after);
    }
    auto records = local_store->records();
    auto it = records.find(target("acct"));
    std::optional<std::string> after;
    if (it != records.end()) after = platform::utf16le_to_utf8(it->second.blob);
    EXPECT_EQ(after, c.stored_after);
  }
}

// A damaged stored blob is an error even though a legacy secret exists: store read errors are not
// skipped over to the fallback.
TEST_F(SecretsTest, ResolveSyncTokenPassesStoreErrorsOn) {
  store->put_raw({target("acct"), "", "odd", ""});
  base::Guarded<std::optional<std::string>> legacy_slot(std::optional<std::string>("leg"));
  EXPECT_FALSE(resolve_sync_token(legacy_slot, "", "acct", std::nullopt));
  // A failing store does not stop a payload token.
  store->fail_with("The credential store failed: no service");
  auto token = resolve_sync_token(legacy_slot, "", "acct", "tok");
  ASSERT_TRUE(token);
  EXPECT_EQ(*token, "tok");
  // The payload path clears the legacy secret even though the store write failed here.
  EXPECT_EQ(**legacy_slot.lock(), std::nullopt);
}

}  // namespace
}  // namespace keltrove::sync_runtime
