// The sync data files and the connection commands.
#include <signal.h>
#include <sys/stat.h>

#include "sync_fixture.hpp"

namespace keltrove::sync_runtime::test {
namespace {

// Fixture for the connection commands. It writes a raw configuration document and fetches the
// status as parsed JSON.
class Connection : public SyncFixture {
 protected:
  void write_config(const json& config) {
    // A fresh profile has no sync folder yet, so the parent is made before the write.
    fs::create_directories(config_file().parent_path());
    testing::write_file(config_file(), config.dump());
  }
  json status() {
    // EXPECT rather than ASSERT lets a failed status call be reported while the test still
    // compares the returned value.
    auto answer = call("get_sync_connection");
    EXPECT_TRUE(answer.ok) << answer.value.dump();
    return answer.value;
  }
};

TEST_F(Connection, DefaultsWithoutAnyFiles) {
  // With neither file present, the defaults apply: an interval of 1800 s, upload concurrency 4,
  // download concurrency 1, direction upload and not configured.
  EXPECT_EQ(reply("get_sync_connection"),
            R"({"cloudFolderId":"","configured":false,"direction":"upload","downloadConcurrency":1,)"
            R"("intervalSeconds":1800,"localPath":"","remoteFolderId":"","rootId":"","running":false,)"
            R"("runtimeCloudFolderId":"","uploadConcurrency":4})");
  EXPECT_EQ(reply("remove_sync_connection"), "true");
  // Removing a connection that never existed succeeds without creating the sync folder.
  EXPECT_FALSE(fs::exists(profile() / ".keltrove-sync"));
}

TEST_F(Connection, StatusMembers) {
  struct Case {
    std::string name;
    json prefs;
    json config;
    json expected;  // the members checked
  };
  // The spaces around local_path are kept in localPath, as the first case shows; only the path's
  // blankness is judged trimmed.
  const json root = {{"id", "r1"}, {"local_path", " /data/x "}, {"remote_folder_id", "rf"}};
  // Worked cases: " 45 " parses to 45 and is raised to the 300 s floor; 100000 is cut to 86400;
  // "abc" falls back to the configuration's 7200; -5 falls back to 10, which is raised to 300. A
  // textual configuration interval leaves the default 1800. Non-integer concurrencies leave the
  // defaults 4 and 1. Direction is trimmed and matched without case, and any other word gives
  // upload. Without preferences, runtimeCloudFolderId repeats remoteFolderId.
  const std::vector<Case> cases = {
      {"first root with a blank path is skipped",
       json::object(),
       {{"roots", {{{"id", "blank"}, {"local_path", "  "}}, 7, root}}},
       {{"configured", true}, {"rootId", "r1"}, {"localPath", " /data/x "}, {"remoteFolderId", "rf"},
        {"runtimeCloudFolderId", "rf"}}},
      {"roots not an array", json::object(), {{"roots", {{"a", root}}}}, {{"configured", false}, {"rootId", ""}}},
      {"document not an object", json::object(), json::array({root}), {{"configured", false}}},
      {"root members of other kinds", json::object(),
       {{"roots", {{{"id", 5}, {"local_path", "/p"}, {"remote_folder_id", nullptr}}}}},
       {{"configured", true}, {"rootId", ""}, {"remoteFolderId", ""}}},
      {"interval preference text clamps up", {{"sync_interval_seconds", " 45 "}},
       {{"sync", {{"poll_interval_seconds", 7200}}}}, {{"intervalSeconds", 300}}},
      {"interval preference number clamps down", {{"sync_interval_seconds", 100000}}, json::object(),
       {{"intervalSeconds", 86400}}},
      {"letters fall back to the configuration", {{"sync_interval_seconds", "abc"}},
       {{"sync", {{"poll_interval_seconds", 7200}}}}, {{"intervalSeconds", 7200}}},
      {"negative falls back, clamped", {{"sync_interval_seconds", -5}}, {{"sync", {{"poll_interval_seconds", 10}}}},
       {{"intervalSeconds", 300}}},
      {"configuration interval as text is ignored", json::object(), {{"sync", {{"poll_interval_seconds", "60"}}}},
       {{"intervalSeconds", 1800}}},
      {"concurrencies unclamped", json::object(),
       {{"sync", {{"upload_concurrency", 0}, {"download_concurrency", 20}}}},
       {{"uploadConcurrency", 0}, {"downloadConcurrency", 20}}},
      {"concurrency as text is ignored", json::object(),
       {{"sync", {{"upload_concurrency", "3"}, {"download_concurrency", 1.5}}}},
       {{"uploadConcurrency", 4}, {"downloadConcurrency", 1}}},
      {"direction in any case", {{"sync_direction", "  DownLoad "}}, json::object(), {{"direction", "download"}}},
      {"other direction words", {{"sync_direction", "both"}}, json::object(), {{"direction", "upload"}}},
      {"folder ids from the preferences",
       {{"sync_cloud_folder_id", " cf "}, {"sync_runtime_cloud_folder_id", " rcf "}},
       {{"roots", {root}}},
       {{"cloudFolderId", "cf"}, {"runtimeCloudFolderId", "rcf"}, {"remoteFolderId", "rf"}}},
  };
  // Each case restarts the app with its own preferences and overwrites the configuration, so
  // nothing carries over from the case before.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_app(prefs_with(c.prefs));
    write_config(c.config);
    const json got = status();
    // Only the members named in expected are compared; the rest of the status is not checked here.
    for (auto& [key, value] : c.expected.items()) EXPECT_EQ(got[key], value) << key;
  }
}

TEST_F(Connection, ReadErrors) {
  fs::create_directories(config_file().parent_path());
  // A UTF-8 byte-order mark before the JSON is rejected rather than skipped.
  testing::write_file(config_file(), "\xEF\xBB\xBF{\"roots\":[]}");
  const std::string bom = reply("get_sync_connection");
  EXPECT_TRUE(bom.starts_with("error: ")) << bom;
  // Remove reads the configuration first and returns the same error, so an unreadable document is
  // never reset.
  EXPECT_EQ(reply("remove_sync_connection"), bom);
  testing::write_file(config_file(), "{\"roots\": [");
  EXPECT_TRUE(reply("get_sync_connection").starts_with("error: "));
  // The document here is well-formed JSON except for an invalid UTF-8 byte inside a string.
  testing::write_file(config_file(), "{\"a\":\"\xFF\"}");
  EXPECT_TRUE(reply("get_sync_connection").starts_with("error: "));
  // The preferences lock is only needed by the status.
  state().stored_preferences.mark_failed();
  // The configuration is still unreadable at this point, yet the lock error is the one reported,
  // so the preferences lock is checked before the file is read.
  EXPECT_EQ(reply("get_sync_connection"), "error: Preferences lock failed.");
}

TEST_F(Connection, RunningTurnsFalseWhenTheDaemonDiesOnItsOwn) {
  ASSERT_EQ(reply("start_sync_runtime", start_payload()), "true");
  EXPECT_EQ(status()["running"], true);
  auto pid = daemon_pid();
  ASSERT_TRUE(pid);
  ASSERT_EQ(::kill(*pid, SIGKILL), 0);
  bool running = true;
  // Polls up to 3000 times at 10 ms, about 30 s, for the status to notice the exit. Each status
  // call checks the daemon again.
  for (int i = 0; i < 3000 && running; ++i) {
    running = status()["running"].get<bool>();
    if (running) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(running);
  // The status call itself clears the ended daemon from its slot; no stop command is sent.
  EXPECT_FALSE(daemon_pid()) << "the ended daemon is dropped from the slot";

  state().sync_daemon.mark_failed();
  // A failed daemon lock reads as not running rather than as an error.
  EXPECT_EQ(status()["running"], false);
}

TEST_F(Connection, RemoveResetsBothFiles) {
  ASSERT_EQ(reply("start_sync_runtime", start_payload({{"cloudFolderId", "cf"}})), "true");
  ASSERT_TRUE(write_sync_secret("", "acct", "kept"));
  const auto prefs_before = lib::current_preferences(state());
  auto config = json::parse(testing::read_file(config_file()));
  // Unknown members are added at both levels so the expected text shows they survive the reset,
  // with keys sorted at every depth.
  config["zeta"] = {{"b", 1}, {"a", json::array()}};
  config["alpha"] = json::object();
  testing::write_file(config_file(), config.dump());

  EXPECT_EQ(reply("remove_sync_connection"), "true");
  EXPECT_FALSE(daemon_pid());
  const std::string config_text = testing::read_file(config_file());
  // Roots and token are emptied while server, sync and the unknown members stay. The output is
  // indented by two spaces with no final newline.
  EXPECT_EQ(config_text,
            "{\n"
            "  \"alpha\": {},\n"
            "  \"roots\": [],\n"
            "  \"server\": \"https://app.keltrove.example\",\n"
            "  \"sync\": {\n"
            "    \"poll_interval_seconds\": 1800\n"
            "  },\n"
            "  \"token\": \"\",\n"
            "  \"zeta\": {\n"
            "    \"a\": [],\n"
            "    \"b\": 1\n"
            "  }\n"
            "}");
  // The state file is reset to an empty roots object.
  EXPECT_EQ(testing::read_file(state_file()), "{\n  \"roots\": {}\n}");
  EXPECT_EQ(status()["configured"], false);
  // Neither the preferences nor the stored secret are touched.
  EXPECT_EQ(lib::current_preferences(state()), prefs_before);
  // The secret stored under account "acct" is still readable after the reset.
  EXPECT_EQ(read_sync_secret("", "acct").value(), "kept");

  // Nothing left to change: the bytes stay as they are, and the status
  // command never writes.
  EXPECT_EQ(reply("remove_sync_connection"), "true");
  // A second reset finds nothing to change and leaves the file byte for byte.
  EXPECT_EQ(testing::read_file(config_file()), config_text);
  (void)status();
  EXPECT_EQ(testing::read_file(config_file()), config_text);
  // No temporary file is left beside them.
  std::size_t entries = 0;
  // The folder holds exactly the configuration and the state file, so no temporary file is left
  // from a rewrite.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(config_file().parent_path())) ++entries;
  EXPECT_EQ(entries, 2u);
}

TEST_F(Connection, RemoveWithOddDocuments) {
  struct Case {
    std::string config;
    std::string expected;
  };
  // A non-object document is rewritten indented but otherwise unchanged. An object gets roots []
  // and token "", whatever kind roots was before.
  for (const Case& c : {Case{"[1,2]", "[\n  1,\n  2\n]"}, Case{"{\"roots\":5}", "{\n  \"roots\": [],\n  \"token\": \"\"\n}"},
                        Case{"{\"roots\":[\"x\",{\"local_path\":\"/a\"}],\"token\":\"secret\"}",
                             "{\n  \"roots\": [],\n  \"token\": \"\"\n}"}}) {
    fs::create_directories(config_file().parent_path());
    testing::write_file(config_file(), c.config);
    // With the state file removed first, a reset must not create it.
    fs::remove(state_file());
    EXPECT_EQ(reply("remove_sync_connection"), "true");
    EXPECT_EQ(testing::read_file(config_file()), c.expected);
    EXPECT_FALSE(fs::exists(state_file()));
  }
  // A damaged state file is reported after the configuration was reset.
  testing::write_file(state_file(), "nope");
  // A state file that is not JSON makes the reset fail.
  EXPECT_TRUE(reply("remove_sync_connection").starts_with("error: "));
  state().sync_daemon.mark_failed();
  testing::write_file(config_file(), "{\"token\":\"t\"}");
  // With the daemon lock failed, the reset returns the lock error and the configuration keeps its
  // bytes, so the lock is taken before any write.
  EXPECT_EQ(reply("remove_sync_connection"), "error: Sync daemon lock failed.");
  EXPECT_EQ(testing::read_file(config_file()), "{\"token\":\"t\"}");
}

TEST_F(Connection, PatchSyncConfigRoot) {
  // Without a configuration file the patch succeeds and creates nothing.
  EXPECT_TRUE(patch_sync_config_root("x"));  // no file: nothing to do
  EXPECT_FALSE(fs::exists(config_file()));
  fs::create_directories(config_file().parent_path());

  // Empty roots give no entry to patch, so even this unusual spacing is kept as written.
  const std::string empty_roots = "{ \"roots\" : [ ], \"b\":1 }";
  testing::write_file(config_file(), empty_roots);
  EXPECT_TRUE(patch_sync_config_root("x"));
  EXPECT_EQ(testing::read_file(config_file()), empty_roots);

  struct Case {
    std::string config;
    std::optional<std::string> id;
    std::string expected;  // the file after, or "error: ..."
  };
  for (const Case& c : {
           // The id is trimmed and written into the first root's remote_folder_id; the other
           // members stay and come out sorted. A blank or absent id removes the member, leaving
           // {}. Roots that are not an array, or a document that is not an object, give "roots are
           // missing". A first entry that is not an object gives "entry is invalid". On any error
           // the file keeps its bytes.
           Case{R"({"roots":[{"local_path":"","remote_folder_id":"old","b":2}],"a":1})", "  new  ",
                "{\n  \"a\": 1,\n  \"roots\": [\n    {\n      \"b\": 2,\n      \"local_path\": \"\",\n"
                "      \"remote_folder_id\": \"new\"\n    }\n  ]\n}"},
           Case{R"({"roots":[{"remote_folder_id":"old"}]})", "   ", "{\n  \"roots\": [\n    {}\n  ]\n}"},
           Case{R"({"roots":[{"remote_folder_id":"old"}]})", std::nullopt, "{\n  \"roots\": [\n    {}\n  ]\n}"},
           Case{R"({"roots":{}})", "x", "error: Sync config roots are missing."},
           Case{R"({"other":[]})", "x", "error: Sync config roots are missing."},
           Case{R"([])", "x", "error: Sync config roots are missing."},
           Case{R"({"roots":["first",{}]})", "x", "error: Sync config root entry is invalid."},
       }) {
    SCOPED_TRACE(c.config);
    testing::write_file(config_file(), c.config);
    auto patched = patch_sync_config_root(c.id);
    if (c.expected.starts_with("error: ")) {
      ASSERT_FALSE(patched);
      // error() carries the message without the "error: " prefix, so the test adds it before
      // comparing.
      EXPECT_EQ("error: " + patched.error(), c.expected);
      EXPECT_EQ(testing::read_file(config_file()), c.config);
    } else {
      ASSERT_TRUE(patched) << patched.error();
      EXPECT_EQ(testing::read_file(config_file()), c.expected);
    }
  }
}

TEST(SyncDataFiles, PrefIntervalAndReading) {
  struct Case {
    json value;
    std::optional<std::uint64_t> expected;
  };
  // Text is trimmed and may carry one leading +. Values up to UINT64_MAX parse; one more overflows
  // and is refused. A minus sign, fractions, booleans, a bare + or empty text, and inner spaces
  // all give no value.
  for (const Case& c : {Case{" 45 ", 45}, Case{100000, 100000}, Case{"+7", 7}, Case{"abc", std::nullopt},
                        Case{"-5", std::nullopt}, Case{-5, std::nullopt}, Case{1.5, std::nullopt},
                        Case{"+", std::nullopt}, Case{"", std::nullopt}, Case{"18446744073709551615", UINT64_MAX},
                        Case{"18446744073709551616", std::nullopt}, Case{true, std::nullopt},
                        Case{"4 5", std::nullopt}}) {
    std::map<std::string, base::Json> extra{{"sync_interval_seconds", c.value}};
    EXPECT_EQ(pref_sync_interval(extra), c.expected) << c.value.dump();
  }
  EXPECT_EQ(pref_sync_interval({}), std::nullopt);

  testing::TempDir dir;
  testing::EnvGuard profile("USERPROFILE", dir.path().string());
  // The path follows USERPROFILE, which the guard points at the temporary folder.
  EXPECT_EQ(sync_config_path(), dir.path() / ".keltrove-sync" / "config.json");
  // A missing file reads as an empty object.
  EXPECT_EQ(read_sync_config().value(), json::object());
  fs::create_directories(dir / ".keltrove-sync");
  testing::write_file(sync_config_path(), " [1] ");
  // Whitespace around the document is accepted, but a byte-order mark or trailing text after the
  // value makes the read fail.
  EXPECT_EQ(read_sync_config().value(), json::array({1}));
  testing::write_file(sync_config_path(), "\xEF\xBB\xBF[1]");
  EXPECT_FALSE(read_sync_config());
  testing::write_file(sync_config_path(), "[1] x");
  EXPECT_FALSE(read_sync_config());
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  // lstat gives the mode of a link itself, not its target. The mask keeps the permission and
  // special bits.
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The sync folder holds the API token: it is made the user's alone, and a
// folder and files an earlier run left open to others are closed, as
// another user (nobody) trying to read them finds. A link in the folder is
// not followed to a file elsewhere.
TEST(SyncDataFiles, TheFolderAndItsFilesAreTheUsersAlone) {
  testing::TempDir dir;
  // The temporary folder is opened to others so that nobody can reach the files below it during
  // the check.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  testing::EnvGuard profile("USERPROFILE", dir.path().string());
  const fs::path folder = sync_data_dir();

  // With false, a missing folder is left missing; with true, it is created with mode 0700.
  ASSERT_TRUE(make_sync_data_dir_private(false));
  EXPECT_FALSE(fs::exists(folder)) << "only a start of the runtime makes the folder";
  ASSERT_TRUE(make_sync_data_dir_private(true));
  EXPECT_EQ(mode_of(folder), 0700u);
  fs::remove(folder);

  fs::create_directories(folder);
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  const fs::path outside = dir / "elsewhere.json";
  struct File {
    fs::path path;
    mode_t before;
    mode_t after;
  };
  // Group and other bits are removed while the owner's bits stay, so 0664 becomes 0600 and 0755
  // becomes 0700. The file outside keeps 0644 because only a link in the folder points to it.
  const File files[] = {
      {sync_config_path(), 0644, 0600},
      {sync_state_path(), 0664, 0600},
      {folder / "desktop-daemon.json", 0600, 0600},
      {folder / "runtime.log", 0755, 0700},
      {outside, 0644, 0644},
  };
  for (const File& f : files) {
    testing::write_file(f.path, R"({"token": "secret-7f3a"})");
    ASSERT_EQ(::chmod(f.path.c_str(), f.before), 0);
  }
  fs::create_symlink(outside, folder / "linked.json");
  // An empty result means the check cannot run here, and every check as nobody below is skipped.
  const auto readable_before = testing::nobody_can_read(sync_config_path());
  if (readable_before) {
    EXPECT_TRUE(*readable_before) << "the check can read what is open to others";
  }

  ASSERT_TRUE(make_sync_data_dir_private(false));
  EXPECT_EQ(mode_of(folder), 0700u);
  for (const File& f : files) EXPECT_EQ(mode_of(f.path), f.after) << f.path;
  EXPECT_TRUE(fs::is_symlink(folder / "linked.json"));
  if (readable_before) {
    EXPECT_EQ(testing::nobody_can_read(sync_config_path()), false);
    EXPECT_EQ(testing::nobody_can_read(folder), false);
    // The target outside stays readable, so closing the folder did not follow the link.
    EXPECT_EQ(testing::nobody_can_read(outside), true);
  }

  // A rewrite by the client leaves a file that was open to others 0600.
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  testing::write_file(sync_config_path(), R"({"roots": [{"local_path": "/x"}], "token": "secret-7f3a"})");
  ASSERT_EQ(::chmod(sync_config_path().c_str(), 0644), 0);
  // The patch rewrites the file, and the rewrite comes out as 0600 even though the file was 0644
  // before.
  ASSERT_TRUE(patch_sync_config_root("cloud-1"));
  EXPECT_EQ(mode_of(sync_config_path()), 0600u);
  if (readable_before) {
    EXPECT_EQ(testing::nobody_can_read(sync_config_path()), false);
  }
}

}  // namespace
}  // namespace keltrove::sync_runtime::test
