// start_sync_runtime, stop_sync_runtime and sync_now_runtime against the
// stand-in runtime, through the dispatcher.
#include <sys/stat.h>
#include <sys/wait.h>

#include <unistd.h>

#include "sync_fixture.hpp"
#include "sync_runtime/secrets.hpp"

namespace keltrove::sync_runtime::test {
namespace {

std::string proc_cmdline(pid_t pid) { return testing::read_file("/proc/" + std::to_string(pid) + "/cmdline"); }

class StartSync : public SyncFixture {};

// Traces one start end to end. Every padded payload string is trimmed, "DOWNLOAD " becomes
// "download", interval 0 is raised to the 300 floor, and upload concurrency 20 is capped at 8. The
// id " __abc/def_ " becomes root name "abc_def": '/' turns into '_' and the outer underscores are
// dropped.
TEST_F(StartSync, RecordedSetupAndDaemonCalls) {
  const fs::path nested = folder() / "a" / "b";
  auto payload = start_payload({{"localFolder", "  " + nested.string() + " "},
                                {"direction", "DOWNLOAD "},
                                {"cloudFolderId", " __abc/def_ "},
                                {"umkBase64", "  master-key==  "},
                                {"intervalSeconds", 0},
                                {"uploadConcurrency", 20}});
  // The reply is "true" although "a/b" did not exist: the start creates the missing local folder
  // together with its parents.
  ASSERT_EQ(reply("start_sync_runtime", payload), "true");
  EXPECT_TRUE(fs::is_directory(nested));

  // The daemon records its call from a process that keeps running, so the test waits until both
  // records exist instead of reading them at once.
  const auto runs = wait_calls(2);
  ASSERT_EQ(runs.size(), 2u);
  const std::string cfg = config_file().string();
  const std::string st = state_file().string();
  // Positions matter to later tests: 0 is the command, 2 and 4 are the paths, 6 the server, and 8
  // the "--root" value "name=path". RootNames and the folder tests read argv[8] directly.
  EXPECT_EQ(argv_of(runs[0]), (std::vector<std::string>{"setup", "--config", cfg, "--state", st, "--server",
                                                         "https://app.keltrove.example", "--root",
                                                         "abc_def=" + nested.string(), "--poll-interval", "300",
                                                         "--upload-concurrency", "8"}));
  // Setup gets the token only: no progress switch, no master key.
  EXPECT_EQ(runs[0]["env"], json({{"KT_SYNC_TOKEN", "tok-123"}}));
  // Daemon positions used by DirectionAndIntervalSources: 6 is the direction and 8 the interval,
  // here "download" and the clamped "300".
  EXPECT_EQ(argv_of(runs[1]), (std::vector<std::string>{"daemon", "--config", cfg, "--state", st, "--direction",
                                                         "download", "--interval", "300", "--progress"}));
  // The master key arrives trimmed, and the daemon alone gets it and the progress switch, only
  // through its environment.
  EXPECT_EQ(runs[1]["env"],
            json({{"KT_SYNC_TOKEN", "tok-123"}, {"KT_SYNC_PROGRESS", "1"}, {"KT_SYNC_UMK_BASE64", "master-key=="}}));

  // Neither secret is on any command line, asked of the kernel directly.
  auto pid = daemon_pid();
  ASSERT_TRUE(pid);
  // The daemon the client keeps is the very process that recorded this call.
  EXPECT_EQ(*pid, runs[1]["pid"].get<pid_t>());
  // Both places are checked: the live daemon's kernel record and the setup run's recorded command
  // line.
  for (const std::string& cmdline : {proc_cmdline(*pid), runs[0]["cmdline"].get<std::string>()}) {
    EXPECT_EQ(cmdline.find("tok-123"), std::string::npos);
    EXPECT_EQ(cmdline.find("master-key"), std::string::npos);
  }

  // The given token was kept for the account; the cloud folder id recorded trimmed.
  EXPECT_EQ(read_sync_secret("", "acct").value(), "tok-123");
  // Unlike the root name, the stored remote id keeps its inner slash and underscores and loses
  // only the outer whitespace.
  auto config = json::parse(testing::read_file(config_file()));
  EXPECT_EQ(config["roots"][0]["remote_folder_id"], "__abc/def_");
  // After a successful start the connection reports a running daemon.
  EXPECT_NE(reply("get_sync_connection").find("\"running\":true"), std::string::npos);
}

// The setup run writes the token into the sync folder, which the client has
// made the user's alone first: another user (nobody) reads nothing there,
// though the runtime writes its files with the usual mode.
TEST_F(StartSync, TheSetupWritesTheTokenIntoAFolderOfTheUsersAlone) {
  // The test folder and the profile are opened to everyone, so any protection of the token can
  // only come from the mode the client gives the sync folder.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(profile().c_str(), 0755), 0);
  // The sync folder does not exist yet, so the start itself must create it.
  ASSERT_FALSE(fs::exists(config_file().parent_path()));
  testing::write_file(profile() / "open.txt", "x");
  ASSERT_EQ(::chmod((profile() / "open.txt").c_str(), 0644), 0);
  // Control check: a world-readable file in the profile must be readable by nobody. An empty
  // result means the check cannot be made here, and both content checks are then skipped.
  const auto control = testing::nobody_can_read(profile() / "open.txt");
  if (control) {
    ASSERT_TRUE(*control) << "the check reaches the profile folder";
  }

  ASSERT_EQ(reply("start_sync_runtime", start_payload()), "true");
  ASSERT_TRUE(fs::exists(config_file()));
  struct stat st {};
  ASSERT_EQ(::stat(config_file().parent_path().c_str(), &st), 0);
  // Only the permission bits are compared: owner read, write and search, nothing for group or
  // others.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  if (control) {
    // The config file itself may carry a usual mode, yet nobody still cannot read it because of
    // the folder above it.
    EXPECT_EQ(testing::nobody_can_read(config_file()), false);
  }
}

// Rules shown by the cases. The interval defaults to 1800 and is clamped to 300..86400, and a
// payload value beats the preference. A preference string is trimmed and may carry '+', but text,
// negative or fractional values fall back to 1800. Concurrency is clamped to 1..8 and emitted only
// when given. The preference is taken only as a string, and the payload beats it.
TEST_F(StartSync, IntervalAndConcurrencyClamps) {
  // Setup is told to fail after recording, so only its command line is run.
  testing::EnvGuard only("CLI_STUB_ONLY", "setup");
  testing::EnvGuard fail("CLI_STUB_EXIT", "9");
  struct Case {
    json payload;
    json prefs;
    std::vector<std::string> tail;  // after "--poll-interval"
  };
  // Each tail lists everything after "--poll-interval", so a one-element tail also proves that no
  // concurrency flag was passed.
  const std::vector<Case> cases = {
      {json::object(), json::object(), {"1800"}},
      {{{"intervalSeconds", 0}}, json::object(), {"300"}},
      {{{"intervalSeconds", 100000}}, json::object(), {"86400"}},
      {{{"intervalSeconds", 3600}}, {{"sync_interval_seconds", 600}}, {"3600"}},
      {json::object(), {{"sync_interval_seconds", " 45 "}}, {"300"}},
      {json::object(), {{"sync_interval_seconds", 100000}}, {"86400"}},
      {json::object(), {{"sync_interval_seconds", "+900"}}, {"900"}},
      {json::object(), {{"sync_interval_seconds", "abc"}}, {"1800"}},
      {json::object(), {{"sync_interval_seconds", -5}}, {"1800"}},
      {json::object(), {{"sync_interval_seconds", 1.5}}, {"1800"}},
      {{{"uploadConcurrency", 0}, {"downloadConcurrency", 20}}, json::object(),
       {"1800", "--upload-concurrency", "1", "--download-concurrency", "8"}},
      {{{"downloadConcurrency", 5}}, {{"sync_upload_concurrency", "3"}},
       {"1800", "--upload-concurrency", "3", "--download-concurrency", "5"}},
      {json::object(), {{"sync_upload_concurrency", " +4 "}, {"sync_download_concurrency", "0"}},
       {"1800", "--upload-concurrency", "4", "--download-concurrency", "1"}},
      {json::object(), {{"sync_upload_concurrency", 3}}, {"1800"}},
      {json::object(), {{"sync_upload_concurrency", "-1"}}, {"1800"}},
      {json::object(), {{"sync_upload_concurrency", "3x"}}, {"1800"}},
      {{{"uploadConcurrency", 2}}, {{"sync_upload_concurrency", "7"}}, {"1800", "--upload-concurrency", "2"}},
  };
  // Recorded calls persist across app restarts, so seen counts them to require exactly one new run
  // per case.
  std::size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload.dump() + " " + c.prefs.dump());
    // Each case restarts the app with its own preferences so values do not leak between cases.
    start_app(prefs_with(c.prefs));
    EXPECT_EQ(reply("start_sync_runtime", start_payload(c.payload)), "error: Sync setup failed. (exit code 9)");
    const auto runs = calls();
    ASSERT_EQ(runs.size(), seen + 1);
    const auto argv = argv_of(runs.back());
    const auto at = std::find(argv.begin(), argv.end(), "--poll-interval");
    ASSERT_NE(at, argv.end());
    EXPECT_EQ(std::vector<std::string>(at + 1, argv.end()), c.tail);
    seen = runs.size();
  }
}

