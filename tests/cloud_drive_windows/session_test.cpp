// The cloud-drive session through the page commands, on top of the drive
// server that start_webdav_drive runs: starting it once, a connect that
// fails, removing it with and without a session, and a stop and a new start
// that find the same folder through its registration.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "cloud_drive_windows/session.hpp"
#include "cloud_drive_windows/session_slots.hpp"
#include "cloud_drive_windows/sync_root.hpp"
#include "drive/drive.hpp"
#include "platform/cloud_files/cloud_files.hpp"
#include "platform/cloud_files/driver.hpp"
#include "platform/credentials.hpp"
#include "platform/file_manager.hpp"
#include "shell/tray.hpp"
#include "support/app_fixture.hpp"
#include "support/test_support.hpp"

namespace keltrove::cloud_drive {
namespace {

namespace fs = std::filesystem;
namespace cf = platform::cloud_files;
namespace driver = platform::cloud_files::driver;
using nlohmann::json;
using testing::EnvGuard;

// Builds the argument every test passes to start_webdav_drive: the account key, token and key
// fields sit inside a "payload" object, and each call returns the same values.
base::OrderedJson start_payload() {
  return base::OrderedJson{{"payload", base::OrderedJson{{"accountKey", "acct-1"},
                                                         {"apiToken", "tok-5e6f7a8b"},
                                                         {"umkBase64", "dW1rLWtleQ=="}}}};
}

// Reads a log written as one JSON object per line, as the fake server and the file-manager log
// are. A missing file gives an empty vector, so "nothing was opened" can be checked before
// anything is written. Blank lines are skipped, and a malformed line throws from json::parse,
// which fails the test.
std::vector<json> json_lines(const fs::path& file) {
  std::vector<json> out;
  if (!fs::exists(file)) return out;
  std::istringstream in(testing::read_file(file));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(json::parse(line));
  }
  return out;
}

class SessionTest : public ::testing::Test {
 protected:
  // Creates the profile and remote folders before the app runs, and swaps in an in-memory
  // credential store so the start command's credentials stay inside this process.
  SessionTest() {
    fs::create_directories(dir / "profile");
    fs::create_directories(dir / "remote");
    platform::set_credential_store(std::make_shared<platform::MemoryCredentialStore>());
    (void)shell::create_main_tray(app.app());
  }
  // Cleanup runs in three steps. It stops the drive through the command, then SIGKILLs every pid
  // the fake server logged with a "start" event in case one outlived the stop. Last, it waits for
  // the server readers to drain. Members are destroyed after this body in reverse order: app
  // first, then the environment guards, then dir. The variables therefore stay set while the app
  // winds down.
  ~SessionTest() override {
    (void)app.call("stop_webdav_drive");
    for (auto& line : json_lines(dir / "dav.log")) {
      if (line.value("event", "") == "start") ::kill(line["pid"].get<int>(), SIGKILL);
    }
    // At most 1200 polls of 25 ms each, so the wait ends after about 30 s even if a reader never
    // finishes.
    for (int i = 0; i < 1200 && drive::live_server_readers() > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }

  // An ASSERT inside a helper returns only from the helper, so the calling test keeps running
  // after a failed start and fails on its next check.
  void start_server() {
    const auto started = app.call("start_webdav_drive", start_payload());
    ASSERT_TRUE(started.ok) << started.value;
  }
  // If current_sync_roots yields no value, the result is empty, which reads the same as "nothing
  // registered".
  std::vector<std::string> registered_ids() {
    std::vector<std::string> out;
    if (auto roots = cf::current_sync_roots()) {
      for (auto& root : *roots) out.push_back(root.id);
    }
    return out;
  }
  // Each logged driver call adds 1 if its kind is "CONNECT" and 0 otherwise. The count is
  // meaningful only after driver::clear_call_log().
  std::size_t connects() {
    std::size_t n = 0;
    for (auto& call : driver::call_log()) n += call.kind == "CONNECT";
    return n;
  }
  // The first candidate the folder chooser returns for an empty profile, which is the folder the
  // first mount in each test gets.
  fs::path folder() const { return dir / "profile" / "Keltrove"; }

  // Declared first, so its path exists before any guard uses it, and removed last.
  testing::TempDir dir;
  EnvGuard script{drive::kDriveScriptVariable, (fs::path(KT_SOURCE_DIR) / "tests/fixtures/webdav-server.mjs").string()};
  EnvGuard profile{"USERPROFILE", (dir / "profile").string()};
  // The drive server's record is kept here: tests that run at once must not
  // read or end each other's server.
  EnvGuard appdata{"APPDATA", (dir / "appdata").string()};
  // The cloud-files layer keeps its registrations in this file, so each test starts with none.
  EnvGuard registry{"KELTROVE_CLOUD_FILES_REGISTRY", (dir / "registry.json").string()};
  // The fake server appends one JSON line per event here. The destructor reads the pids from it,
  // and the removal test reads the localRoot.
  EnvGuard dav_log{"KT_FAKE_DAV_LOG", (dir / "dav.log").string()};
  EnvGuard dav_remote{"KT_FAKE_DAV_REMOTE_ROOT", (dir / "remote").string()};
  // Each folder the app asks the file manager to show is logged here as one JSON line.
  EnvGuard fm_log{platform::kFileManagerLogVariable, (dir / "fm.log").string()};
  // Declared last, so the app is built after every variable above is set and destroyed before any
  // of them is restored.
  testing::AppFixture app;
};

// Mounting before start_webdav_drive fails with the exact message, and it leaves no registration
// and no active session.
TEST_F(SessionTest, MountNeedsTheDriveServer) {
  const auto mounted = app.call("mount_webdav_drive");
  ASSERT_FALSE(mounted.ok);
  EXPECT_EQ(mounted.value, "The network drive is not running.");
  EXPECT_TRUE(registered_ids().empty());
  EXPECT_FALSE(cloud_drive_active());
}

// The driver log is cleared after the start, so connects() counts only the mounts.
TEST_F(SessionTest, MountingTwiceStartsOnceAndOpensTheFolderEachTime) {
  start_server();
  driver::clear_call_log();
  const auto first = app.call("mount_webdav_drive");
  ASSERT_TRUE(first.ok) << first.value;
  const json cloud = first.value["cloudDrive"];
  EXPECT_EQ(cloud["connected"], true);
  EXPECT_EQ(cloud["path"], fs::canonical(folder()).string());
  EXPECT_EQ(cloud["lastError"], "");
  EXPECT_EQ(first.value["running"], true);
  const auto ids = registered_ids();
  ASSERT_EQ(ids.size(), 1u);
  // The id is the one sync_root_id gives for "default", not one built from the payload's
  // accountKey.
  EXPECT_EQ(ids[0], *sync_root_id("default"));
  auto info = cf::sync_root_info_for_id(ids[0]);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->display_name, "Keltrove");
  EXPECT_EQ(info->version, "1.1.3");
  EXPECT_TRUE(info->icon_resource.ends_with(",0"));

