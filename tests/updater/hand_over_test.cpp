/*
 * Tests the updater hand-over. The PowerShell script, launcher and marker texts are compared byte
 * for byte with golden files. The quoting helpers keep each value inside one literal, and the form
 * is chosen from the installer's extension. The run tests call hand_over_installer, which writes
 * the three files under the updates folder, named after the client's pid, and then starts the
 * launcher through the configured cmd.exe without waiting for it.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "manifest_service.hpp"
#include "support/test_support.hpp"
#include "updater/hand_over.hpp"

namespace keltrove::updater {
namespace {

namespace fs = std::filesystem;
using testing::read_file;

// Golden files are read from the source tree, so a template change shows up as a byte difference.
std::string golden(const std::string& name) {
  return read_file(fs::path(KT_SOURCE_DIR) / "tests/updater/golden" / name);
}

// The apostrophe in this path makes the golden scripts cover quote doubling.
constexpr const char* kUpdates = "/home/o'brien/.config/keltrove-desktop-client/updates/";

TEST(HandOverFiles, MatchTheExpectedBytes) {
  const std::string log = std::string(kUpdates) + "apply-update-4242.log";
  const std::string relaunch = "/opt/keltrove/keltrove-desktop";
  EXPECT_EQ(hand_over_script(ScriptForm::Exe, 4242, std::string(kUpdates) + "Keltrove Setup 1.2.0.exe", relaunch, log),
            golden("exe.ps1"));
  EXPECT_EQ(hand_over_script(ScriptForm::Msi, 4242, std::string(kUpdates) + "Keltrove Setup 1.2.0.msi", relaunch, log),
            golden("msi.ps1"));
  EXPECT_EQ(hand_over_launcher(4242), golden("launcher.cmd"));
  EXPECT_EQ(hand_over_marker(4242, std::string(kUpdates) + "apply-update-4242.ps1",
                             std::string(kUpdates) + "Keltrove Setup 1.2.0.exe", relaunch),
            golden("marker.txt"));
}

// powershell_quote doubles the apostrophe and the four typographic single quotes, because each can
// end a single-quoted literal; typographic double quotes stay single.
TEST(HandOverFiles, QuoteAwkwardNames) {
  const std::pair<const char*, const char*> script_cases[] = {
      {"plain", "'plain'"},
      {"O'Brien's", "'O''Brien''s'"},
      {"''", "''''''"},
      {"a\u2018b\u2019c\u201Ad\u201Be", "'a\u2018\u2018b\u2019\u2019c\u201A\u201Ad\u201B\u201Be'"},
      // Only quotes end a single-quoted literal: the rest stays as it is.
      {"$(Remove-Item x) `n %TEMP% \"q\" {0}", "'$(Remove-Item x) `n %TEMP% \"q\" {0}'"},
      {"C:\\Users\\Jos\u00e9 M\u00fcller\\Setup \u00e4.exe", "'C:\\Users\\Jos\u00e9 M\u00fcller\\Setup \u00e4.exe'"},
      {"\u201C\u201D", "'\u201C\u201D'"},
  };
  for (const auto& [text, quoted] : script_cases) EXPECT_EQ(powershell_quote(text), quoted) << text;

  // batch_quote wraps in double quotes and drops embedded double quotes, e.g. say "hi".log gives
  // "say hi.log", while percent signs pass through.
  const std::pair<const char*, const char*> batch_cases[] = {
      {"C:\\a b\\x.log", "\"C:\\a b\\x.log\""},
      {"say \"hi\".log", "\"say hi.log\""},
      {"%~dp0apply-update-1.log", "\"%~dp0apply-update-1.log\""},
  };
  for (const auto& [text, quoted] : batch_cases) EXPECT_EQ(batch_quote(text), quoted) << text;

  // Every value stands in its own literal; nothing else of the template moves.
  const std::string script =
      hand_over_script(ScriptForm::Exe, 7, "/u/\u2019$x`%y%.exe", "/r/O'Neil/app", "/l/a b/apply-update-7.log");
  EXPECT_NE(script.find("$installer = '/u/\u2019\u2019$x`%y%.exe'\n"), std::string::npos);
  EXPECT_NE(script.find("$relaunch = '/r/O''Neil/app'\n"), std::string::npos);
  EXPECT_NE(script.find("$logPath = '/l/a b/apply-update-7.log'\n"), std::string::npos);
}

// Only the last extension counts, compared without regard to case: "setup.msi.exe" is Exe and
// "a.tar.msi" is Msi.
TEST(HandOverFiles, ChooseTheFormByExtension) {
  const std::pair<const char*, ScriptForm> cases[] = {
      {"/u/setup.MSI", ScriptForm::Msi},  {"/u/setup.msi", ScriptForm::Msi},  {"/u/setup.exe", ScriptForm::Exe},
      {"/u/setup", ScriptForm::Exe},      {"/u/setup.msi.exe", ScriptForm::Exe}, {"/u/a.tar.msi", ScriptForm::Msi},
  };
  for (const auto& [path, form] : cases) EXPECT_EQ(script_form_for(path), form) << path;
}

class HandOverRun : public ::testing::Test {
 protected:
  HandOverSettings settings() const {
    // Updates folder and the path used as cmd.exe, both inside the test's temporary folder.
    return {dir_ / "updates", dir_ / "system" / "cmd.exe"};
  }
  fs::path updates() const { return dir_ / "updates"; }
  // hand_over_installer names its files after the calling process's pid, which here is the test
  // runner's.
  std::string name(const std::string& extension) const {
    return "apply-update-" + std::to_string(::getpid()) + "." + extension;
  }
  testing::TempDir dir_;
};

// The recording cmd.exe writes its arguments, parent pid and session id to "record", then waits
// for "release" before writing "done".
TEST_F(HandOverRun, WritesTheFilesAndStartsTheLauncherUnattached) {
  test::install_recording_cmd(dir_ / "system");
  const fs::path installer = updates() / "Keltrove Setup.msi";
  fs::create_directories(updates());
  testing::write_file(installer, "package");

  auto handed = hand_over_installer(installer, settings());
  ASSERT_TRUE(handed) << handed.error();
  EXPECT_EQ(*handed, installer);

  // The relaunch path expected in the script is the running executable.
  const std::string relaunch = fs::read_symlink("/proc/self/exe").string();
  const long pid = static_cast<long>(::getpid());
  EXPECT_EQ(read_file(updates() / name("ps1")),
            hand_over_script(ScriptForm::Msi, pid, installer.string(), relaunch, (updates() / name("log")).string()));
  EXPECT_EQ(read_file(updates() / name("cmd")), hand_over_launcher(pid));
  EXPECT_EQ(read_file(updates() / name("marker")),
            hand_over_marker(pid, (updates() / name("ps1")).string(), installer.string(), relaunch));

  ASSERT_TRUE(test::wait_for_file(dir_ / "system" / "record"));
  // Still running: the hand-over returned without waiting for it.
  EXPECT_FALSE(fs::exists(dir_ / "system" / "done"));
  std::istringstream record(read_file(dir_ / "system" / "record"));
  std::string args, parent, session;
  std::getline(record, args);
  std::getline(record, parent);
  std::getline(record, session);
  EXPECT_EQ(args, "args [/c] [" + (updates() / name("cmd")).string() + "]");
  // A different parent and session show that the launcher runs detached from the client.
  EXPECT_NE(parent, "ppid " + std::to_string(pid)) << "the client is its parent";
  EXPECT_NE(session, "sid " + std::to_string(::getsid(0))) << "it shares the client's session";

  // Releases the recording cmd.exe so the test can see it finish.
  testing::write_file(dir_ / "system" / "release", "");
  EXPECT_TRUE(test::wait_for_file(dir_ / "system" / "done"));
}

// No cmd.exe is installed under "system", so starting the launcher fails with the OS error, yet
// all three files already exist.
TEST_F(HandOverRun, AMissingInterpreterFailsAfterTheFilesAreWritten) {
  auto handed = hand_over_installer(updates() / "setup.exe", settings());
  ASSERT_FALSE(handed);
  EXPECT_EQ(handed.error(), "No such file or directory (os error 2)");
  for (const auto* extension : {"ps1", "cmd", "marker"}) {
    EXPECT_TRUE(fs::exists(updates() / name(extension))) << extension;
  }
}

// "blocker" is a file, so making the updates folder beneath it fails with the OS error text alone.
TEST_F(HandOverRun, AFolderThatCannotBeMadeIsTheError) {
  testing::write_file(dir_ / "blocker", "");
  auto handed = hand_over_installer(dir_ / "blocker" / "setup.exe", {dir_ / "blocker" / "updates", "cmd.exe"});
  ASSERT_FALSE(handed);
  EXPECT_EQ(handed.error(), "Not a directory (os error 20)");
}

}  // namespace
}  // namespace keltrove::updater