// Absent, blank or slash-only ids fall back to "desktop-sync". Slashes and spaces become '_' and
// outer underscores go, non-ASCII bytes are dropped, and letters, digits, '-', '.' and '_' are
// kept.
TEST_F(StartSync, RootNames) {
  testing::EnvGuard only("CLI_STUB_ONLY", "setup");
  testing::EnvGuard fail("CLI_STUB_EXIT", "9");
  struct Case {
    std::optional<std::string> id;
    std::string name;
  };
  for (const Case& c : {Case{std::nullopt, "desktop-sync"}, Case{"   ", "desktop-sync"}, Case{"///", "desktop-sync"},
                        Case{"abc/def", "abc_def"}, Case{"_x y_", "x_y"}, Case{"\xC3\xA9t\xC3\xA9", "t"},
                        Case{"A-1.b_2", "A-1.b_2"}}) {
    json extra = json::object();
    if (c.id) extra["cloudFolderId"] = *c.id;
    (void)reply("start_sync_runtime", start_payload(extra));
    // Setup fails after recording, so the last call is this case's setup run, and position 8 holds
    // the root value.
    const auto argv = argv_of(calls().back());
    EXPECT_EQ(argv[8], c.name + "=" + folder().string()) << (c.id ? *c.id : "absent");
  }
}