  // The second mount makes no new connection: connects() stays at 1 and there is still one
  // registration. It still opens the folder, so fm.log ends with two identical ShowFolders lines.
  const auto second = app.call("mount_webdav_drive");
  ASSERT_TRUE(second.ok) << second.value;
  EXPECT_EQ(second.value["cloudDrive"]["path"], cloud["path"]);
  EXPECT_EQ(connects(), 1u);
  EXPECT_EQ(registered_ids().size(), 1u);
  const auto opened = json_lines(dir / "fm.log");
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[0], (json{{"method", "ShowFolders"}, {"uris", {platform::file_uri(cloud["path"].get<std::string>())}}}));
  EXPECT_EQ(opened[1], opened[0]);
}

// The folder is registered and connected here first, so the app's own connect is refused while
// this connection holds it.
TEST_F(SessionTest, AFailedConnectLeavesNoDriveAndKeepsTheRegistration) {
  start_server();
  // Another connection holds the folder already.
  fs::create_directories(folder());
  cf::SyncRootInfo root;
  root.id = *sync_root_id("default");
  root.path = fs::canonical(folder());
  ASSERT_TRUE(cf::register_sync_root(root).has_value());
  // A table holding only a None entry with count 0, so this connection answers no callbacks; it
  // exists only to occupy the folder.
  const cf::CallbackRegistration none[] = {{cf::CallbackType::None, nullptr}};
  auto other = cf::connect_sync_root(root.path, none, 0);
  ASSERT_TRUE(other.has_value());

  const auto failed = app.call("mount_webdav_drive");
  ASSERT_FALSE(failed.ok);
  EXPECT_TRUE(failed.value.get<std::string>().starts_with("The Keltrove folder could not be connected: "))
      << failed.value;
  // After the refused connect, no drive object is kept and nothing is opened, but the registration
  // made above stays.
  EXPECT_EQ(current_drive(), nullptr);
  EXPECT_FALSE(cloud_drive_active());
  EXPECT_EQ(registered_ids().size(), 1u);
  EXPECT_TRUE(json_lines(dir / "fm.log").empty());

  // Once the folder is free, the next mount connects.
  ASSERT_TRUE(cf::disconnect_sync_root(*other).has_value());
  // A successful mount once the folder is free shows that the failed attempt left nothing behind
  // that blocks a retry.
  const auto mounted = app.call("mount_webdav_drive");
  ASSERT_TRUE(mounted.ok) << mounted.value;
  EXPECT_EQ(mounted.value["cloudDrive"]["connected"], true);
}

