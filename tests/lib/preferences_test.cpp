/*
 * Tests how the client's preferences file is found, read, normalised and rewritten, each test
 * against a temporary APPDATA folder set up by the PreferencesFile fixture. Loading gives the
 * defaults and leaves an unusable file untouched. Otherwise it gives normalised preferences and
 * rewrites the file only when normalisation changed a member or a legacy sync secret was taken
 * out. Saving goes through a temporary file and logs a repeated failure once. Further tests cover
 * the fallback location, the JSON record reader, json_string_field and the lock-guarded
 * current_preferences copy.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "base/identity.hpp"
#include "base/text.hpp"
#include "lib/app_state.hpp"
#include "lib/preferences.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

namespace keltrove::lib {
namespace {

using testing::EnvGuard;
using testing::TempDir;

// Held as std::string so they can be joined with + into expected file text; normalisation forces
// web_base_url and shell_variant back to these values.
const std::string kOrigin(identity::kPublicOrigin);
const std::string kShell(identity::kClientShell);

// The exact bytes render_preferences_file gives for default_preferences(): two-space indent, fixed
// member order and no trailing newline. One test cuts off its last two characters ("\n}") to
// append further keys.
std::string default_file() {
  return "{\n  \"web_base_url\": \"" + kOrigin +
         "\",\n  \"launch_path\": \"/dashboard/files\",\n  \"preferred_locale\": \"de\",\n  \"shell_variant\": \"" +
         kShell + "\",\n  \"ui_density\": \"compact\",\n  \"default_sync_folder\": \"\"\n}";
}

// appdata is declared after dir, so it is built from dir's path and, being destroyed first,
// restores APPDATA before the folder goes away.
class PreferencesFile : public ::testing::Test {
 protected:
  TempDir dir;
  EnvGuard appdata{"APPDATA", dir.path().string()};
  // The expected location is APPDATA, then the client's folder, then the file name; the first test
  // checks that preferences_file_path() agrees.
  std::filesystem::path file() const { return dir.path() / "keltrove-desktop-client" / "client-preferences.json"; }
  void put(const std::string& text) { testing::write_file(file(), text); }
  std::string contents() const { return testing::read_file(file()); }
};

TEST_F(PreferencesFile, DefaultsAreAlreadyNormalAndRenderExactly) {
  // Defaults are a fixed point of normalisation, which the no-rewrite expectations below rely on.
  EXPECT_EQ(normalize_preferences(default_preferences()), default_preferences());
  EXPECT_EQ(render_preferences_file(default_preferences()), default_file());
  EXPECT_EQ(preferences_file_path(), file());
}

TEST_F(PreferencesFile, MissingFileGivesDefaultsAndWritesNothing) {
  auto loaded = load_preferences();
  EXPECT_EQ(loaded.preferences, default_preferences());
  EXPECT_FALSE(loaded.legacy_sync_secret);
  // Loading alone never creates the file.
  EXPECT_FALSE(std::filesystem::exists(file()));
}

// Files that yield the defaults and stay byte for byte as they were.
TEST_F(PreferencesFile, UnusableFilesGiveDefaultsAndStayUntouched) {
  // Blank text, non-object JSON, a null or non-number-typed fixed member, a repeated fixed key,
  // trailing text after the object, truncated JSON, byte order marks with nothing after them, and
  // a string with a stray byte all load as defaults.
  const std::string cases[] = {
      "",
      " \n\t ",
      "null",
      "[]",
      "42",
      "\"text\"",
      "{\"preferred_locale\": null, \"x\": 1}",
      "{\"web_base_url\": 5}",
      "{\"preferred_locale\": \"en\", \"preferred_locale\": \"es\"}",
      "{\"ui_density\": \"x\"} trailing",
      "{\"a\": 1",
      "\xEF\xBB\xBF\xEF\xBB\xBF",
      std::string("{\"launch_path\": \"/x\xFF\"}"),
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    put(text);
    auto loaded = load_preferences();
    EXPECT_EQ(loaded.preferences, default_preferences());
    EXPECT_FALSE(loaded.legacy_sync_secret);
    // Each unusable input must stay exactly as the user left it; no defaults are written over it.
    EXPECT_EQ(contents(), text);
  }
}

TEST_F(PreferencesFile, ByteOrderMarksAreIgnoredAndNothingNormalIsRewritten) {
  // Zero, one and three leading byte order marks are skipped before parsing. The two marks alone
  // in the case list above still count as unusable.
  for (const std::string prefix : {"", "\xEF\xBB\xBF", "\xEF\xBB\xBF\xEF\xBB\xBF\xEF\xBB\xBF"}) {
    const std::string text = prefix + "{\"preferred_locale\": \"en\"}";
    put(text);
    auto loaded = load_preferences();
    EXPECT_EQ(loaded.preferences.preferred_locale, "en");
    EXPECT_EQ(contents(), text) << "a file that only lacks members is not rewritten";
  }
}

TEST_F(PreferencesFile, DuplicateFurtherKeyKeepsTheLastValue) {
  put("{\"zeta\": 1, \"zeta\": 2}");
  // Unlike a repeated fixed member, which makes the whole file unusable, a repeated further key is
  // accepted, and the later value 2 lands in extra.
  EXPECT_EQ(load_preferences().preferences.extra.at("zeta"), 2);
}

// One row: a single member written into an otherwise empty object, the name to read back from
// preferences_to_json, the value expected there, and whether the load must rewrite the file.
struct NormaliseCase {
  const char* member_json;
  const char* member;
  std::string expected;
  bool rewritten;
};

TEST_F(PreferencesFile, NormalisationTable) {
  // Locale is trimmed and lower-cased (" EN " becomes "en"), and en-US, fr and empty fall back to
  // "de" while pt stays. ui_density falls back only when blank, and " cozy " is kept untrimmed.
  // launch_path, web_base_url and shell_variant are forced to fixed values. default_sync_folder is
  // kept untrimmed.
  const NormaliseCase cases[] = {
      {"\"preferred_locale\": \" EN \"", "preferred_locale", "en", true},
      {"\"preferred_locale\": \"en-US\"", "preferred_locale", "de", true},
      {"\"preferred_locale\": \"fr\"", "preferred_locale", "de", true},
      {"\"preferred_locale\": \"\"", "preferred_locale", "de", true},
      {"\"preferred_locale\": \"pt\"", "preferred_locale", "pt", false},
      {"\"ui_density\": \"   \"", "ui_density", "compact", true},
      {"\"ui_density\": \" cozy \"", "ui_density", " cozy ", false},
      {"\"launch_path\": \"/dashboard/photos\"", "launch_path", "/dashboard/files", true},
      {"\"web_base_url\": \"https://other.example\"", "web_base_url", kOrigin, true},
      {"\"shell_variant\": \"electron\"", "shell_variant", kShell, true},
      {"\"default_sync_folder\": \" /home/me \"", "default_sync_folder", " /home/me ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member_json);
    const std::string text = std::string("{") + c.member_json + "}";
    put(text);
    auto loaded = load_preferences();
    const auto json = preferences_to_json(loaded.preferences);
    EXPECT_EQ(json[c.member], c.expected);
    if (c.rewritten) {
      auto expected = default_preferences();
      // A rewritten file equals a fresh render of the loaded preferences, so the corrected value
      // is what now sits on disk.
      EXPECT_EQ(contents(), render_preferences_file(loaded.preferences));
    } else {
      EXPECT_EQ(contents(), text);
    }
  }
  // Any difference from the public origin is normalised away and rewritten.
  for (const std::string& url :
       std::vector<std::string>{kOrigin + "/", base::ascii_upper(kOrigin), kOrigin + "/app", "http://localhost:8000"}) {
    // Json::dump quotes and escapes the URL so the file stays valid JSON.
    put("{\"web_base_url\": " + base::Json(url).dump() + "}");
    EXPECT_EQ(load_preferences().preferences.web_base_url, kOrigin);
    // Only web_base_url was given, so once it is forced back to kOrigin the rewrite is exactly the
    // default file.
    EXPECT_EQ(contents(), default_file());
  }
}

TEST_F(PreferencesFile, RewriteOrdersFurtherKeysByteWiseAfterTheFixedMembers) {
  put("{\"zeta\": {\"b\": 1, \"a\": [1, 2]}, \"Alpha\": true, \"_u\": null, \"launch_path\": \"/x\", \"beta\": 1.5}");
  (void)load_preferences();
  // The six fixed members come first, then further keys in byte order: 'A' (0x41) before '_'
  // (0x5F) before 'b' before 'z'. Nested object keys are sorted too ("a" before "b"), arrays put
  // one item per line, and launch_path "/x" is reset.
  EXPECT_EQ(contents(), default_file().substr(0, default_file().size() - 2) +
                            ",\n  \"Alpha\": true,\n  \"_u\": null,\n  \"beta\": 1.5,\n  \"zeta\": {\n    \"a\": [\n"
                            "      1,\n      2\n    ],\n    \"b\": 1\n  }\n}");
}

TEST_F(PreferencesFile, LegacySecretIsTakenOutTrimmedAndTheFileRewritten) {
  // A non-blank string token is trimmed (" tok-123 " becomes "tok-123"), returned as
  // legacy_sync_secret and dropped from extra. The file is rewritten without it while other
  // members stay.
  put("{\"preferred_locale\": \"en\", \"sync_api_token\": \"  tok-123 \"}");
  auto loaded = load_preferences();
  EXPECT_EQ(loaded.legacy_sync_secret, "tok-123");
  EXPECT_FALSE(loaded.preferences.extra.contains("sync_api_token"));
  EXPECT_EQ(contents().find("sync_api_token"), std::string::npos);
  EXPECT_NE(contents().find("\"preferred_locale\": \"en\""), std::string::npos);

  // Blank or non-text: no secret, and alone no rewrite.
  for (const std::string value : {"\"   \"", "42", "null"}) {
    const std::string text = "{\"sync_api_token\": " + value + "}";
    put(text);
    auto again = load_preferences();
    EXPECT_FALSE(again.legacy_sync_secret);
    EXPECT_FALSE(again.preferences.extra.contains("sync_api_token"));
    // A blank or non-string token is still dropped from extra, but with nothing else changed the
    // file is not rewritten and keeps the key.
    EXPECT_EQ(contents(), text);
  }
}

TEST_F(PreferencesFile, SaveWritesThroughATemporaryFileAndLeavesNoneBehind) {
  auto prefs = default_preferences();
  prefs.extra["download_prompt_each_time"] = false;
  ASSERT_TRUE(save_preferences_file(prefs));
  // A further key set in extra survives the save-and-load round trip.
  EXPECT_EQ(load_preferences().preferences, prefs);
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(file().parent_path())) {
    (void)entry;
    ++files;
  }
  // Exactly one entry in the folder shows the temporary file used for writing is gone.
  EXPECT_EQ(files, 1u);
}

TEST_F(PreferencesFile, SaveReportsTheOsErrorWhenTheFolderCannotBeCreated) {
  // APPDATA names a plain file here, so the client folder beneath it cannot be created. The error
  // is the system's message as it stands.
  testing::write_file(dir.path() / "blocker", "x");
  EnvGuard blocked("APPDATA", (dir.path() / "blocker").string());
  auto saved = save_preferences_file(default_preferences());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "Not a directory (os error 20)");
}

// The reply stays the system's text; the log names the file beside it, once
// however often the same save fails.
TEST_F(PreferencesFile, AFailedSaveLogsTheFilesPathOnce) {
  // Clears earlier warnings so the count below sees only this test's.
  testing::forget_logged_warnings();
  testing::write_file(dir.path() / "blocker", "x");
  EnvGuard blocked("APPDATA", (dir.path() / "blocker").string());
  // Three identical failures give three identical errors but a single logged warning naming the
  // full file path.
  for (int round = 0; round < 3; ++round) {
    auto saved = save_preferences_file(default_preferences());
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "Not a directory (os error 20)");
  }
  const std::string path = (dir.path() / "blocker" / "keltrove-desktop-client" / "client-preferences.json").string();
  EXPECT_EQ(testing::logged_warnings_with("preferences not saved"),
            std::vector<std::string>{"preferences not saved to " + path + ": Not a directory (os error 20)"});
}

TEST(PreferencesLocation, AppDataUnsetFallsBackToTheUserConfigFolder) {
  // With APPDATA unset, XDG_CONFIG_HOME is used first, then HOME/.config when that is unset too.
  EnvGuard appdata("APPDATA", std::nullopt);
  {
    EnvGuard xdg("XDG_CONFIG_HOME", "/xdg/config");
    EXPECT_EQ(app_data_dir(), std::filesystem::path("/xdg/config/keltrove-desktop-client"));
  }
  // Declared after the inner block closed, so the earlier XDG guard has already restored its
  // value.
  EnvGuard xdg("XDG_CONFIG_HOME", std::nullopt);
  EnvGuard home("HOME", "/home/someone");
  EXPECT_EQ(app_data_dir(), std::filesystem::path("/home/someone/.config/keltrove-desktop-client"));
  // An empty variable counts as unset.
  EnvGuard empty("APPDATA", "");
  EXPECT_EQ(app_data_dir(), std::filesystem::path("/home/someone/.config/keltrove-desktop-client"));
}

// Type mismatches are reported in fixed wording. A key differing only in case from a fixed member
// (Web_base_url) does not match it, so it goes to extra and web_base_url keeps the public origin.
TEST(PreferencesRecord, ReaderRefusesNonTextFixedMembersAndKeepsOtherKeys) {
  EXPECT_EQ(preferences_from_json(base::Json::parse(R"({"ui_density": null})")).error(),
            "invalid type: null, expected a string");
  EXPECT_EQ(preferences_from_json(base::Json::parse(R"({"preferred_locale": 3})")).error(),
            "invalid type: integer `3`, expected a string");
  EXPECT_EQ(preferences_from_json(base::Json::parse("[]")).error(),
            "invalid type: sequence, expected struct ClientPreferences");
  auto read = preferences_from_json(base::Json::parse(R"({"Web_base_url": 1, "x": [true]})"));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->web_base_url, kOrigin);
  EXPECT_EQ(read->extra.at("Web_base_url"), 1);
  EXPECT_EQ(read->extra.at("x"), base::Json::parse("[true]"));
}

TEST(PreferencesRecord, JsonStringField) {
  const std::map<std::string, base::Json> extra{
      {"word", " hello "}, {"blank", "   "}, {"number", 5}, {"flag", true}, {"nothing", nullptr}};
  // Only a non-blank string gives a value, and it is trimmed; blank, number, boolean, null and
  // absent keys give nothing.
  EXPECT_EQ(json_string_field(extra, "word"), "hello");
  for (const char* key : {"blank", "number", "flag", "nothing", "absent"}) {
    EXPECT_FALSE(json_string_field(extra, key)) << key;
  }
}

TEST(PreferencesRecord, CurrentPreferencesCopiesOrReportsTheLock) {
  AppState state(std::nullopt, default_preferences());
  EXPECT_EQ(current_preferences(state), default_preferences());
  // Once the stored-preferences lock is marked failed, the copy is refused with a fixed message
  // instead of returning data.
  state.stored_preferences.mark_failed();
  EXPECT_EQ(current_preferences(state).error(), "Preferences lock failed.");
}

}  // namespace
}  // namespace keltrove::lib