// The runtime writes the whole local folder, so it must be one the user
// picked (or below one), or the one the configuration already holds; every
// other folder is refused, however it is spelled, before anything is made.
TEST_F(StartSync, OnlyAFolderTheUserChoseIsSynced) {
  const std::string refusal =
      "error: The local sync folder must be one you chose in the folder dialog, or the one already configured.";
  fs::create_directories(folder());
  fs::create_directories(dir / "other");
  fs::create_directories(dir / "config" / "autostart");
  // A link inside the picked folder leads to the autostart folder, to prove the check resolves
  // links and does not just compare prefixes.
  fs::create_directory_symlink(dir / "config" / "autostart", folder() / "escape");
  // The test's current folder must lie outside the test tree, or "/proc/self/cwd" would resolve to
  // a permitted place.
  ASSERT_FALSE(fs::canonical("/proc/self/cwd").string().starts_with(dir.path().string()));
  struct Case {
    const char* name;
    std::string local_folder;
    bool accepted;
  };
  const Case cases[] = {
      {"the picked folder", folder().string(), true},
      {"a picked folder's child", (folder() / "child").string(), true},
      {"an unpicked folder", (dir / "other").string(), false},
      {"an unpicked folder that is missing", (dir / "missing").string(), false},
      {"a way out with ..", (folder() / ".." / "other").string(), false},
      {"a link in the picked folder", (folder() / "escape").string(), false},
      {"the login's autostart folder", (dir / "config" / "autostart").string(), false},
      {"/proc/self/cwd", "/proc/self/cwd", false},
      {"/dev/shm", "/dev/shm", false},
  };
  // A current folder above the profile folder is refused as such.
  const std::string cwd = fs::canonical("/proc/self/cwd").string() + "/";
  // "/proc/self/cwd" resolves to the real current folder. If that folder holds the profile, the
  // home-or-above rule refuses it first, otherwise the not-chosen rule does.
  const std::string cwd_refusal = profile().string().starts_with(cwd)
                                      ? "error: The local sync folder must not be your home folder or a folder above it."
                                      : refusal;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Refused folders must add no runtime call, and accepted ones exactly two: setup and daemon.
    const std::size_t runs = calls().size();
    const std::string answer = reply("start_sync_runtime", start_payload({{"localFolder", c.local_folder}}));
    if (c.accepted) {
      EXPECT_EQ(answer, "true");
      EXPECT_EQ(wait_calls(runs + 2).size(), runs + 2);
    } else {
      EXPECT_EQ(answer, c.local_folder == "/proc/self/cwd" ? cwd_refusal : refusal);
      EXPECT_EQ(calls().size(), runs);
    }
  }
  // Nor a hidden folder below the picked one.
  const std::size_t before = calls().size();
  // A hidden child of a picked folder gets its own message and is not created.
  EXPECT_EQ(reply("start_sync_runtime", start_payload({{"localFolder", (folder() / ".cache").string()}})),
            "error: The local sync folder must not be a hidden folder or lie inside one.");
  EXPECT_EQ(calls().size(), before);
  EXPECT_FALSE(fs::exists(folder() / ".cache"));
  // Refusals come before any folder is made, and the linked autostart target is left untouched.
  EXPECT_FALSE(fs::exists(dir / "missing"));
  EXPECT_TRUE(fs::is_empty(dir / "config" / "autostart"));

  // The folder the configuration holds is taken again in a run without any
  // pick of it; the runtime is given the real path that was checked.
  const json configured = {{"name", "desktop-sync"}, {"local_path", (dir / "other").string()}};
  // With this root in the configuration, "other" is accepted without ever being picked.
  testing::write_file(config_file(), json({{"roots", {configured}}}).dump());
  const std::size_t runs = calls().size();
  // The padded spelling with a trailing slash is normalised before the check.
  EXPECT_EQ(reply("start_sync_runtime", start_payload({{"localFolder", " " + (dir / "other").string() + "/ "}})),
            "true");
  const auto recorded = wait_calls(runs + 2);
  ASSERT_EQ(recorded.size(), runs + 2);
  // The runtime receives the checked real path, with no trailing slash or padding.
  EXPECT_EQ(argv_of(recorded[runs])[8], "desktop-sync=" + (dir / "other").string());
}