TEST_F(SessionTest, RemovingTurnsPlaceholdersBackIntoPlainFilesAndUnregisters) {
  start_server();
  // The file sizes below match these texts. "kept on disk" is 12 bytes and "only on the server" is
  // 18 bytes, so each placeholder's size agrees with its server file.
  fs::create_directories(dir / "remote" / "sub");
  testing::write_file(dir / "remote" / "sub" / "kept.txt", "kept on disk");
  testing::write_file(dir / "remote" / "sub" / "cloud.txt", "only on the server");
  const auto mounted = app.call("mount_webdav_drive");
  ASSERT_TRUE(mounted.ok) << mounted.value;
  const fs::path root = mounted.value["cloudDrive"]["path"].get<std::string>();

  // A folder placeholder holding one file whose data is here and one whose data is not.
  cf::PlaceholderCreateInfo sub;
  sub.relative_file_name = "sub";
  sub.fs_metadata.file_attributes = cf::kFileAttributeDirectory;
  sub.file_identity = "d\x1Fid-sub";
  // The folder is marked in sync with on-demand population off, so listing it does not fetch
  // anything; only the two files created below are in it.
  sub.flags = cf::kPlaceholderCreateFlagMarkInSync | cf::kPlaceholderCreateFlagDisableOnDemandPopulation;
  ASSERT_TRUE(cf::create_placeholders(root, std::span(&sub, 1), cf::kCreateFlagNone).has_value());
  std::vector<cf::PlaceholderCreateInfo> files(2);
  files[0].relative_file_name = "kept.txt";
  files[1].relative_file_name = "cloud.txt";
  for (auto& f : files) {
    f.fs_metadata.file_attributes = cf::kFileAttributeNormal;
    f.fs_metadata.file_size = 12;
    f.file_identity = "f\x1Fid\x1F";
    f.flags = cf::kPlaceholderCreateFlagMarkInSync;
  }
  files[1].fs_metadata.file_size = 18;
  ASSERT_TRUE(cf::create_placeholders(root / "sub", files, cf::kCreateFlagNone).has_value());
  // Bring one file onto disk the way a program's read would.
  auto read = driver::read_file(root / "sub" / "kept.txt", 0, 12);
  ASSERT_TRUE(read.has_value()) << read.error().text();

  const auto removed = app.call("remove_cloud_drive");
  ASSERT_TRUE(removed.ok) << removed.value;
  // With no session left, cloudDrive shrinks to {"connected": false} with no path, while the
  // server keeps running.
  EXPECT_EQ(removed.value["cloudDrive"], (json{{"connected", false}}));
  EXPECT_EQ(removed.value["running"], true);
  EXPECT_TRUE(registered_ids().empty());
  EXPECT_FALSE(cloud_drive_active());
  // Plain items now, the data that was here kept, the rest gone locally only.
  EXPECT_EQ(testing::read_file(root / "sub" / "kept.txt"), "kept on disk");
  EXPECT_FALSE(fs::exists(root / "sub" / "cloud.txt"));
  EXPECT_FALSE(cf::get_placeholder_info(root / "sub" / "kept.txt").has_value());
  EXPECT_FALSE(cf::get_placeholder_info(root / "sub").has_value());
  EXPECT_TRUE(fs::exists(dir / "remote" / "sub" / "cloud.txt"));
  EXPECT_TRUE(fs::exists(dir / "remote" / "sub" / "kept.txt"));
}

// With no session and no server, removal still succeeds, and the reply reports the platform and
// running false.
TEST_F(SessionTest, RemovingWithoutASessionOnlyTriesTheUnregistration) {
  const auto removed = app.call("remove_cloud_drive");
  ASSERT_TRUE(removed.ok) << removed.value;
  EXPECT_EQ(removed.value, (json{{"cloudDrive", {{"connected", false}}}, {"platform", "windows"}, {"running", false}}));

  // A registration left by an earlier run goes too; the folder stays.
  start_server();
  ASSERT_TRUE(app.call("mount_webdav_drive").ok);
  // Ends the session without unregistering, which is how a registration from an earlier run is
  // left behind; registered_ids() still shows one.
  stop_cloud_drive();
  testing::write_file(folder() / "note.txt", "mine");
  ASSERT_EQ(registered_ids().size(), 1u);
  // Removal drops that leftover registration but keeps the user's file in the folder.
  ASSERT_TRUE(app.call("remove_cloud_drive").ok);
  EXPECT_TRUE(registered_ids().empty());
  EXPECT_EQ(testing::read_file(folder() / "note.txt"), "mine");
}

