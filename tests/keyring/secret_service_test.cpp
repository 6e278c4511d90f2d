// The Secret Service backend, against gnome-keyring on the session bus.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <random>

#include "lib/app_state.hpp"
#include "platform/credentials.hpp"
#include "sync_runtime/commands.hpp"
#include "sync_runtime/secrets.hpp"
#include "support/log_capture.hpp"

namespace keltrove::platform {
namespace {

// Names of this run only, so runs against a longer-lived keyring never meet.
std::string unique(const std::string& base) {
  static const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}());
  return base + "-" + tag;
}

TEST(SecretService, WriteReadReplaceDelete) {
  auto store = make_secret_service_store();
  const std::string target = unique("kt-test-target");
  // A blob full of zero bytes, as UTF-16 text is.
  const std::string blob = utf8_to_utf16le("s3cret \xC3\xA9\xF0\x9F\x98\x80");
  ASSERT_TRUE(store->write({target, "user-a", blob, "Keltrove test"}));
  auto read = store->read(target);
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_EQ(read->blob, blob);

  // A second write with the same target replaces the first.
  ASSERT_TRUE(store->write({target, "user-a", utf8_to_utf16le("second"), "Keltrove test"}));
  EXPECT_EQ(utf16le_to_utf8(store->read(target)->blob), "second");

  ASSERT_TRUE(store->remove(target));
  auto gone = store->read(target);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().not_found);
  auto again = store->remove(target);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().not_found);
}

TEST(SecretService, SyncSecretCommands) {
  set_credential_store(make_secret_service_store());
  lib::AppState state(std::string("legacy"), lib::default_preferences());
  const std::string key = unique("acct");
  auto text = [](const base::CommandResult& r) { return r ? r->dump() : "error: " + r.error(); };
  EXPECT_EQ(text(sync_runtime::get_sync_secret(state, key)), "null");
  EXPECT_EQ(text(sync_runtime::set_sync_secret(state, key, "  tok  ")), "true");
  EXPECT_EQ(text(sync_runtime::get_sync_secret(state, key)), "\"tok\"");
  EXPECT_EQ(**state.legacy_sync_secret.lock(), std::nullopt);
  base::Guarded<std::optional<std::string>> legacy(std::optional<std::string>("old"));
  EXPECT_EQ(sync_runtime::resolve_sync_token(legacy, "", key, std::nullopt).value(), "tok");
  EXPECT_EQ(text(sync_runtime::delete_sync_secret(state, key)), "true");
  EXPECT_EQ(text(sync_runtime::get_sync_secret(state, key)), "null");
  EXPECT_EQ(text(sync_runtime::delete_sync_secret(state, key)), "true");
  set_credential_store(nullptr);
}

TEST(NoSecretService, CommandsAnswerTheStoresText) {
  set_credential_store(make_secret_service_store());
  lib::AppState state(std::string("legacy"), lib::default_preferences());
  for (const auto& result : {sync_runtime::get_sync_secret(state, "acct"),
                             sync_runtime::set_sync_secret(state, "acct", "tok"),
                             sync_runtime::delete_sync_secret(state, "acct")}) {
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("The credential store failed: ")) << result.error();
  }
  EXPECT_EQ(**state.legacy_sync_secret.lock(), "legacy");
  // A payload token still works; the failed store is dropped.
  base::Guarded<std::optional<std::string>> legacy(std::optional<std::string>("old"));
  EXPECT_EQ(sync_runtime::resolve_sync_token(legacy, "", "acct", "tok").value(), "tok");
  EXPECT_FALSE(sync_runtime::resolve_sync_token(legacy, "", "acct", std::nullopt));
  set_credential_store(nullptr);
}

// The page keeps the store's text; the log says once what the user lacks:
// a session bus, or a Secret Service on it (runs with a private bus that
// offers none).
TEST(NoSecretService, TheLogSaysOnceWhatIsMissing) {
  testing::forget_logged_warnings();
  set_credential_store(make_secret_service_store());
  lib::AppState state(std::nullopt, lib::default_preferences());
  for (int round = 0; round < 3; ++round) {
    EXPECT_FALSE(sync_runtime::get_sync_secret(state, "acct"));
    EXPECT_FALSE(sync_runtime::set_sync_secret(state, "acct", "tok"));
  }
  const auto said = testing::logged_warnings_with("sync secrets: ");
  ASSERT_EQ(said.size(), 1u) << testing::logged_warnings().size() << " warnings";
  EXPECT_NE(said[0].find("gnome-keyring"), std::string::npos) << said[0];
  const bool bus_expected = std::getenv("KT_EXPECT_SESSION_BUS") != nullptr;
  EXPECT_EQ(said[0].find("no session bus") == std::string::npos, bus_expected) << said[0];
  EXPECT_EQ(said[0].find("no Secret Service on the session bus") != std::string::npos, bus_expected) << said[0];
  set_credential_store(nullptr);
}

}  // namespace
}  // namespace keltrove::platform