// The steps through the dispatcher: one save into the home folder
// grants that save and nothing else of home, neither to downloads nor to
// sync, and a record of an earlier version that holds home, the root folder
// and a hidden folder grants nothing after a restart either.
TEST_F(StartSync, OneSaveIntoTheHomeFolderOpensNothingElseOfIt) {
  const std::string not_home = "error: The local sync folder must not be your home folder or a folder above it.";
  const std::string not_hidden = "error: The local sync folder must not be a hidden folder or lie inside one.";
  const std::string not_chosen =
      "error: The local sync folder must be one you chose in the folder dialog, or the one already configured.";
  const fs::path home = profile();
  const fs::path autostart = home / ".config" / "autostart";
  fs::create_directories(autostart);
  fs::create_directories(home / ".ssh");
  fs::create_directories(home / "Documents");
  // prepare_download_target opens a save dialog starting in the given folder and replies with the
  // chosen path, or "null" when the dialog is cancelled.
  auto prepare = [this](const std::string& name, const fs::path& folder) {
    return reply("prepare_download_target", {{"fileName", name}, {"directory", folder.string()}});
  };
  // With every dialog cancelled, each prepare still shows a dialog and yields "null", so no folder
  // was silently granted. The sync starts are then all refused without a run.
  auto nothing_else_of_home_opens = [&] {
    const std::size_t dialogs = app_backend().save_dialogs().size();
    app_backend().set_save_answer(std::optional<std::string>());
    EXPECT_EQ(prepare("keltrove-helper.desktop", autostart), "null");
    EXPECT_EQ(prepare("config", home / ".ssh"), "null");
    EXPECT_EQ(prepare("notes.txt", home), "null");
    EXPECT_EQ(prepare("notes.txt", home / "Documents"), "null");
    EXPECT_EQ(app_backend().save_dialogs().size(), dialogs + 4) << "each of them asked";
    const std::size_t runs = calls().size();
    // The hidden-folder rule is reported for ".ssh", and the home rule for home and the test
    // folder above it. Documents, a plain child of home, is just not chosen.
    EXPECT_EQ(reply("start_sync_runtime", start_payload({{"localFolder", (home / ".ssh").string()}})), not_hidden);
    EXPECT_EQ(reply("start_sync_runtime", start_payload({{"localFolder", home.string()}})), not_home);
    EXPECT_EQ(reply("start_sync_runtime", start_payload({{"localFolder", dir.path().string()}})), not_home);
    EXPECT_EQ(reply("start_sync_runtime", start_payload({{"localFolder", (home / "Documents").string()}})),
              not_chosen);
    EXPECT_EQ(calls().size(), runs);
    // Nothing may have been written into either sensitive folder.
    EXPECT_TRUE(fs::is_empty(autostart));
    EXPECT_TRUE(fs::is_empty(home / ".ssh"));
  };

  // One accepted save of notes.txt directly in home.
  app_backend().set_save_answer(std::optional<std::string>((home / "notes.txt").string()));
  ASSERT_EQ(prepare("notes.txt", home), json((home / "notes.txt").string()).dump());
  ASSERT_EQ(app_backend().save_dialogs().size(), 1u);
  // The dialog starts in the folder the page asked for.
  EXPECT_EQ(app_backend().save_dialogs()[0].start_folder, home.string());
  ASSERT_EQ(reply("write_download_chunk",
                  {{"path", (home / "notes.txt").string()}, {"dataBase64", "aGk="}, {"append", false}}),
            "null");
  // The chunk was written to the saved path.
  EXPECT_EQ(testing::read_file(home / "notes.txt"), "hi");
  nothing_else_of_home_opens();

  // A picked-folder record from an earlier version, listing home, the root folder and ".ssh".
  const fs::path record = dir / "appdata" / "keltrove-desktop-client" / "picked-folders.json";
  testing::write_file(record, json({{"folders", {home.string(), "/", (home / ".ssh").string()}}}).dump());
  // After a restart that loads this record, the same checks must still open nothing.
  start_app(lib::default_preferences());
  nothing_else_of_home_opens();

  // Nor does a configuration of an earlier version that syncs home.
  const json configured = {{"name", "desktop-sync"}, {"local_path", home.string()}};
  testing::write_file(config_file(), json({{"roots", {configured}}}).dump());
  // A configured home root is refused by both commands, so configuration alone cannot make home
  // syncable.
  EXPECT_EQ(reply("start_sync_runtime", start_payload({{"localFolder", home.string()}})), not_home);
  EXPECT_EQ(reply("sync_now_runtime", {{"payload", {{"apiToken", "t"}}}}), not_home);
  // No runtime was run at any point in this test.
  EXPECT_TRUE(calls().empty());
}