// Stopped first, then removed: no session answers for the placeholders, yet
// what is left in the folder is plain files that hold their real bytes.
TEST_F(SessionTest, RemovingAStoppedDriveLeavesOnlyFilesThatHoldTheirBytes) {
  // Both texts are 20 bytes: "twenty bytes of text" and "only on the server..", matching file_size
  // 20. Only here.txt is read before the session stops.
  start_server();
  const auto mounted = app.call("mount_webdav_drive");
  ASSERT_TRUE(mounted.ok) << mounted.value;
  const fs::path root = mounted.value["cloudDrive"]["path"].get<std::string>();
  std::vector<cf::PlaceholderCreateInfo> files(2);
  files[0].relative_file_name = "here.txt";
  files[1].relative_file_name = "report.txt";
  for (auto& f : files) {
    f.fs_metadata.file_attributes = cf::kFileAttributeNormal;
    f.fs_metadata.file_size = 20;
    f.file_identity = "f\x1Fid\x1F";
    f.flags = cf::kPlaceholderCreateFlagMarkInSync;
  }
  testing::write_file(dir / "remote" / "here.txt", "twenty bytes of text");
  testing::write_file(dir / "remote" / "report.txt", "only on the server..");
  ASSERT_TRUE(cf::create_placeholders(root, files, cf::kCreateFlagNone).has_value());
  ASSERT_TRUE(driver::read_file(root / "here.txt", 0, 20).has_value());
  // Removal below runs with no session connected, yet here.txt keeps its bytes as a plain file and
  // report.txt is removed only locally.
  stop_cloud_drive();

  const auto removed = app.call("remove_cloud_drive");
  ASSERT_TRUE(removed.ok) << removed.value;
  EXPECT_TRUE(registered_ids().empty());
  EXPECT_EQ(testing::read_file(root / "here.txt"), "twenty bytes of text");
  EXPECT_FALSE(cf::get_placeholder_info(root / "here.txt").has_value()) << "a plain file now";
  EXPECT_FALSE(fs::exists(root / "report.txt")) << "its bytes were never here";
  EXPECT_TRUE(fs::exists(dir / "remote" / "report.txt"));
}

// After a removal the folder holds plain files, so a new choice would pick
// another one; the next mount takes the folder the running server was
// started with, and its uploads are accepted.
TEST_F(SessionTest, AMountAfterARemovalUsesTheServersFolder) {
  // After the removal, plain.txt makes the folder non-empty, so the chooser would pass it over.
  // The second mount must reuse the server's folder instead.
  start_server();
  testing::write_file(dir / "remote" / "on-server.txt", "server");
  const auto first = app.call("mount_webdav_drive");
  ASSERT_TRUE(first.ok) << first.value;
  ASSERT_TRUE(app.call("remove_cloud_drive").ok);
  testing::write_file(folder() / "plain.txt", "left by the removal");
  const auto second = app.call("mount_webdav_drive");
  ASSERT_TRUE(second.ok) << second.value;
  std::string server_root;
  // The loop keeps the localRoot of the last "start" line, which belongs to the server that is
  // running now.
  for (auto& line : json_lines(dir / "dav.log")) {
    if (line.value("event", "") == "start") server_root = line.value("localRoot", "");
  }
  EXPECT_EQ(second.value["cloudDrive"]["path"], fs::canonical(server_root).string());
  EXPECT_EQ(second.value["cloudDrive"]["path"], first.value["cloudDrive"]["path"]);
  testing::write_file(folder() / "new.txt", "uploaded");
  // The upload is asynchronous, so this polls for up to 600 × 25 ms, about 15 s, before reading
  // the remote copy.
  for (int i = 0; i < 600 && !fs::exists(dir / "remote" / "new.txt"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_EQ(testing::read_file(dir / "remote" / "new.txt"), "uploaded") << "the server accepts the folder's uploads";
}

// Stopping the server also ends the session. local.txt then makes the folder non-empty, so the
// chooser would skip it. The new start and mount land on the same path, and only one registration
// exists afterwards.
TEST_F(SessionTest, ANewStartAfterAStopFindsTheRegisteredFolder) {
  start_server();
  const auto first = app.call("mount_webdav_drive");
  ASSERT_TRUE(first.ok) << first.value;
  ASSERT_TRUE(app.call("stop_webdav_drive").ok);
  EXPECT_FALSE(cloud_drive_active());
  // The folder is no longer empty, so only its registration can bring it back.
  testing::write_file(folder() / "local.txt", "local");
  start_server();
  const auto second = app.call("mount_webdav_drive");
  ASSERT_TRUE(second.ok) << second.value;
  EXPECT_EQ(second.value["cloudDrive"]["path"], first.value["cloudDrive"]["path"]);
  EXPECT_EQ(registered_ids().size(), 1u);
}

}  // namespace
}  // namespace keltrove::cloud_drive
