/*
 * Tests the install of a downloaded update from start to end: a page-prepared target in the
 * updates folder is filled by base64 chunks, checked against a manifest served by a loopback node
 * service, moved to the published name, and handed to a recording cmd.exe. One manifest service
 * runs for the whole suite, while each test gets its own temporary folder, APPDATA and app
 * fixture. Most tests finish by writing the "release" file so the recording interpreter stops
 * waiting. Other tests check that failures keep the target registered for a retry, and that no
 * later write, abort or file swap reaches the installed file.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "lib/preferences.hpp"
#include "manifest_service.hpp"
#include "shell/commands.hpp"
#include "shell/installing_targets.hpp"
#include "shell/prepared_targets.hpp"
#include "support/app_fixture.hpp"
#include "support/test_support.hpp"
#include "updater/updater.hpp"

namespace keltrove::updater {
namespace {

namespace fs = std::filesystem;
using testing::read_file;

// Installer bytes and what the manifest must publish for them.
const std::string kInstaller = "MZ verified installer";
const std::string kInstallerBase64 = "TVogdmVyaWZpZWQgaW5zdGFsbGVy";
// SHA-256 of kInstaller as lowercase hex, the form the manifest publishes. Each of the 32 digest
// bytes gives two characters, high nibble first, so a byte 0xa5 becomes "a5" and the result is 64
// characters.
const std::string kInstallerSha = [] {
  unsigned char digest[32];
  unsigned int length = 0;
  EVP_Digest(kInstaller.data(), kInstaller.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < length; ++i) {
    static constexpr char kHex[] = "0123456789abcdef";
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}();

// Fixture that drives the install through the app's state. The manifest service is started once
// per suite and shared by every test, so each test republishes what it needs before it installs.
class InstallUpdate : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { service_ = new test::ManifestService(); }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }

  // The "setup" manifest is rewritten for every test with the installer's digest and byte count,
  // so the default route always describes kInstaller.
  void SetUp() override {
    test::install_recording_cmd(dir_ / "system");
    service_->publish("setup", R"({"artifacts": [{"name": "Keltrove-Setup.exe", "sha256": ")" + kInstallerSha +
                                   R"(", "size": )" + std::to_string(kInstaller.size()) + "}]}");
  }

  // Default route "m/setup" serves the manifest published in SetUp. Tests pass other routes to get
  // a 404 ("status/404"), a different digest or a held request.
  UpdateSettings settings(const std::string& route = "m/setup") const {
    UpdateSettings s;
    s.hand_over.updates_dir = updates_dir();
    s.hand_over.command_interpreter = dir_ / "system" / "cmd.exe";
    s.origin_override = service_->origin(route);
    return s;
  }
  lib::AppState& state() { return app_.state(); }
  // Registers a name inside the updates folder and returns its full path. A failure is recorded as
  // a test failure and yields an empty path.
  std::string prepare(const std::string& name) {
    auto prepared = prepare_update_target(state(), name);
    EXPECT_TRUE(prepared) << prepared.error();
    return prepared ? prepared->get<std::string>() : "";
  }
  // Writes the whole installer as one chunk with append off, so the target is created or
  // truncated. The tests then expect the file to hold exactly kInstaller.
  base::CommandResult write(const std::string& path, const std::string& base64 = kInstallerBase64) {
    return shell::write_download_chunk(state(), path, base64, false);
  }
  // Turns the callback-based install into a blocking call: the reply callback fulfils a promise
  // and the test waits on its future. The promise sits behind a shared_ptr so the capturing lambda
  // stays copyable.
  base::CommandResult install(const std::string& path, const UpdateSettings& s, bool quit = false) {
    auto replied = std::make_shared<std::promise<base::CommandResult>>();
    auto result = replied->get_future();
    install_downloaded_update(state(), app_.app(), path, quit, s,
                              [replied](base::CommandResult r) { replied->set_value(std::move(r)); });
    return result.get();
  }
  base::CommandResult install(const std::string& path) { return install(path, settings()); }
  // The .cmd launcher is named after this process id. Tests check that it is absent to tell that
  // no hand-over was started.
  fs::path launcher() const { return updates_dir() / ("apply-update-" + std::to_string(::getpid()) + ".cmd"); }

  static test::ManifestService* service_;
  testing::TempDir dir_;
  // Members initialise in declaration order, and this guard reads dir_, so dir_ must stay declared
  // above it.
  testing::EnvGuard appdata_{"APPDATA", dir_.path().string()};
  testing::AppFixture app_;
};
test::ManifestService* InstallUpdate::service_ = nullptr;

TEST_F(InstallUpdate, VerifiesMovesAndHandsOverOnce) {
  const std::string path = prepare("download.exe");
  EXPECT_EQ(path, (updates_dir() / "download.exe").string());
  // The installer arrives in two chunks: the first has append off and creates the file, the second
  // appends the rest.
  ASSERT_TRUE(shell::write_download_chunk(state(), path, "TVog", false));
  ASSERT_TRUE(shell::write_download_chunk(state(), path, "dmVyaWZpZWQgaW5zdGFsbGVy", true));

  auto installed = install(path);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(*installed, true);
  const fs::path published = updates_dir() / "Keltrove-Setup.exe";
  EXPECT_EQ(read_file(published), kInstaller);
  EXPECT_FALSE(fs::exists(path));
  // The hand-over script names the published installer on its own line, so the test looks for that
  // exact assignment.
  const std::string script = read_file(updates_dir() / ("apply-update-" + std::to_string(::getpid()) + ".ps1"));
  EXPECT_NE(script.find("$installer = '" + published.string() + "'\n"), std::string::npos);
  // The interpreter runs detached, so the test waits for its record file before it checks that the
  // launcher path was passed.
  ASSERT_TRUE(test::wait_for_file(dir_ / "system" / "record"));
  EXPECT_NE(read_file(dir_ / "system" / "record").find("[" + launcher().string() + "]"), std::string::npos);
  // Lets the recording cmd.exe finish at once instead of waiting up to 20 s for this file.
  testing::write_file(dir_ / "system" / "release", "");

  // A successful install forgets the target's registration, so the same path cannot be installed
  // twice.
  auto again = install(path);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Target path was not prepared by the desktop client.");
  // quit was false, so the client must not have been asked to end.
  EXPECT_FALSE(app_.backend().ended_with());
}

TEST_F(InstallUpdate, RefusesPathsThatAreNoWrittenUpdateTarget) {
  const std::string download = (dir_ / "Downloads" / "setup.exe").string();
  testing::write_file(dir_ / "Downloads" / "setup.exe", kInstaller);
  ASSERT_TRUE(shell::register_prepared_target(state().prepared_targets, download, shell::PreparedTargetKind::Download));
  // One case per refusal: a Download-kind target outside the updates folder, an update target that
  // was prepared but never written, and a path in the updates folder that was never prepared.
  const std::pair<std::string, std::string> cases[] = {
      {download, "Target path is not allowed for this desktop action."},
      {prepare("never-written.exe"), "Update installer not found."},
      {(updates_dir() / "unknown.exe").string(), "Target path was not prepared by the desktop client."},
  };
  for (const auto& [path, error] : cases) {
    auto refused = install(path);
    ASSERT_FALSE(refused) << path;
    EXPECT_EQ(refused.error(), error);
  }
  EXPECT_FALSE(fs::exists(launcher()));
}

// The installer is the file its first chunk created: a link planted at the
// prepared name takes no chunk, and a file put in its place afterwards, even
// one with the verified bytes, is not installed.
TEST_F(InstallUpdate, OnlyTheFileTheChunksWroteIsInstalled) {
  const std::string linked = prepare("linked.exe");
  const fs::path elsewhere = dir_ / "elsewhere.exe";
  testing::write_file(elsewhere, "mine");
  // The link stands at the prepared name before any chunk arrives, so the first write must refuse
  // rather than follow it.
  fs::create_symlink(elsewhere, linked);
  auto planted = write(linked);
  ASSERT_FALSE(planted);
  EXPECT_EQ(planted.error(),
            "Something else appeared at the download target after it was prepared; nothing was written to it.");
  EXPECT_EQ(read_file(elsewhere), "mine");

  const std::string path = prepare("swapped.exe");
  ASSERT_TRUE(write(path));
  const fs::path copy = updates_dir() / "copy.exe";
  testing::write_file(copy, kInstaller);
  // The written file is replaced by a different file with the same bytes. The install still
  // refuses, because the file it checks must be the one the chunks wrote, whatever its content.
  fs::rename(copy, path);
  auto installed = install(path);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), std::string(kInstallerReplaced));
  EXPECT_FALSE(fs::exists(launcher()));
}

TEST_F(InstallUpdate, KeepsTheTargetAfterAFailureSoARetryWorks) {
  const std::string path = prepare("Keltrove-Setup.exe");
  ASSERT_TRUE(write(path));
  // The manifest route answers 404, so the install fails before any checksum is compared.
  auto failed = install(path, settings("status/404"));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Release manifest could not be loaded: ")) << failed.error();

  service_->publish("other", R"({"artifacts": [{"name": "Keltrove-Setup.exe", "sha256": ")" +
                                 std::string(64, 'a') + R"("}]})");
  auto mismatch = install(path, settings("m/other"));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error(), std::string(kChecksumMismatch));
  EXPECT_FALSE(fs::exists(launcher()));
  // The page may still write the file again.
  ASSERT_TRUE(write(path));

  // A hand-over that cannot start leaves the target registered as well.
  UpdateSettings no_interpreter = settings();
  // An interpreter that does not exist makes the hand-over fail to start. The OS error text is
  // passed through unchanged.
  no_interpreter.hand_over.command_interpreter = dir_ / "nowhere" / "cmd.exe";
  auto not_started = install(path, no_interpreter);
  ASSERT_FALSE(not_started);
  EXPECT_EQ(not_started.error(), "No such file or directory (os error 2)");
  ASSERT_TRUE(write(path));

  auto installed = install(path);
  ASSERT_TRUE(installed) << installed.error();
  // The target was prepared under the published name, so no move is needed and the file stays at
  // path.
  EXPECT_EQ(read_file(path), kInstaller);  // already under the published name
  testing::write_file(dir_ / "system" / "release", "");
}

TEST_F(InstallUpdate, TheVerifiedInstallerCannotBeOverwrittenAfterwards) {
  // The page prepares the published name without writing it, has another
  // file verified and moved there, and then tries to replace it.
  const std::string published = prepare("Keltrove-Setup.exe");
  const std::string path = prepare("innocent.exe");
  ASSERT_TRUE(write(path));
  auto installed = install(path);
  ASSERT_TRUE(installed) << installed.error();
  ASSERT_EQ(read_file(published), kInstaller);

  // After the install neither the moved-from path nor the published one is still registered.
  for (const auto& target : {published, path}) {
    auto overwrite = write(target, "ZXZpbA==");
    ASSERT_FALSE(overwrite) << target;
    EXPECT_EQ(overwrite.error(), "Target path was not prepared by the desktop client.");
  }
  // Even prepared again (the save dialog takes any path), it stays closed.
  ASSERT_TRUE(shell::register_prepared_target(state().prepared_targets, published, shell::PreparedTargetKind::Download));
  // A fresh registration of the published file is accepted, but the write then meets the hold on
  // the installed file, and its bytes stay as installed.
  auto overwrite = write(published, "ZXZpbA==");
  ASSERT_FALSE(overwrite);
  EXPECT_EQ(overwrite.error(), std::string(shell::kInstallationUnderWay));
  EXPECT_EQ(read_file(published), kInstaller);
  testing::write_file(dir_ / "system" / "release", "");
}

// Every spelling of the installer's path meets the same hold: the real path,
// the same path under /proc/self/root, and a path through a linked folder.
// Each is prepared for a download before the install (the page may name any
// folder) and again after it; neither a write nor an abort gets through.
TEST_F(InstallUpdate, NoSpellingOfTheInstallerReachesItAfterTheInstall) {
  const std::string path = prepare("innocent.exe");
  ASSERT_TRUE(write(path));
  const fs::path linked = dir_ / "linked";
  fs::create_directory_symlink(updates_dir(), linked);
  const fs::path published = updates_dir() / "Keltrove-Setup.exe";
  const std::pair<const char*, std::string> spellings[] = {
      {"the real path", published.string()},
      {"under /proc/self/root", "/proc/self/root" + published.string()},
      {"through a linked folder", (linked / "Keltrove-Setup.exe").string()},
  };
  // All three spellings are registered before the install, while the file does not exist yet.
  for (const auto& [name, spelling] : spellings) {
    ASSERT_TRUE(shell::register_prepared_target(state().prepared_targets, spelling, shell::PreparedTargetKind::Download))
        << name;
  }
  auto installed = install(path);
  ASSERT_TRUE(installed) << installed.error();
  ASSERT_EQ(read_file(published), kInstaller);

  // The install forgets the one registration all three spellings share;
  // prepared again, they meet the hold.
  for (bool prepared_again : {false, true}) {
    // Without a new registration the refusal is kNotPrepared; after one, the hold answers with
    // kInstallationUnderWay.
    const std::string refusal(prepared_again ? shell::kInstallationUnderWay : shell::kNotPrepared);
    for (const auto& [name, spelling] : spellings) {
      SCOPED_TRACE(std::string(name) + (prepared_again ? ", prepared again" : ""));
      if (prepared_again) {
        ASSERT_TRUE(
            shell::register_prepared_target(state().prepared_targets, spelling, shell::PreparedTargetKind::Download));
      }
      // Both a truncating first chunk and an appending chunk are tried.
      for (bool append : {false, true}) {
        auto overwrite = shell::write_download_chunk(state(), spelling, "ZXZpbA==", append);
        ASSERT_FALSE(overwrite);
        EXPECT_EQ(overwrite.error(), refusal);
      }
      auto aborted = shell::abort_download_file(state(), spelling);
      ASSERT_FALSE(aborted);
      EXPECT_EQ(aborted.error(), refusal);
      EXPECT_EQ(read_file(published), kInstaller);
    }
  }
  testing::write_file(dir_ / "system" / "release", "");
}

TEST_F(InstallUpdate, NoChunkLandsWhileTheInstallerIsVerified) {
  // This manifest names setup.exe, the very name prepared below, and publishes no size.
  service_->publish("held", R"({"artifacts": [{"name": "setup.exe", "sha256": ")" + kInstallerSha + R"("}]})");
  const std::string path = prepare("setup.exe");
  ASSERT_TRUE(write(path));
  // The install runs on another thread because its manifest request through the "gate" route is
  // held, so it blocks until the gate opens.
  auto running = std::async(std::launch::async, [&] { return install(path, settings("gate/held")); });

  // The manifest request is held by the service; the file is closed meanwhile.
  bool refused = false;
  // Writes are accepted until the install takes hold of the file, then refused with
  // kInstallationUnderWay. Polling runs at most 3000 times at 10 ms, about 30 s.
  for (int i = 0; i < 3000 && !refused; ++i) {
    auto attempt = write(path);
    refused = !attempt && attempt.error() == shell::kInstallationUnderWay;
    if (!refused) {
      ASSERT_TRUE(attempt) << attempt.error();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ASSERT_TRUE(refused);
  // The test relies on a request to the "open" route letting the held manifest request through,
  // and only then waits for the install.
  ASSERT_TRUE(fetch_release_manifest(manifest_url(service_->origin("open"))));
  auto installed = running.get();
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(read_file(path), kInstaller);
  testing::write_file(dir_ / "system" / "release", "");
}

TEST_F(InstallUpdate, InstallAndQuitEndsTheClientOnlyOnSuccess) {
  const std::string path = prepare("Keltrove-Setup.exe");
  // Nothing was written yet, so the install fails and the client must keep running even though
  // quit was asked for.
  auto failed = install(path, settings(), true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Update installer not found.");
  EXPECT_FALSE(app_.backend().ended_with());

  ASSERT_TRUE(write(path));
  auto installed = install(path, settings(), true);
  ASSERT_TRUE(installed) << installed.error();
  // On success with quit set, the client is ended with exit code 0.
  EXPECT_EQ(app_.backend().ended_with(), 0);
  testing::write_file(dir_ / "system" / "release", "");
}

}  // namespace
}  // namespace keltrove::updater