TEST_F(StartSync, FolderAndSetupFailures) {
  testing::write_file(folder() / "a file", "x");
  // A blank folder is refused before any filesystem check.
  EXPECT_EQ(reply("start_sync_runtime", start_payload({{"localFolder", "   "}})),
            "error: Please choose a local sync folder first.");
  // An existing file is refused, not replaced.
  EXPECT_EQ(reply("start_sync_runtime", start_payload({{"localFolder", (folder() / "a file").string()}})),
            "error: The selected sync path must be a folder.");
  const std::string under_file = (folder() / "a file" / "sub").string();
  // Creating a folder below a file fails, and the reply carries that failure's text after the
  // fixed prefix.
  const std::string created = reply("start_sync_runtime", start_payload({{"localFolder", under_file}}));
  EXPECT_TRUE(created.starts_with("error: The selected local sync folder could not be created: ")) << created;
  // None of these failures reaches the runtime.
  EXPECT_TRUE(calls().empty());

  testing::EnvGuard only("CLI_STUB_ONLY", "setup");
  struct Case {
    std::string exit;
    std::string out;
    std::string err;
    std::string expected;
  };
  // A failure with no output gives the generic exit-code message. Otherwise the trimmed error
  // stream wins, and the output stream is used only when the error stream is blank. An invalid
  // byte becomes the replacement character. Exit 0 gives "true" whatever was printed.
  for (const Case& c : {
           Case{"2", "", "", "error: Sync setup failed. (exit code 2)"},
           Case{"1", "some output\n", "  the server refused the token \n", "error: the server refused the token"},
           Case{"1", "  only output \n", " \n ", "error: only output"},
           Case{"1", "", "bad \xFF byte", "error: bad \xEF\xBF\xBD byte"},
           Case{"0", "out", "err", "true"},
       }) {
    SCOPED_TRACE(c.exit + " " + c.err);
    testing::EnvGuard code("CLI_STUB_EXIT", c.exit);
    testing::EnvGuard out("CLI_STUB_STDOUT", c.out);
    testing::EnvGuard err("CLI_STUB_STDERR", c.err);
    EXPECT_EQ(reply("start_sync_runtime", start_payload()), c.expected);
  }
}

TEST_F(StartSync, AFloodingSetupGetsABoundedReplyThatKeepsItsLastWords) {
  // 50 MB on each stream, then the cause, then exit code 2: the output is
  // drained, and the reply is the last 4 KiB of the error stream.
  testing::EnvGuard only("CLI_STUB_ONLY", "setup");
  // Both streams carry 50 MB, so the setup blocks unless the client keeps draining them while it
  // waits.
  testing::EnvGuard code("CLI_STUB_EXIT", "2");
  testing::EnvGuard bytes("CLI_STUB_OUTPUT_BYTES", "50000000");
  testing::EnvGuard cause("CLI_STUB_STDERR", "\nError: the server refused the token\n");
  // The expected text is rebuilt the same way. The trailing newline is trimmed, and only the
  // reply's tail is compared, after a leading ellipsis.
  const std::string err = std::string(50000000, 'e') + "\nError: the server refused the token";
  EXPECT_EQ(reply("start_sync_runtime", start_payload()),
            "error: \u2026" + err.substr(err.size() - kSetupReplyBytes));
  // Cut on a character boundary.
  EXPECT_EQ(setup_failure_message(2, "", std::string(5000, 'x') + "\xC3\xA9" + std::string(4095, 'y')),
            "\u2026" + std::string(4095, 'y'));
}

// A failing setup and a missing runtime are both found before the old daemon is stopped, so it
// keeps running under the same pid.
TEST_F(StartSync, FailuresBeforeTheStopKeepTheOldDaemon) {
  ASSERT_EQ(reply("start_sync_runtime", start_payload()), "true");
  const auto old_pid = daemon_pid();
  ASSERT_TRUE(old_pid);
  {
    testing::EnvGuard only("CLI_STUB_ONLY", "setup");
    testing::EnvGuard code("CLI_STUB_EXIT", "1");
    EXPECT_EQ(reply("start_sync_runtime", start_payload()), "error: Sync setup failed. (exit code 1)");
  }
  {
    testing::EnvGuard missing("NODE_BINARY", (dir / "no-node").string());
    EXPECT_EQ(reply("start_sync_runtime", start_payload()),
              "error: The bundled sync runtime (" + (dir / "no-node").string() +
                  ") was not found. Reinstall Keltrove to restore it.");
  }
  EXPECT_EQ(daemon_pid(), old_pid);
  // Signal 0 only checks that the old process still exists.
  EXPECT_EQ(::kill(*old_pid, 0), 0);

  // A successful start replaces it.
  ASSERT_EQ(reply("start_sync_runtime", start_payload()), "true");
  const auto new_pid = daemon_pid();
  ASSERT_TRUE(new_pid);
  EXPECT_NE(*new_pid, *old_pid);
  // Stop clears the daemon, and a second stop with none running still replies "true".
  EXPECT_EQ(reply("stop_sync_runtime"), "true");
  EXPECT_FALSE(daemon_pid());
  EXPECT_EQ(reply("stop_sync_runtime"), "true");
}

