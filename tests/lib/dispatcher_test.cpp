/*
 * Drives the command dispatcher end to end through AppFixture, which builds an app on a test
 * backend and delivers a named command with a body, giving back whether the reply settled, whether
 * it was ok, and its value. Tables of bad arguments pin the exact rejection texts, so any change
 * in a reader's wording shows up here. Further tests cover exact name matching, the fixed command
 * list and its agreement with the permission manifest, commands that run as tasks on the runtime's
 * pools, and preferences round-trips through the preferences file. They also cover small helpers
 * the commands use. Each test builds its own fixture, and tests that touch files first point
 * APPDATA at a temporary directory through EnvGuard.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/identity.hpp"
#include "config/permissions.hpp"
#include "lib/commands.hpp"
#include "lib/dispatcher.hpp"
#include "lib/preferences.hpp"
#include "lib/startup.hpp"
#include "shell/main_window.hpp"
#include "support/app_fixture.hpp"
#include "support/test_support.hpp"

namespace keltrove::lib {
namespace {

// Page arguments keep their members in the order written.
using json = framework::Json;
using testing::AppFixture;

// One row of the argument table: the command name, the body handed to it (JSON or raw bytes), and
// the whole error text the dispatcher must reply with.
struct ArgCase {
  const char* command;
  framework::Body body;
  std::string rejection;
};

// Builds the wrapper that every argument error shares around the reader's own detail. For example,
// frame("progress", "set_main_window_progress", "x") gives "invalid args `progress` for command
// `set_main_window_progress`: x".
std::string frame(const std::string& key, const std::string& command, const std::string& detail) {
  return "invalid args `" + key + "` for command `" + command + "`: " + detail;
}

// The missing-key text names the command and the key twice, once in the wrapper and once in the
// detail. The first table row spells this out literally, so the helper itself is checked against
// the full text.
std::string missing(const std::string& key, const std::string& command) {
  return frame(key, command, "command " + command + " missing required key " + key);
}

TEST(Dispatcher, ArgumentErrorTable) {
  // Bodies that are not objects, such as an array or a bare string, read as having no keys, so a
  // required key reports "missing" rather than a type error. A bytes body has its own message.
  // Counts must be non-negative integers: 1e2 is refused as floating point `100.0` although it is
  // integral. Nested records report their first field problem, wrapped with the outer key.
  const ArgCase cases[] = {
      {"get_sync_secret", json::object(),
       "invalid args `accountKey` for command `get_sync_secret`: command get_sync_secret missing required key "
       "accountKey"},
      {"get_sync_secret", json{{"accountKey", nullptr}},
       frame("accountKey", "get_sync_secret", "invalid type: null, expected a string")},
      {"get_sync_secret", json{{"accountKey", 7}},
       frame("accountKey", "get_sync_secret", "invalid type: integer `7`, expected a string")},
      {"get_sync_secret", json::array({"k"}), missing("accountKey", "get_sync_secret")},
      {"get_sync_secret", json("accountKey"), missing("accountKey", "get_sync_secret")},
      {"get_sync_secret", framework::Bytes{1, 2},
       frame("accountKey", "get_sync_secret",
             "command get_sync_secret expected a value for key accountKey but the IPC call used a bytes payload")},
      {"set_sync_secret", json::object(), missing("accountKey", "set_sync_secret")},
      {"set_sync_secret", json{{"accountKey", "a"}}, missing("secret", "set_sync_secret")},
      {"write_download_chunk", json{{"path", "/x"}, {"dataBase64", ""}, {"append", "true"}},
       frame("append", "write_download_chunk", "invalid type: string \"true\", expected a boolean")},
      {"write_download_chunk", json{{"dataBase64", 1}}, missing("path", "write_download_chunk")},
      {"set_main_window_progress", json{{"progress", -1}},
       frame("progress", "set_main_window_progress", "invalid value: integer `-1`, expected u64")},
      {"set_main_window_progress", json{{"progress", 1.5}},
       frame("progress", "set_main_window_progress", "invalid type: floating point `1.5`, expected u64")},
      {"set_main_window_progress", json::parse(R"({"progress": 1e2})"),
       frame("progress", "set_main_window_progress", "invalid type: floating point `100.0`, expected u64")},
      {"set_main_window_progress", json{{"progress", "50"}},
       frame("progress", "set_main_window_progress", "invalid type: string \"50\", expected u64")},
      {"set_main_window_progress", json{{"status", false}},
       frame("status", "set_main_window_progress", "invalid type: boolean `false`, expected a string")},
      {"set_autostart_enabled", json{{"enabled", json::array()}},
       frame("enabled", "set_autostart_enabled", "invalid type: sequence, expected a boolean")},
      {"save_preferences", json{{"preferences", nullptr}},
       frame("preferences", "save_preferences", "invalid type: null, expected struct ClientPreferences")},
      {"save_preferences", json{{"preferences", json::array()}},
       frame("preferences", "save_preferences", "invalid type: sequence, expected struct ClientPreferences")},
      {"save_preferences", json{{"preferences", {{"preferred_locale", 5}}}},
       frame("preferences", "save_preferences", "invalid type: integer `5`, expected a string")},
      {"start_sync_runtime", json::object(), missing("payload", "start_sync_runtime")},
      {"start_sync_runtime", json{{"payload", json::object()}},
       frame("payload", "start_sync_runtime", "missing field `accountKey`")},
      {"start_webdav_drive", json{{"payload", nullptr}},
       frame("payload", "start_webdav_drive", "invalid type: null, expected struct DriveStartPayload")},
      // Members are read in the order the page wrote them: the first refused one decides.
      {"start_sync_runtime", json::parse(R"({"payload": {"localFolder": 5, "accountKey": 1}})"),
       frame("payload", "start_sync_runtime", "invalid type: integer `5`, expected a string")},
      {"save_preferences", json::parse(R"({"preferences": {"web_base_url": 5, "launch_path": 1}})"),
       frame("preferences", "save_preferences", "invalid type: integer `5`, expected a string")},
      {"prepare_download_target", json{{"directory", "/tmp"}}, missing("fileName", "prepare_download_target")},
      {"install_downloaded_update", json{{"path", json::object()}},
       frame("path", "install_downloaded_update", "invalid type: map, expected a string")},
  };
  // A single fixture serves every row, so each row also relies on the earlier refused calls
  // leaving nothing behind that changes its answer.
  AppFixture fixture;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // Every row must settle as an error, and the value is compared as the whole string rather than
    // a prefix.
    auto answer = fixture.call(c.command, c.body);
    ASSERT_TRUE(answer.settled);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, c.rejection);
  }
}

// Arguments that pass the type checks reach the command body even when their values are odd, and
// the body's own reply is what comes back.
TEST(Dispatcher, EmptyTextsAndAbsentOptionalsReachTheBody) {
  AppFixture fixture;
  // "" is a valid required text: the body answers, not the reader.
  auto secret = fixture.call("get_sync_secret", json{{"accountKey", ""}});
  // The test checks only that the reply is not an argument error; it does not pin what the store
  // answers for an empty key.
  EXPECT_EQ(secret.value.get<std::string>().find("invalid args"), std::string::npos);
  // 250 is a valid count; the body then finds no window.
  EXPECT_EQ(fixture.call("set_main_window_progress", json{{"progress", 250}}).value, "Main window not available.");
  // Optional arguments in an array body read as none.
  EXPECT_EQ(fixture.call("set_main_window_progress", json::array({1, 2})).value, "Main window not available.");
}

// Case, trailing-space and dash variants of quit_app are all unknown names. The test also checks
// that none of them reached quit_app, because exit_requested stays false.
TEST(Dispatcher, NamesAreMatchedExactly) {
  AppFixture fixture;
  for (const char* name : {"Quit_app", "quit_app ", "quit-app", "unknown"}) {
    auto answer = fixture.call(name);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, std::string("Command ") + name + " not found");
  }
  EXPECT_FALSE(fixture.backend().exit_requested());
  // Pins the dispatcher table at 38 names. Adding or removing a command means updating this count
  // and the permission manifest compared further down.
  EXPECT_EQ(command_names().size(), 38u);
}

// Without a running event loop the exit request cannot be posted: the
// process ends at once with status 0.
TEST(Dispatcher, QuitTakesNoArgumentAndRepliesNull) {
  // An empty array, a bare string and bytes are all accepted, since quit_app reads no arguments. A
  // fresh fixture is built for each body because each call records an exit on that fixture's
  // backend.
  for (framework::Body body : {framework::Body(json::array()), framework::Body(json("x")),
                               framework::Body(framework::Bytes{9})}) {
    AppFixture fixture;
    EXPECT_EQ(fixture.call_text("quit_app", body), "null");
    EXPECT_EQ(fixture.backend().ended_with(), 0);
  }
}

// The reply is compared as exact text, so key order and compact form are part of the contract, not
// just the values.
TEST(Dispatcher, RuntimeInfoIsTheExactCompactText) {
  AppFixture fixture;
  EXPECT_EQ(fixture.call_text("get_runtime_info"),
            R"({"version":"1.1.3","platform":"windows","buildUnix":1794158534,"arch":"x86_64","packageFormat":"nsis"})");
}

TEST(Dispatcher, LegacySecretIsHandedOutOnce) {
  // The fixture starts with the legacy secret "tok". The first consume hands it out and clears it,
  // so the second answers null.
  AppFixture fixture(default_preferences(), "tok");
  EXPECT_EQ(fixture.call_text("consume_legacy_sync_secret"), "\"tok\"");
  EXPECT_EQ(fixture.call_text("consume_legacy_sync_secret"), "null");
  AppFixture broken;
  // mark_failed makes the lock unusable. The command then answers with an error text instead of
  // null, so a failed lock is never mistaken for "no secret".
  broken.state().legacy_sync_secret.mark_failed();
  EXPECT_EQ(broken.call("consume_legacy_sync_secret").value, "Legacy sync secret lock failed.");
}

// These commands run as tasks: invoke returns at once and wait blocks until the task replies.
// runtime_started turning from false to true shows that the first task command starts the runtime.
TEST(Dispatcher, TaskCommandsReplyFromTheirTasks) {
  AppFixture fixture;
  EXPECT_FALSE(fixture.app().runtime_started());
  auto first = fixture.backend().invoke("main", "trellis://localhost/", "prepare_download_target", json::object());
  auto second = fixture.backend().invoke("main", "trellis://localhost/", "install_downloaded_update",
                                         json{{"path", "/nowhere/setup.exe"}});
  ASSERT_TRUE(fixture.backend().wait(first));
  ASSERT_TRUE(fixture.backend().wait(second));
  EXPECT_TRUE(fixture.app().runtime_started());
  // An argument error from a task command comes back through the task's reply JSON, with the same
  // wording as a direct call.
  EXPECT_EQ(json::parse(first->json), missing("fileName", "prepare_download_target"));
  // install_downloaded_update refuses any path that prepare_download_target did not hand out.
  EXPECT_EQ(json::parse(second->json), "Target path was not prepared by the desktop client.");
}

// Dialogs wait for the user on the blocking pool; more of them than there are
// workers must leave every other task free to run.
TEST(Dispatcher, OpenDialogsLeaveTheRuntimeWorkersFree) {
  testing::TempDir dir;
  // USERPROFILE and APPDATA are redirected so that default folders and any files the commands
  // write land in the temporary directory.
  testing::EnvGuard profile("USERPROFILE", dir.path().string());
  testing::EnvGuard appdata("APPDATA", (dir.path() / "appdata").string());
  AppFixture fixture;
  auto& backend = fixture.backend();
  const std::string saved = (dir.path() / "saved.txt").string();
  backend.set_folder_answer(std::optional<std::string>("/home/me/Sync"));
  backend.set_save_answer(std::optional<std::string>(saved));
  // Held dialogs stay open until release_dialogs, standing in for a user who has not answered yet.
  backend.hold_dialogs();
  const std::string page = "trellis://localhost/";
  auto folder_one = backend.invoke("main", page, "pick_folder", json::object());
  auto folder_two = backend.invoke("main", page, "pick_folder", json::object());
  // With only a fileName and no directory, prepare_download_target asks through a save dialog,
  // which makes this the third open dialog.
  auto save = backend.invoke("main", page, "prepare_download_target", json{{"fileName", "saved.txt"}});
  ASSERT_TRUE(backend.wait_open_dialogs(3)) << "every dialog opens at once";
  // More blocking threads than workers shows that the three waiting dialogs grew the blocking pool
  // instead of occupying runtime workers.
  EXPECT_GT(fixture.app().runtime().blocking_threads(), fixture.app().runtime().worker_threads());

  // Another task command and a notification complete meanwhile.
  auto other = backend.invoke("main", page, "prepare_download_target",
                              json{{"fileName", "b.txt"}, {"directory", (dir.path() / "Downloads").string()}});
  ASSERT_TRUE(backend.wait(other));
  EXPECT_EQ(json::parse(other->json), (dir.path() / "Downloads" / "b.txt").string());
  // The notification call replies ok at once, and the notification reaches the backend later, so
  // the loop polls for it for up to ten seconds.
  EXPECT_TRUE(fixture.call("show_system_notification", json{{"title", "Done"}}).ok);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (backend.notifications().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(backend.notifications().size(), 1u);
  EXPECT_EQ(backend.notifications()[0].title, "Done");
  EXPECT_FALSE(folder_one->settled || folder_two->settled || save->settled) << "the dialogs are still open";

  // Once released, both folder pickers receive the same canned answer, and the save dialog returns
  // the saved path.
  backend.release_dialogs();
  for (const auto& reply : {folder_one, folder_two}) {
    ASSERT_TRUE(backend.wait(reply));
    EXPECT_EQ(reply->json, "\"/home/me/Sync\"");
  }
  ASSERT_TRUE(backend.wait(save));
  EXPECT_EQ(json::parse(save->json), saved);
}

// The dispatcher's names are the application's own permission, name for name
// and in the same order, so every granted application key has a body.
TEST(Dispatcher, NamesAreThoseOfTheApplicationPermission) {
  // Looks up the desktop-bridge permission in the application manifest. The names are compared as
  // vectors, so order matters as well as membership, and they are also checked against
  // config::app_command_names.
  const auto manifests = config::build_permission_manifests();
  const auto* permission =
      manifests.find(config::kAppManifestKey)->permission(config::kDesktopBridgePermission);
  ASSERT_NE(permission, nullptr);
  const std::vector<std::string> names(command_names().begin(), command_names().end());
  EXPECT_EQ(names, permission->allowed_commands);
  EXPECT_EQ(names, config::app_command_names());
}

// Through the real access table: a granted framework command that no group
// handles is answered by the framework, never by the dispatcher.
TEST(Dispatcher, GrantedFrameworkCommandsWithoutAHandler) {
  // default_context supplies the real access table, which the plain fixture does not use.
  auto context = default_context();
  ASSERT_TRUE(context) << context.error();
  AppFixture fixture(default_preferences(), std::nullopt, std::move(*context));
  // Only start_dragging gets a handler, registered under the window group, so the cases below
  // separate a handled grant, granted but unhandled commands, and commands that are not granted.
  fixture.app().register_plugin_command("window", "start_dragging",
                                        [](framework::App&, framework::Window&, const json&) -> framework::Result<json> {
                                          return json(nullptr);
                                        });
  framework::WindowConfig config;
  config.label = "main";
  config.url = "splash.html";
  // A window labelled main loading splash.html makes the calls come from the embedded origin that
  // the access table grants to.
  ASSERT_TRUE(fixture.app().create_window(config));
  const std::string page = fixture.backend().embedded_origin() + "/splash.html";
  const std::pair<const char*, std::string> cases[] = {
      {"plugin:window|start_dragging", "null"},
      {"plugin:menu|new", "Command new of plugin menu is not supported"},
      {"plugin:tray|set_icon", "Command set_icon of plugin tray is not supported"},
      {"plugin:window|close", "Command plugin:window|close not allowed by ACL"},
      {"plugin:dialog|open", "Command plugin:dialog|open not allowed by ACL"},
  };
  for (const auto& [key, expected] : cases) {
    SCOPED_TRACE(key);
    auto answer = fixture.call(key, json::object(), page);
    ASSERT_TRUE(answer.settled);
    // Only the handled command succeeds. Granted but unhandled commands get the framework's "not
    // supported" text, and commands that are not granted get the ACL refusal.
    EXPECT_EQ(answer.ok, expected == "null");
    EXPECT_EQ(answer.ok ? answer.value.dump() : answer.value.get<std::string>(), expected);
  }
}

TEST(PreferenceCommands, GetAndSaveExchangeTheOrderedRecord) {
  testing::TempDir dir;
  testing::EnvGuard appdata("APPDATA", dir.path().string());
  AppFixture fixture;
  const std::string origin(identity::kPublicOrigin);
  const std::string defaults = R"({"web_base_url":")" + origin +
                               R"(","launch_path":"/dashboard/files","preferred_locale":"de","shell_variant":")" +
                               std::string(identity::kClientShell) +
                               R"(","ui_density":"compact","default_sync_folder":""})";
  // Defaults come back in a fixed key order, with "de" as the locale and an empty default sync
  // folder.
  EXPECT_EQ(fixture.call_text("get_preferences"), defaults);

  // The saved record exercises each rule. The locale " ES " is trimmed and lowercased to "es",
  // launch_path and web_base_url stay at their defaults, and sync_api_token is dropped. Unknown
  // keys are kept after the known ones, sorted by key at every depth: Alpha before zeta, and a
  // before b.
  const json saved_prefs = {{"zeta", 1},
                            {"Alpha", {{"b", 2}, {"a", 1}}},
                            {"preferred_locale", " ES "},
                            {"launch_path", "/elsewhere"},
                            {"web_base_url", "https://evil.example"},
                            {"sync_api_token", "secret"}};
  const std::string expected = R"({"web_base_url":")" + origin +
                               R"(","launch_path":"/dashboard/files","preferred_locale":"es","shell_variant":")" +
                               std::string(identity::kClientShell) +
                               R"(","ui_density":"compact","default_sync_folder":"","Alpha":{"a":1,"b":2},"zeta":1})";
  EXPECT_EQ(fixture.call_text("save_preferences", json{{"preferences", saved_prefs}}), expected);
  EXPECT_EQ(fixture.call_text("get_preferences"), expected);
  // The file on disk must equal the rendering of the in-memory record, so the two never disagree
  // after a successful save.
  EXPECT_EQ(testing::read_file(preferences_file_path()), render_preferences_file(*current_preferences(fixture.state())));

  // Not merged: an empty object stores the defaults and drops every further key.
  EXPECT_EQ(fixture.call_text("save_preferences", json{{"preferences", json::object()}}), defaults);
  EXPECT_TRUE(current_preferences(fixture.state())->extra.empty());
}

TEST(PreferenceCommands, RefusedSavesChangeNothing) {
  testing::TempDir dir;
  testing::EnvGuard appdata("APPDATA", dir.path().string());
  AppFixture fixture;
  (void)fixture.call("save_preferences", json{{"preferences", {{"preferred_locale", nullptr}}}});
  EXPECT_FALSE(std::filesystem::exists(preferences_file_path()));

  testing::write_file(dir.path() / "file", "x");
  // With APPDATA pointing at a regular file, creating the preferences directory fails. The
  // operating system's text is passed through, and the in-memory locale keeps its default "de".
  testing::EnvGuard blocked("APPDATA", (dir.path() / "file").string());
  auto answer = fixture.call("save_preferences", json{{"preferences", {{"preferred_locale", "en"}}}});
  EXPECT_EQ(answer.value, "Not a directory (os error 20)");
  EXPECT_EQ(current_preferences(fixture.state())->preferred_locale, "de");
}

TEST(PreferenceCommands, LockFailuresAreReported) {
  testing::TempDir dir;
  testing::EnvGuard appdata("APPDATA", dir.path().string());
  AppFixture fixture;
  fixture.state().stored_preferences.mark_failed();
  // With the preferences lock marked failed, get_preferences answers with an error text rather
  // than the defaults.
  EXPECT_EQ(fixture.call("get_preferences").value, "Preferences lock failed.");
  // The file is written before the lock is needed.
  EXPECT_EQ(fixture.call("save_preferences", json{{"preferences", json::object()}}).value,
            "Preferences lock failed.");
  EXPECT_TRUE(std::filesystem::exists(preferences_file_path()));
}

TEST(AppCommands, BuildTimeTextMustBeAllDigits) {
  // Only strings made entirely of digits parse. An empty string, an embedded letter, a leading
  // space, a sign or a decimal point all yield 0.
  EXPECT_EQ(build_unix_seconds("1794158534"), 1794158534u);
  for (const char* bad : {"", "17941585x4", " 794158534", "-794158534", "1794158534.0"}) {
    EXPECT_EQ(build_unix_seconds(bad), 0u) << bad;
  }
}

TEST(AppCommands, LocationReplaceScriptEscapesQuotesAndBackslashes) {
  EXPECT_EQ(shell::location_replace_script("https://a.example/x?y=1"), "window.location.replace(\"https://a.example/x?y=1\");");
  // Quotes and backslashes are each escaped with a backslash, so a"b\c becomes a\"b\\c inside the
  // double-quoted argument.
  EXPECT_EQ(shell::location_replace_script("a\"b\\c"), "window.location.replace(\"a\\\"b\\\\c\");");
}

}  // namespace
}  // namespace keltrove::lib