// With no stored or legacy token, a blank payload token is refused before setup. A null payload
// token falls back to the legacy token, and once a secret is stored for the account that one wins.
TEST_F(StartSync, TokenSources) {
  // The stored secret, then the legacy secret; a missing token stops before setup.
  EXPECT_EQ(reply("start_sync_runtime", start_payload({{"apiToken", "  "}})),
            "error: An API token is required for sync.");
  EXPECT_TRUE(calls().empty());
  // The second argument gives the restarted app a legacy token, padded to show it is trimmed.
  start_app(lib::default_preferences(), " legacy-tok ");
  testing::EnvGuard only("CLI_STUB_ONLY", "setup");
  testing::EnvGuard code("CLI_STUB_EXIT", "1");
  (void)reply("start_sync_runtime", start_payload({{"apiToken", nullptr}}));
  EXPECT_EQ(calls().back()["env"]["KT_SYNC_TOKEN"], "legacy-tok");
  ASSERT_TRUE(write_sync_secret("", "acct", "stored-tok"));
  (void)reply("start_sync_runtime", start_payload({{"apiToken", nullptr}}));
  EXPECT_EQ(calls().back()["env"]["KT_SYNC_TOKEN"], "stored-tok");
}

TEST_F(StartSync, DaemonSlotLockFailure) {
  // Marks the daemon slot's lock as failed, which both start and stop report as an error.
  state().sync_daemon.mark_failed();
  EXPECT_EQ(reply("start_sync_runtime", start_payload()), "error: Sync daemon lock failed.");
  EXPECT_EQ(reply("stop_sync_runtime"), "error: Sync daemon lock failed.");
}

// Calls start_sync_daemon directly with a failed slot. The daemon is launched, cannot be stored,
// and must be killed and reaped rather than left holding the secrets.
TEST_F(StartSync, DaemonStartedWhileTheSlotIsUnusableIsNotLeftRunning) {
  // The slot's lock is lost after the stop and before the daemon is stored:
  // the new daemon holds the token and the key, so it is ended.
  state().sync_daemon.mark_failed();
  DaemonLaunch launch;
  launch.runtime = "node";
  launch.script = std::string(KT_SOURCE_DIR) + "/tests/fixtures/cli.mjs";
  launch.config = config_file();
  launch.state = state_file();
  launch.direction = "upload";
  launch.token = "tok";
  // The result carries the lock error instead of a daemon.
  auto started = start_sync_daemon(state(), app(), launch);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "Sync daemon lock failed.");
  // Killed and collected: no process names this test's configuration any more.
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string cmdline = testing::read_file(entry.path() / "cmdline");
    EXPECT_EQ(cmdline.find(config_file().string()), std::string::npos) << entry.path();
  }
}

// Lets every daemon end before it is asked whether it has ended: waits for
// its end without collecting it.
class DaemonEndsFirst {
 public:
  // The hook receives each new daemon's pid. waitid with WNOWAIT blocks until the daemon has
  // exited but leaves it uncollected, so the client's own exit check sees a finished process and
  // collects it. The loop repeats only when interrupted.
  DaemonEndsFirst() {
    set_daemon_started_hook([](pid_t pid) {
      siginfo_t info{};
      while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
      }
    });
  }
  // Clearing the hook on scope exit keeps it from affecting later daemons.
  ~DaemonEndsFirst() { set_daemon_started_hook(nullptr); }
  // Not copyable: a copy's destructor would clear the hook while the original still relies on it.
  DaemonEndsFirst(const DaemonEndsFirst&) = delete;
  DaemonEndsFirst& operator=(const DaemonEndsFirst&) = delete;
};

class SyncNow : public SyncFixture {
 protected:
  // A connection as setup leaves it, with the daemon running.
  void connect(json start_extra = json::object()) {
    // Counts calls first, so the wait demands two new records (setup and daemon) even after
    // earlier runs.
    const std::size_t before = calls().size();
    ASSERT_EQ(reply("start_sync_runtime", start_payload(start_extra)), "true");
    ASSERT_EQ(wait_calls(before + 2).size(), before + 2);
  }
  void set_poll_interval(json value) {
    auto config = json::parse(testing::read_file(config_file()));
    // Rewrites the poll interval that sync_now_runtime reads back from the configuration.
    config["sync"]["poll_interval_seconds"] = value;
    testing::write_file(config_file(), config.dump(2));
  }
};

// A manual sync adds two runs after the two of connect: a one-off sync at index 2 and a restarted
// daemon at 3.
TEST_F(SyncNow, RecordedCallsAndRestartedDaemon) {
  connect();
  // The payload has neither token nor account key, so the token must come from the secret stored
  // under "desktop-sync".
  ASSERT_TRUE(write_sync_secret("", "desktop-sync", "default-tok"));
  const auto before = daemon_pid();
  // A configured 60 seconds is below the floor, so the restarted daemon gets 300.
  set_poll_interval(60);
  ASSERT_EQ(reply("sync_now_runtime", {{"payload", {{"umkBase64", " k== "}}}}), "true");
  const auto runs = wait_calls(4);
  ASSERT_EQ(runs.size(), 4u);
  const std::string cfg = config_file().string();
  const std::string st = state_file().string();
  EXPECT_EQ(argv_of(runs[2]), (std::vector<std::string>{"sync-once", "--config", cfg, "--state", st, "--direction",
                                                         "upload", "--progress"}));
  // Without an account key the token is the one stored for "desktop-sync".
  EXPECT_EQ(runs[2]["env"],
            json({{"KT_SYNC_TOKEN", "default-tok"}, {"KT_SYNC_PROGRESS", "1"}, {"KT_SYNC_UMK_BASE64", "k=="}}));
  // The restarted daemon skips its startup sync because the one-off run has just synced.
  EXPECT_EQ(argv_of(runs[3]), (std::vector<std::string>{"daemon", "--config", cfg, "--state", st, "--direction",
                                                         "upload", "--interval", "300", "--progress",
                                                         "--skip-startup-sync"}));
  EXPECT_EQ(runs[3]["env"], runs[2]["env"]);
  // The old daemon was replaced, and a new one is running.
  EXPECT_NE(daemon_pid(), before);
  EXPECT_TRUE(daemon_pid());
  // The run's progress reaches the page.
  wait_received([](const std::vector<json>& r) {
    // Progress from the one-off run is forwarded to the page as messages of type "sync-once".
    return std::any_of(r.begin(), r.end(), [](const json& v) { return v.value("type", "") == "sync-once"; });
  });
  const auto got = received();
  EXPECT_TRUE(std::any_of(got.begin(), got.end(), [](const json& v) { return v.value("type", "") == "sync-once"; }));
}

TEST_F(SyncNow, DirectionAndIntervalSources) {
  struct Case {
    json prefs;
    json payload;
    json poll;
    std::string direction;
    std::string interval;
  };
  // Direction: a blank payload falls back to the trimmed, lowercased preference, an unknown
  // payload value such as "both" gives "upload", and "Download" is accepted. Interval: a
  // configured number is clamped to 300..86400, a string or negative value gives 1800, and an
  // interval preference beats the configuration.
  const std::vector<Case> cases = {
      {{{"sync_direction", " DOWNLOAD "}}, {{"direction", "  "}}, 60, "download", "300"},
      {{{"sync_direction", "download"}}, {{"direction", "both"}}, 3600, "upload", "3600"},
      {json::object(), json::object(), "3600", "upload", "1800"},
      {json::object(), json::object(), -60, "upload", "1800"},
      {json::object(), json::object(), 100000, "upload", "86400"},
      {{{"sync_interval_seconds", "7200"}}, {{"direction", "Download"}}, 60, "download", "7200"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefs.dump() + " " + c.payload.dump() + " " + c.poll.dump());
    start_app(prefs_with(c.prefs));
    connect();
    set_poll_interval(c.poll);
    json payload = c.payload;
    payload["apiToken"] = "t";
    // wait_calls returns every recorded call, so this is the total so far, earlier cases included.
    const std::size_t before = wait_calls(2).size();
    ASSERT_EQ(reply("sync_now_runtime", {{"payload", payload}}), "true");
    const auto runs = wait_calls(before + 2);
    ASSERT_EQ(runs.size(), before + 2);
    // The next-to-last run is the one-off sync and the last is the daemon, with the direction at 6
    // and the interval at 8.
    const auto once = argv_of(runs[runs.size() - 2]);
    const auto daemon = argv_of(runs.back());
    EXPECT_EQ(once[6], c.direction);
    EXPECT_EQ(daemon[6], c.direction);
    EXPECT_EQ(daemon[8], c.interval);
  }
}

TEST_F(SyncNow, FailuresBeforeTheRunKeepTheDaemon) {
  // Without any configuration the manual sync is refused at once.
  EXPECT_EQ(reply("sync_now_runtime", {{"payload", json::object()}}), "error: No sync connection is configured.");
  connect();
  const auto pid = daemon_pid();
  fs::remove_all(folder());
  // A vanished sync folder is reported, and the daemon started by connect is left running.
  EXPECT_EQ(reply("sync_now_runtime", {{"payload", {{"apiToken", "t"}}}}),
            "error: The configured sync folder is no longer available.");
  EXPECT_EQ(daemon_pid(), pid);
  fs::create_directories(folder());
  // An unusable account key is refused, likewise without touching the daemon.
  EXPECT_EQ(reply("sync_now_runtime", {{"payload", {{"accountKey", "!!!"}}}}),
            "error: A sync account key is required.");
  EXPECT_EQ(daemon_pid(), pid);
  // A config starting with a byte-order mark gives some error, but not the no-connection or
  // folder-gone messages that mention "configured".
  testing::write_file(config_file(), "\xEF\xBB\xBF{}");
  const std::string bom = reply("sync_now_runtime", {{"payload", json::object()}});
  EXPECT_TRUE(bom.starts_with("error: ")) << bom;
  EXPECT_EQ(bom.find("configured"), std::string::npos) << bom;
  EXPECT_EQ(daemon_pid(), pid);
}

// Four outcomes, with the run succeeding or exiting non-zero and the daemon restart succeeding or
// failing. The two failure texts are combined when both happen.
TEST_F(SyncNow, FourOutcomes) {
  // The run's runtime is a link to node that the run itself can delete, so
  // the restart after it fails to start.
  const fs::path bin = dir / "bin";
  fs::create_directories(bin);
  // Finds node on the PATH. The output is trimmed before linking because it ends with a newline.
  const std::string node = platform::ChildProcess::run_and_capture({"sh", {"-c", "command -v node"}})->out;
  struct Case {
    std::optional<std::string> exit;
    bool restart_fails;
    std::string expected;
  };
  const std::string missing =
      "The bundled sync runtime (" + (bin / "node").string() + ") was not found. Reinstall Keltrove to restore it.";
  for (const Case& c : {Case{std::nullopt, false, "true"}, Case{"3", false, "error: Manual sync failed. (exit code 3)"},
                        Case{std::nullopt, true, "error: " + missing},
                        Case{"4", true, "error: Manual sync failed (exit code 4); daemon restart failed: " + missing}}) {
    SCOPED_TRACE(c.expected);
    // The link is made again on each case, because a failing restart case deletes it.
    fs::remove(bin / "node");
    fs::create_symlink(base::trim(node), bin / "node");
    testing::EnvGuard runtime("NODE_BINARY", (bin / "node").string());
    start_app(lib::default_preferences());
    connect();
    testing::EnvGuard only("CLI_STUB_ONLY", "sync-once");
    std::optional<testing::EnvGuard> code;
    if (c.exit) code.emplace("CLI_STUB_EXIT", *c.exit);
    std::optional<testing::EnvGuard> remove;
    // Makes the one-off run delete the runtime link, so only the following daemon restart finds it
    // missing.
    if (c.restart_fails) remove.emplace("CLI_STUB_REMOVE", (bin / "node").string());
    const std::size_t before = calls().size();
    EXPECT_EQ(reply("sync_now_runtime", {{"payload", {{"apiToken", "t"}}}}), c.expected);
    if (c.restart_fails) {
      EXPECT_FALSE(daemon_pid());
    } else {
      ASSERT_TRUE(daemon_pid());
      // Whenever the restart works, the last recorded call is the daemon, and it ends with
      // "--skip-startup-sync".
      EXPECT_EQ(argv_of(wait_calls(before + 2).back()).back(), "--skip-startup-sync");
    }
  }
}

TEST_F(SyncNow, DaemonThatEndsAtOnceIsReported) {
  connect();
  // Both commands that start a daemon; the manual run itself succeeds.
  for (const char* command : {"start_sync_runtime", "sync_now_runtime"}) {
    SCOPED_TRACE(command);
    // Ensures the daemon has already exited when the client checks it, so the immediate-exit path
    // is taken every time.
    DaemonEndsFirst ends_first;
    testing::EnvGuard only("CLI_STUB_ONLY", "daemon");
    testing::EnvGuard code("CLI_STUB_EXIT", "7");
    // Each command gets its own argument shape, and sync_now_runtime needs only a token.
    const json args = std::string(command) == "start_sync_runtime" ? start_payload()
                                                                   : json{{"payload", {{"apiToken", "t"}}}};
    EXPECT_EQ(reply(command, args), "error: Sync daemon exited immediately. (exit code 7)");
    EXPECT_FALSE(daemon_pid());
    // After such a failure the connection reports no running daemon.
    EXPECT_NE(reply("get_sync_connection").find("\"running\":false"), std::string::npos);
  }
}

TEST_F(SyncNow, RuntimeThatCannotStartLeavesNoDaemon) {
  connect();
  testing::EnvGuard runtime("NODE_BINARY", (dir / "gone-node").string());
  // Unlike start_sync_runtime with a missing runtime, a manual sync ends with no daemon at all.
  EXPECT_EQ(reply("sync_now_runtime", {{"payload", {{"apiToken", "t"}}}}),
            "error: The bundled sync runtime (" + (dir / "gone-node").string() +
                ") was not found. Reinstall Keltrove to restore it.");
  EXPECT_FALSE(daemon_pid());
}

}  // namespace
}  // namespace keltrove::sync_runtime::test
