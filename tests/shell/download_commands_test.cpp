/*
 * Exercises the shell's download commands: writing decoded chunks to prepared target paths,
 * aborting them, preparing targets from an explicit folder, a preference or the save dialog,
 * picking folders and keeping those picks, and asking a file manager to show a download. A fixture
 * builds a fresh ShellApp per test with the profile, app-data and config variables pointed into a
 * temporary folder, and scripts the backend's dialog answers before each command, then reads back
 * the dialogs it recorded. A path must be registered as a prepared target before
 * write_download_chunk or abort_download_file accept it. Commands that answer through a callback
 * are awaited by await_reply.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "platform/file_manager.hpp"
#include "shell/commands.hpp"
#include "shell/picked_folders.hpp"
#include "shell/prepared_targets.hpp"
#include "shell_test_app.hpp"
#include "support/test_support.hpp"

namespace keltrove::shell {
namespace {

namespace fs = std::filesystem;
using test::ShellApp;
using testing::EnvGuard;
using testing::TempDir;

// The task bodies reply through a callback; these wait for that reply.
CommandResult await_reply(const std::function<void(Reply)>& start) {
  // The callback holds its own shared_ptr, so on a timeout the promise stays valid for a reply
  // that arrives after this function has returned.
  auto promise = std::make_shared<std::promise<CommandResult>>();
  auto answer = promise->get_future();
  start([promise](CommandResult result) { promise->set_value(std::move(result)); });
  // The ten-second bound turns a reply that never comes into a test failure instead of a hang; the
  // error result lets the caller's ASSERT fail with a message.
  if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "no reply";
    return base::command_error("no reply");
  }
  return answer.get();
}

// Wraps the callback form of the command in a direct call, so tests can ASSERT on its result.
CommandResult prepare_download_target(framework::App& app, lib::AppState& state, const std::string& name,
                                      const std::optional<std::string>& directory) {
  return await_reply([&](Reply reply) { shell::prepare_download_target(app, state, name, directory, reply); });
}

// Same wrapping for the folder dialog command, which replies with the chosen path or null.
CommandResult pick_folder(framework::App& app, lib::AppState& state) {
  return await_reply([&](Reply reply) { shell::pick_folder(app, state, reply); });
}

// Members are built in declaration order: dir_ first so the EnvGuards can use its path, and shell_
// last, so the app is built after the variables are set. Destruction runs in reverse, so the app
// goes before the variables and the folder.
class DownloadCommandsTest : public ::testing::Test {
 protected:
  lib::AppState& state() { return shell_.state(); }
  PreparedTargets& targets() { return shell_.state().prepared_targets; }
  // Registers a path straight in the registry, skipping the folder, preference and dialog logic;
  // on failure the EXPECT records the error and an empty string comes back.
  std::string prepare(const fs::path& path, PreparedTargetKind kind = PreparedTargetKind::Download) {
    auto registered = register_prepared_target(targets(), path.string(), kind);
    EXPECT_TRUE(registered) << registered.error();
    return registered.value_or("");
  }
  // The registry is read under its lock; lock() yields a guard whose double dereference reaches
  // the path-keyed map.
  bool registered(const std::string& path) {
    auto map = targets().lock();
    return (*map)->contains(path);
  }
  // Writes into the stored preferences' extra map, where the commands look up
  // download_default_directory and download_prompt_each_time.
  void set_extra(const std::string& key, base::Json value) {
    (*state().stored_preferences.lock())->extra[key] = std::move(value);
  }
  // Where the tests expect the default download folder under the temporary profile; the fixture
  // does not create it, and several tests depend on it being absent at first.
  fs::path downloads() const { return dir_.path() / "Downloads"; }
  // The user picks `folder` in the folder dialog.
  void pick(const fs::path& folder) {
    // The answer must be set before the call; resetting it to a cancel afterwards keeps later
    // folder dialogs in the same test from reusing this pick.
    shell_.backend().set_folder_answer(std::optional<std::string>(folder.string()));
    auto picked = pick_folder(shell_.app(), state());
    ASSERT_TRUE(picked) << picked.error();
    shell_.backend().set_folder_answer(std::optional<std::string>());
  }

  TempDir dir_;
  // These three variables put the profile, the app-data record of picked folders and the config
  // folder (whose autostart folder later tests use) under dir_.
  EnvGuard profile_name_{"USERPROFILE", dir_.path().string()};
  EnvGuard appdata_{"APPDATA", (dir_ / "appdata").string()};
  EnvGuard config_home_{"XDG_CONFIG_HOME", (dir_ / "config").string()};
  ShellApp shell_;
};

// The first chunk with append true and no file yet creates the file along with its missing parent
// folders.
TEST_F(DownloadCommandsTest, WriteChunkCreatesTruncatesAndAppends) {
  const auto file = prepare(dir_ / "deep/er/report.pdf");
  auto reply = write_download_chunk(state(), file, "aGVsbG8=", true);
  ASSERT_TRUE(reply) << reply.error();
  // A successful write replies with JSON null, not an error.
  EXPECT_TRUE(reply->is_null());
  EXPECT_EQ(testing::read_file(file), "hello");
  // append true adds to the existing contents.
  ASSERT_TRUE(write_download_chunk(state(), file, "IHdvcmxk", true));
  EXPECT_EQ(testing::read_file(file), "hello world");
  // Whitespace around the path is trimmed before the lookup, and append false truncates to just
  // this chunk.
  ASSERT_TRUE(write_download_chunk(state(), "  " + file + "\n", "Ynll", false));
  EXPECT_EQ(testing::read_file(file), "bye");
  // Empty data is accepted; with append false it empties the file.
  ASSERT_TRUE(write_download_chunk(state(), file, "", false));
  EXPECT_EQ(testing::read_file(file), "");
  EXPECT_TRUE(registered(file));  // writing never changes the registry
}

// Targets registered as Update pass the same write check as Download targets.
TEST_F(DownloadCommandsTest, UpdateTargetsAreWritableToo) {
  const auto file = prepare(dir_ / "updates/setup.exe", PreparedTargetKind::Update);
  ASSERT_TRUE(write_download_chunk(state(), file, "TVo=", false));
  EXPECT_EQ(testing::read_file(file), "MZ");
}

TEST_F(DownloadCommandsTest, WriteChunkChecksDataThenTargetThenFileSystem) {
  const auto file = prepare(dir_ / "a.bin");
  const std::string unprepared = (dir_ / "b.bin").string();
  // Each case is ((path, data), expected error). The cases fix the order of checks: data decoding
  // first, then the path's shape (absolute, no parent component), then registration. The
  // x/../a.bin case names a registered file, yet it is refused, not normalized.
  const std::pair<std::pair<std::string, std::string>, std::string> cases[] = {
      // The data is decoded before the path is looked at.
      {{"relative/x", "a"}, "Invalid input length: 1"},
      {{unprepared, "aGk"}, "Invalid padding"},
      {{unprepared, "aGk=\n"}, "Invalid symbol 10, offset 4."},
      {{unprepared, "aGk="}, "Target path was not prepared by the desktop client."},
      {{"relative/x", "aGk="}, "Prepared target paths must be absolute."},
      {{(dir_ / "x/../a.bin").string(), "aGk="}, "Prepared target paths must not contain parent traversals."},
  };
  for (const auto& [input, error] : cases) {
    auto reply = write_download_chunk(state(), input.first, input.second, false);
    ASSERT_FALSE(reply) << input.first;
    EXPECT_EQ(reply.error(), error) << input.first;
  }
  // None of the refused writes created either file.
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(fs::exists(unprepared));

  // A folder where the file should be: the system's own text.
  fs::create_directories(file);
  // The operating system's message and error number are passed through unchanged.
  EXPECT_EQ(write_download_chunk(state(), file, "aGk=", false).error(), "Is a directory (os error 21)");
  // A file where the parent folder should be.
  testing::write_file(dir_ / "blocker", "x");
  // A registered path whose parent is a regular file gives the system's not-a-directory text.
  const auto nested = prepare(dir_ / "blocker/inner.bin");
  EXPECT_EQ(write_download_chunk(state(), nested, "aGk=", false).error(), "Not a directory (os error 20)");

  // After mark_failed the registry's lock reports failure, and every later write returns that
  // error.
  targets().mark_failed();
  EXPECT_EQ(write_download_chunk(state(), file, "aGk=", false).error(), "Prepared target lock failed.");
}

TEST_F(DownloadCommandsTest, AbortDeletesTheFileAndForgetsThePath) {
  const auto file = prepare(dir_ / "partial.zip");
  ASSERT_TRUE(write_download_chunk(state(), file, "aGFsZg==", false));
  // Whitespace around the path is trimmed here as in writes.
  auto reply = abort_download_file(state(), " " + file + " ");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_TRUE(reply->is_null());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(registered(file));
  // Once forgotten, the path is refused like any path never prepared.
  EXPECT_EQ(write_download_chunk(state(), file, "aGk=", false).error(),
            "Target path was not prepared by the desktop client.");

  // Nothing written yet: only forgotten.
  const auto never_written = prepare(dir_ / "never.zip", PreparedTargetKind::Update);
  ASSERT_TRUE(abort_download_file(state(), never_written));
  EXPECT_FALSE(registered(never_written));
}

// An abort deletes only the file this client's first chunk made: whatever
// else is at the path (another program's file at a name reserved but never
// written, a file put in place of ours, a folder) is left, and the path is
// forgotten.
TEST_F(DownloadCommandsTest, AbortDeletesOnlyWhatThisClientMade) {
  // written says whether a first chunk ran before plant replaces what is at the path.
  struct Case {
    const char* name;
    bool written;
    std::function<void(const fs::path&)> plant;
  };
  // Writes to a sibling name and renames it over the path, so a new file takes the path in one
  // step.
  const auto their_file = [](const fs::path& at) {
    const fs::path theirs = at.string() + ".theirs";
    testing::write_file(theirs, "theirs");
    fs::rename(theirs, at);
  };
  const Case cases[] = {
      {"a file at a name never written", false, their_file},
      {"a file in place of ours", true, their_file},
      {"a folder in place of ours", true,
       [](const fs::path& at) {
         // Our file is removed and a non-empty folder made at its name.
         fs::remove(at);
         fs::create_directories(at / "inside");
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own name, so entries left by earlier cases stay out of the way.
    const auto path = prepare(dir_ / ("reserved" + std::to_string(n++) + ".zip"));
    if (c.written) {
      ASSERT_TRUE(write_download_chunk(state(), path, "aGk=", false));
    }
    c.plant(path);
    auto reply = abort_download_file(state(), path);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_TRUE(reply->is_null());
    // The planted entry survives while the path is still forgotten, and the abort still replies
    // null.
    EXPECT_TRUE(fs::exists(path));
    EXPECT_FALSE(registered(path));
  }
}

TEST_F(DownloadCommandsTest, AbortRefusalsLeaveEverythingInPlace) {
  // An unprepared path is refused with the same text as in writes.
  EXPECT_EQ(abort_download_file(state(), (dir_ / "other.zip").string()).error(),
            "Target path was not prepared by the desktop client.");

  // A blank path does nothing, not even take the lock.
  const auto file = prepare(dir_ / "file.zip");
  // The registry's lock now fails, yet the blank path still succeeds, which shows it is checked
  // before any locking.
  targets().mark_failed();
  auto blank = abort_download_file(state(), "  \t");
  ASSERT_TRUE(blank);
  EXPECT_TRUE(blank->is_null());
  // A non-blank path does reach the lock and reports its failure.
  EXPECT_EQ(abort_download_file(state(), file).error(), "Prepared target lock failed.");
}

// Another program deletes the partial download and saves its own file under
// that name, which the file system gives the deleted file's inode number:
// the next chunk does not take it for ours, nor does an abort delete it.
TEST_F(DownloadCommandsTest, AFileGivenTheInodeNumberOfOursIsNotTakenForIt) {
  const fs::path folder = dir_ / "reuse";
  fs::create_directories(folder);
  const auto path = prepare(folder / "partial.bin");
  ASSERT_TRUE(write_download_chunk(state(), path, "aGk=", false));
  // Records the device and inode numbers of the file the first chunk created.
  struct stat ours {};
  ASSERT_EQ(::stat(path.c_str(), &ours), 0);
  bool reused = false;
  // Deletes and recreates the file up to 200 times until the file system hands the new one the
  // same device and inode numbers; when none match, the test is skipped.
  for (int i = 0; i < 200 && !reused; ++i) {
    fs::remove(path);
    testing::write_file(path, "theirs");
    struct stat theirs {};
    ASSERT_EQ(::stat(path.c_str(), &theirs), 0);
    reused = theirs.st_ino == ours.st_ino && theirs.st_dev == ours.st_dev;
  }
  if (!reused) GTEST_SKIP() << "this file system gave no new file the deleted one's inode number";
  // Both flags are refused, so matching device and inode numbers alone are not enough for a file
  // to count as the one the first chunk made.
  for (bool append : {true, false}) {
    auto written = write_download_chunk(state(), path, "ZXZpbA==", append);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "The download target is no longer the file its first chunk created; nothing was "
                               "written to it.");
  }
  // The abort succeeds and forgets the path but leaves the other program's contents.
  ASSERT_TRUE(abort_download_file(state(), path));
  EXPECT_EQ(testing::read_file(path), "theirs");
}

TEST_F(DownloadCommandsTest, PrepareUsesTheGivenDirectoryWithACleanUniqueName) {
  const fs::path folder = dir_ / "chosen";
  // The folder must have been picked, or the command would open the save dialog instead of using
  // it.
  pick(folder);
  // The directory is trimmed, and the characters ':' and '?' in the name become '_'.
  auto first = prepare_download_target(shell_.app(), state(), "re:port?.pdf", "  " + folder.string() + "  ");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, (folder / "re_port_.pdf").string());
  // The folder is created, but only the path is registered, with kind Download.
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_FALSE(fs::exists(folder / "re_port_.pdf"));  // only the path is prepared
  {
    auto map = targets().lock();
    EXPECT_EQ((*map)->at(first->get<std::string>()).kind, PreparedTargetKind::Download);
  }
  // A second preparation before the first file exists gets its own path; an
  // existing file is skipped too.
  auto second = prepare_download_target(shell_.app(), state(), "re:port?.pdf", folder.string());
  EXPECT_EQ(*second, (folder / "re_port_ (1).pdf").string());
  testing::write_file(folder / "re_port_ (2).pdf", "x");
  auto third = prepare_download_target(shell_.app(), state(), "re:port?.pdf", folder.string());
  EXPECT_EQ(*third, (folder / "re_port_ (3).pdf").string());
  // Neither call showed a save dialog.
  EXPECT_TRUE(shell_.backend().save_dialogs().empty());
}

TEST_F(DownloadCommandsTest, PrepareFallsBackToThePreferenceThenTheDialog) {
  const fs::path preferred = dir_ / "preferred";
  // The preferred folder is picked first; a configured folder that was never picked would open the
  // dialog, as a later test shows.
  pick(preferred);
  set_extra("download_default_directory", "  " + preferred.string() + " ");
  // A blank directory counts as none, so the trimmed preference is used.
  auto reply = prepare_download_target(shell_.app(), state(), "a.txt", "   ");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, (preferred / "a.txt").string());

  // Without a usable preference the dialog asks, starting in the downloads folder.
  set_extra("download_default_directory", 42);
  fs::create_directories(downloads());
  const fs::path picked = dir_ / "picked" / "mine.txt";
  shell_.backend().set_save_answer(std::optional<std::string>(picked.string()));
  reply = prepare_download_target(shell_.app(), state(), "b/c.txt", std::nullopt);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, picked.string());
  EXPECT_TRUE(registered(picked.string()));
  auto dialogs = shell_.backend().save_dialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  // The dialog gets the fixed title, the suggested name with '/' replaced by '_', and the existing
  // download folder as its start.
  EXPECT_EQ(dialogs[0].title, "Download speichern");
  EXPECT_EQ(dialogs[0].file_name, "b_c.txt");
  EXPECT_EQ(dialogs[0].start_folder, downloads().string());

  // The dialog's path is taken as it is, even when a file is there.
  testing::write_file(picked, "old");
  reply = prepare_download_target(shell_.app(), state(), "b/c.txt", std::nullopt);
  EXPECT_EQ(*reply, picked.string());
}

TEST_F(DownloadCommandsTest, PrepareDialogCancelFailureAndMissingStartFolder) {
  // An empty answer is a cancel: the reply is null and nothing is registered.
  shell_.backend().set_save_answer(std::optional<std::string>());
  auto reply = prepare_download_target(shell_.app(), state(), "a.txt", std::nullopt);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_TRUE(reply->is_null());
  EXPECT_TRUE((*targets().lock())->empty());
  ASSERT_EQ(shell_.backend().save_dialogs().size(), 1u);
  // The download folder does not exist yet, so no start folder is given.
  EXPECT_FALSE(shell_.backend().save_dialogs()[0].start_folder.has_value());  // no Downloads folder yet

  // A dialog error becomes the command's error text unchanged.
  shell_.backend().set_save_answer(std::unexpected(std::string("no portal")));
  EXPECT_EQ(prepare_download_target(shell_.app(), state(), "a.txt", std::nullopt).error(), "no portal");

  // A relative answer fails the same shape check that registration applies.
  shell_.backend().set_save_answer(std::optional<std::string>("relative.txt"));
  EXPECT_EQ(prepare_download_target(shell_.app(), state(), "a.txt", std::nullopt).error(),
            "Prepared target paths must be absolute.");

  // Anything at the default path makes it the starting folder, not only a folder.
  testing::write_file(downloads(), "a file named Downloads");
  shell_.backend().set_save_answer(std::optional<std::string>());
  ASSERT_TRUE(prepare_download_target(shell_.app(), state(), "a.txt", std::nullopt));
  EXPECT_EQ(shell_.backend().save_dialogs().back().start_folder, downloads().string());
}

TEST_F(DownloadCommandsTest, PromptSwitchOnlyOffWhenExactlyFalse) {
  // The string "false", 0, null and true all leave the prompt on; each opens the dialog, for four
  // in all.
  for (const auto& value : {base::Json("false"), base::Json(0), base::Json(nullptr), base::Json(true)}) {
    set_extra("download_prompt_each_time", value);
    shell_.backend().set_save_answer(std::optional<std::string>());
    EXPECT_TRUE(prepare_download_target(shell_.app(), state(), "a.txt", std::nullopt)->is_null()) << value.dump();
  }
  EXPECT_EQ(shell_.backend().save_dialogs().size(), 4u);

  // Only the JSON boolean false turns the prompt off; the name then goes straight into the
  // download folder, which is created, and no fifth dialog opens.
  set_extra("download_prompt_each_time", false);
  auto reply = prepare_download_target(shell_.app(), state(), "a.txt", std::nullopt);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, (downloads() / "a.txt").string());
  EXPECT_TRUE(fs::is_directory(downloads()));
  EXPECT_EQ(shell_.backend().save_dialogs().size(), 4u);
}

TEST_F(DownloadCommandsTest, PrepareLockFailures) {
  // With the preferences lock failed, its error is reported even though a directory was passed.
  state().stored_preferences.mark_failed();
  EXPECT_EQ(prepare_download_target(shell_.app(), state(), "a.txt", dir_.path().string()).error(),
            "Preferences lock failed.");
  // A second app keeps the registry's failure apart from the first app's failed preferences; the
  // download folder lets this call get as far as registration.
  ShellApp other;
  other.state().prepared_targets.mark_failed();
  EXPECT_EQ(prepare_download_target(other.app(), other.state(), "a.txt", downloads().string()).error(),
            "Prepared target lock failed.");
}

TEST_F(DownloadCommandsTest, PickFolderRepliesThePathOrNull) {
  // The chosen path comes back as the reply string; a cancel replies null.
  shell_.backend().set_folder_answer(std::optional<std::string>("/home/me/Sync"));
  EXPECT_EQ(*pick_folder(shell_.app(), state()), "/home/me/Sync");
  shell_.backend().set_folder_answer(std::optional<std::string>());
  EXPECT_TRUE(pick_folder(shell_.app(), state())->is_null());
}

// Where the page's folder leads without asking: only to folders the user
// chose. Every other folder, however it is spelled, opens the save dialog
// there (cancelled here), and nothing is created or registered.
TEST_F(DownloadCommandsTest, OnlyFoldersTheUserChoseAreWrittenWithoutAsking) {
  const fs::path picked = dir_ / "picked";
  pick(picked);
  fs::create_directories(downloads());
  fs::create_directories(dir_ / "other");
  fs::create_directories(dir_ / "config" / "autostart");
  fs::create_directories(picked);
  // A link inside the picked folder that leads out of it, to the autostart folder.
  fs::create_directory_symlink(dir_ / "config" / "autostart", picked / "escape");
  // The working directory must lie outside dir_, or the /proc/self/cwd case would fall under a
  // free folder.
  const fs::path cwd = fs::canonical("/proc/self/cwd");
  ASSERT_FALSE(is_at_or_below(cwd, dir_.path())) << "the test runs outside its temporary folder";

  struct Case {
    const char* name;
    std::string directory;
    std::optional<fs::path> lands_in;  // none: the dialog asks
    std::optional<std::string> starts_in;
  };
  // starts_in is the real path of the asked folder when it exists; a missing folder makes the
  // dialog start in the download folder. Below the download folder counts as free; "picked-not"
  // shows that matching goes by whole path parts, not by string prefix; the link resolves outside
  // the pick.
  const Case cases[] = {
      {"the download folder", downloads().string(), downloads(), {}},
      {"a folder below the download folder", (downloads() / "new").string(), downloads() / "new", {}},
      {"a picked folder", picked.string(), picked, {}},
      {"a picked folder's child", (picked / "sub/deeper").string(), picked / "sub/deeper", {}},
      {"an unpicked folder", (dir_ / "other").string(), {}, (dir_ / "other").string()},
      {"an unpicked folder that is missing", (dir_ / "missing").string(), {}, downloads().string()},
      {"a name that only starts like a picked one", (dir_ / "picked-not").string(), {}, downloads().string()},
      {"a link in a picked folder", (picked / "escape").string(), {}, (dir_ / "config" / "autostart").string()},
      {"the login's autostart folder", (dir_ / "config" / "autostart").string(), {},
       (dir_ / "config" / "autostart").string()},
      {"/proc/self/cwd", "/proc/self/cwd", {}, cwd.string()},
      {"/dev/shm", "/dev/shm", {},
       fs::is_directory("/dev/shm") ? fs::canonical("/dev/shm").string() : downloads().string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t dialogs = shell_.backend().save_dialogs().size();
    shell_.backend().set_save_answer(std::optional<std::string>());
    // Every case cancels the dialog, so only free folders produce a path.
    auto reply = prepare_download_target(shell_.app(), state(), "k.desktop", c.directory);
    ASSERT_TRUE(reply) << reply.error();
    if (c.lands_in) {
      EXPECT_EQ(*reply, (*c.lands_in / "k.desktop").string());
      EXPECT_EQ(shell_.backend().save_dialogs().size(), dialogs);
      // A free folder that did not exist, such as Downloads/new, is created.
      EXPECT_TRUE(fs::is_directory(*c.lands_in));
      continue;
    }
    EXPECT_TRUE(reply->is_null());
    const auto asked = shell_.backend().save_dialogs();
    ASSERT_EQ(asked.size(), dialogs + 1);
    EXPECT_EQ(asked.back().file_name, "k.desktop");
    EXPECT_EQ(asked.back().start_folder, c.starts_in);
  }
  // Asking about a missing unpicked folder does not create it.
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
  EXPECT_TRUE(fs::is_empty(dir_ / "config" / "autostart"));
  EXPECT_FALSE(fs::exists("/dev/shm/k.desktop") && registered("/dev/shm/k.desktop"));
  auto map = targets().lock();
  // Four cases land: the download folder, the new folder below it, the pick and the pick's child.
  EXPECT_EQ((*map)->size(), 4u) << "only the free folders were prepared";
}

// A desktop that turns its download folder off points it at the home folder;
// that gives the page no free folder, or the whole home would be one.
TEST_F(DownloadCommandsTest, ADownloadFolderThatIsTheHomeFolderIsNoFreeFolder) {
  // With USERPROFILE unset, HOME and the user-dirs file decide the download folder, here set to
  // the home folder itself.
  EnvGuard no_profile("USERPROFILE", std::nullopt);
  EnvGuard home("HOME", dir_.path().string());
  testing::write_file(dir_ / "config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/\"\n");
  ASSERT_EQ(resolve_real_path(default_download_dir()), dir_.path());
  fs::create_directories(dir_ / "config" / "autostart");
  // Neither the home folder nor a folder below it is treated as free; each opens the dialog.
  for (const fs::path& folder : {dir_.path(), dir_ / "config" / "autostart"}) {
    shell_.backend().set_save_answer(std::optional<std::string>());
    auto reply = prepare_download_target(shell_.app(), state(), "k.desktop", folder.string());
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_TRUE(reply->is_null()) << folder;
  }
  EXPECT_EQ(shell_.backend().save_dialogs().size(), 2u);
}

// A file saved in the dialog grants that one save, not its folder; picks
// made in the folder dialog survive a restart in a record of the client's
// own, readable by the user alone. A configured folder the user never picked
// is asked about each time.
TEST_F(DownloadCommandsTest, PicksAreKeptAndTheConfiguredFolderNeedsOne) {
  const fs::path configured = dir_ / "configured";
  fs::create_directories(configured);
  set_extra("download_default_directory", configured.string());
  // The configured folder was never picked, so the dialog opens there, and the saved file is
  // registered.
  shell_.backend().set_save_answer(std::optional<std::string>((configured / "mine.txt").string()));
  auto reply = prepare_download_target(shell_.app(), state(), "a.txt", std::nullopt);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, (configured / "mine.txt").string());
  ASSERT_EQ(shell_.backend().save_dialogs().size(), 1u);
  EXPECT_EQ(shell_.backend().save_dialogs()[0].start_folder, configured.string());

  // Saved there once, the folder is still asked about.
  shell_.backend().set_save_answer(std::optional<std::string>());
  reply = prepare_download_target(shell_.app(), state(), "a.txt", std::nullopt);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_TRUE(reply->is_null());
  EXPECT_EQ(shell_.backend().save_dialogs().size(), 2u);
  // The dialog's save made no pick of its folder.
  EXPECT_TRUE(state().picked_folders.folders().empty());
  pick(dir_ / "picked");

  const fs::path record = dir_ / "appdata" / "keltrove-desktop-client" / "picked-folders.json";
  struct stat info {};
  // lstat reports the record itself, not what a link there would point at; the mode must be owner
  // read and write only.
  ASSERT_EQ(::lstat(record.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  lib::ClientPreferences prefs = lib::default_preferences();
  // A new app with default preferences, so the configured folder is gone and only the record can
  // grant the pick.
  ShellApp restarted(test::ShellAppOptions{prefs});
  auto again = prepare_download_target(restarted.app(), restarted.state(), "b.txt", (dir_ / "picked").string());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, (dir_ / "picked" / "b.txt").string());
  restarted.backend().set_save_answer(std::optional<std::string>());
  // The configured folder, asked for directly, still opens the dialog: the first in the restarted
  // app.
  again = prepare_download_target(restarted.app(), restarted.state(), "b.txt", configured.string());
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->is_null());
  EXPECT_EQ(restarted.backend().save_dialogs().size(), 1u);
}

// A pick of the home folder, of a folder above it, of a hidden folder or of
// the settings folders grants nothing, nor does a folder below one; nor does
// a hidden or settings folder below a sound pick. Each is refused when picked
// and again when an earlier version's record holds it.
TEST_F(DownloadCommandsTest, TheHomeFolderAboveItAndHiddenFoldersGrantNothing) {
  const fs::path home = dir_ / "home";
  // The home folder from the account database, independent of the HOME variable set below.
  const fs::path account_home = [] {
    const struct passwd* entry = ::getpwuid(::getuid());
    return entry != nullptr && entry->pw_dir != nullptr ? fs::path(entry->pw_dir) : fs::path();
  }();
  EnvGuard home_env("HOME", home.string());
  // The data folder is placed inside Projects, so Projects/share/apps lies in it.
  EnvGuard data_home("XDG_DATA_HOME", (dir_ / "Projects" / "share").string());
  for (const char* sub : {"elsewhere", "home/Documents", "home/.ssh/keys", "Projects/src", "Projects/.git", "Projects/share/apps"}) {
    fs::create_directories(dir_ / sub);
  }
  ASSERT_TRUE(fs::is_directory(account_home)) << "the account has a home folder";
  // A disk mounted below a hidden folder of the system's, outside every home.
  const TempDir outside;
  const fs::path mounted = outside / ".mnt" / "disk";
  fs::create_directories(mounted / "photos");
  fs::create_directories(mounted / ".thumbnails");
  const bool outside_home = !is_at_or_below(mounted, account_home);

  struct Case {
    const char* name;
    fs::path picked;
    fs::path asked;
    bool lands;
  };
  // picked is what the user picks, asked is the folder the page requests, and lands says whether
  // the path is prepared without a dialog.
  const Case cases[] = {
      {"the profile folder", dir_.path(), dir_.path(), false},
      {"below a picked profile folder", dir_.path(), dir_ / "elsewhere", false},
      {"$HOME", home, home, false},
      {"below a picked $HOME", home, home / "Documents", false},
      {"the account's home", account_home, account_home, false},
      {"the folder above the profile folder", dir_.path().parent_path(), dir_ / "elsewhere", false},
      {"the root folder", "/", dir_ / "elsewhere", false},
      {"a hidden folder", home / ".ssh", home / ".ssh", false},
      {"below a hidden folder", home / ".ssh", home / ".ssh" / "keys", false},
      {"a hidden folder below a sound pick", dir_ / "Projects", dir_ / "Projects" / ".git", false},
      {"the data folder below a sound pick", dir_ / "Projects", dir_ / "Projects" / "share" / "apps", false},
      {"the settings folder", dir_ / "config", dir_ / "config", false},
      {"a sound pick", dir_ / "Projects", dir_ / "Projects" / "src", true},
      {"below a hidden folder outside home", mounted, mounted / "photos", outside_home},
      {"a hidden folder below a sound pick outside home", mounted, mounted / ".thumbnails", false},
  };
  const fs::path record = dir_ / "appdata" / "keltrove-desktop-client" / "picked-folders.json";
  // The first round picks through the dialog; the second writes the same list as a record before a
  // fresh client is built.
  for (bool from_record : {false, true}) {
    base::Json list = base::Json::array();
    for (const auto& c : cases) list.push_back(c.picked.string());
    // The record holds an object with a folders array of path strings.
    if (from_record) testing::write_file(record, base::Json{{"folders", list}}.dump());
    ShellApp client;
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (from_record ? ", from an old record" : ", picked now"));
      if (!from_record) {
        client.backend().set_folder_answer(std::optional<std::string>(c.picked.string()));
        ASSERT_TRUE(pick_folder(client.app(), client.state()));
        const auto kept = client.state().picked_folders.folders();
        // Only Projects, and the mounted folder when it is outside the home, are kept after
        // picking.
        EXPECT_EQ(std::find(kept.begin(), kept.end(), c.picked) != kept.end(),
                  c.picked == dir_ / "Projects" || (c.picked == mounted && outside_home));
      }
      const std::size_t dialogs = client.backend().save_dialogs().size();
      client.backend().set_save_answer(std::optional<std::string>());
      auto reply = prepare_download_target(client.app(), client.state(), "k.desktop", c.asked.string());
      ASSERT_TRUE(reply) << reply.error();
      if (c.lands) {
        EXPECT_EQ(*reply, (c.asked / "k.desktop").string());
      } else {
        EXPECT_TRUE(reply->is_null());
        EXPECT_EQ(client.backend().save_dialogs().size(), dialogs + 1);
      }
    }
  }
}

// A link planted at the target, before the first chunk or between chunks,
// never carries the bytes into the file it points at; nor does a file put in
// place of the one the first chunk created.
TEST_F(DownloadCommandsTest, PlantedEntriesAtTheTargetAreRefused) {
  const fs::path shared = dir_ / "shared";
  pick(shared);
  fs::create_directories(shared);
  const fs::path victim = dir_ / "victim";
  testing::write_file(victim, "secret");
  ::chmod(victim.c_str(), 0600);
  const std::string kLink = "The download target is a symbolic link; nothing was written to it.";
  const std::string kAppeared =
      "Something else appeared at the download target after it was prepared; nothing was written to it.";
  const std::string kReplaced =
      "The download target is no longer the file its first chunk created; nothing was written to it.";
  const std::string kNotAFile = "The download target is not a regular file; nothing was written to it.";

  // FreeName prepares through the picked shared folder; Dialog takes the path from the save
  // dialog's answer.
  enum class Prepared { FreeName, Dialog };
  struct Case {
    const char* name;
    Prepared prepared;
    bool after_first_chunk;
    std::function<void(const fs::path&)> plant;
    std::string error;
  };
  const auto link = [&victim](const fs::path& at) {
    fs::remove(at);
    fs::create_symlink(victim, at);
  };
  // A free name expects nothing at its path, so any link there reads as something that appeared; a
  // dialog path may already exist, so its entry is judged by type instead. After the first chunk,
  // a different entry reads as a replacement.
  const Case cases[] = {
      {"a link before the first chunk, free name", Prepared::FreeName, false, link, kAppeared},
      {"a link before the first chunk, dialog's name", Prepared::Dialog, false, link, kLink},
      {"a dangling link before the first chunk", Prepared::Dialog, false,
       [&](const fs::path& at) { fs::create_symlink(dir_ / "nowhere", at); }, kLink},
      {"a fifo before the first chunk", Prepared::Dialog, false,
       [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, kNotAFile},
      {"a link between chunks", Prepared::FreeName, true, link, kLink},
      {"another file between chunks", Prepared::FreeName, true,
       [](const fs::path& at) {
         const fs::path theirs = at.string() + ".theirs";
         testing::write_file(theirs, "theirs");
         fs::rename(theirs, at);
       },
       kReplaced},
      {"the file removed between chunks", Prepared::Dialog, true, [](const fs::path& at) { fs::remove(at); },
       kReplaced},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "report" + std::to_string(n++) + ".pdf";
    std::string path;
    if (c.prepared == Prepared::FreeName) {
      path = prepare_download_target(shell_.app(), state(), name, shared.string())->get<std::string>();
    } else {
      // The dialog's answer is the same path a free name would get, so both kinds share the
      // assertion below.
      shell_.backend().set_save_answer(std::optional<std::string>((shared / name).string()));
      path = prepare_download_target(shell_.app(), state(), name, std::nullopt)->get<std::string>();
    }
    ASSERT_EQ(path, (shared / name).string());
    if (c.after_first_chunk) {
      ASSERT_TRUE(write_download_chunk(state(), path, "aGk=", false));
    }
    c.plant(path);
    // Each planted entry is refused under both append flags.
    for (bool append : {true, false}) {
      auto written = write_download_chunk(state(), path, "ZXZpbA==", append);
      ASSERT_FALSE(written) << append;
      EXPECT_EQ(written.error(), c.error) << append;
    }
    EXPECT_EQ(testing::read_file(victim), "secret");
    // Writing through the dangling link did not create its target.
    EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
  }

  // The first chunk's own file takes every later chunk, whichever flag it has.
  const auto path = prepare_download_target(shell_.app(), state(), "fine.pdf", shared.string())->get<std::string>();
  // Once the first chunk has created the file, append false truncates it again and true adds to
  // it.
  ASSERT_TRUE(write_download_chunk(state(), path, "aGk=", false));
  ASSERT_TRUE(write_download_chunk(state(), path, "IQ==", true));
  EXPECT_EQ(testing::read_file(path), "hi!");
  ASSERT_TRUE(write_download_chunk(state(), path, "aGk=", false));
  EXPECT_EQ(testing::read_file(path), "hi");
}

// A local program that can write in the download folder swaps one of its
// folders for a link to the login's autostart folder, over and over, beside
// the first chunks of many downloads: no chunk lands outside the folder,
// whichever way each race goes.
TEST_F(DownloadCommandsTest, AFolderSwappedForALinkTakesNoChunkOutOfTheFolder) {
  const fs::path race = downloads() / "race";
  const fs::path hold = downloads() / "race.held";
  const fs::path autostart = dir_ / "config" / "autostart";
  fs::create_directories(race);
  fs::create_directories(autostart);
  // Many downloads give many chances for the swap to race a first chunk.
  constexpr int kDownloads = 1500;
  std::vector<std::string> paths;
  // Registered directly, all inside the folder being swapped.
  for (int i = 0; i < kDownloads; ++i) paths.push_back(prepare(race / ("f" + std::to_string(i) + ".desktop")));
  std::atomic<bool> stop{false};
  // A chunk that finds the folder missing makes it again; the swapper then
  // leaves the folder it held under its held name and goes on.
  std::thread swapper([&] {
    for (int round = 0; !stop.load(); ++round) {
      const fs::path held = hold.string() + std::to_string(round);
      // A failed rename, for instance when the folder is missing, skips the round.
      if (::rename(race.c_str(), held.c_str()) != 0) continue;
      // The link exists only between these two calls, then the held folder is renamed back.
      if (::symlink(autostart.c_str(), race.c_str()) == 0) ::unlink(race.c_str());
      (void)::rename(held.c_str(), race.c_str());
    }
  });
  int written = 0;
  // Counts the writes that succeeded; failures are allowed, since the folder may be gone or
  // swapped.
  for (const auto& path : paths) written += write_download_chunk(state(), path, "aGk=", false) ? 1 : 0;
  stop = true;
  swapper.join();
  // No chunk reached the autostart folder.
  EXPECT_TRUE(fs::is_empty(autostart));
  int found = 0;
  // Regular files anywhere under the download folder, including folders left under held names,
  // must number exactly the successful writes.
  for (const auto& entry : fs::recursive_directory_iterator(downloads())) found += entry.is_regular_file() ? 1 : 0;
  EXPECT_EQ(found, written) << "every chunk written landed in the download folder";
}

// The file manager variable sends each request as one JSON line to a log file instead of a running
// file manager; requests() reads them back in order.
class OpenDownloadsFolderTest : public DownloadCommandsTest {
 protected:
  std::vector<base::Json> requests() {
    std::vector<base::Json> out;
    std::ifstream in(log_path_);
    for (std::string line; std::getline(in, line);) out.push_back(base::Json::parse(line));
    return out;
  }
  // The expected shape of one logged request: a method and a one-element uris array.
  base::Json request(const std::string& method, const std::string& uri) {
    return base::Json{{"method", method}, {"uris", base::Json::array({uri})}};
  }
  // A plain prefix, valid only for paths that need no percent-encoding.
  std::string uri(const fs::path& path) { return "file://" + path.string(); }

  fs::path log_path_ = dir_ / "file-manager.log";
  EnvGuard log_{platform::kFileManagerLogVariable, log_path_.string()};
};

TEST_F(OpenDownloadsFolderTest, SelectsFilesAndOpensFolders) {
  fs::create_directories(downloads());
  testing::write_file(dir_ / "report.pdf", "x");
  fs::create_directories(dir_ / "folder");
  // A file, a folder with spaces around it, a missing file, no path and a blank path.
  const std::optional<std::string> inputs[] = {
      (dir_ / "report.pdf").string(),
      " " + (dir_ / "folder").string() + " ",
      (dir_ / "missing.pdf").string(),
      std::nullopt,
      "   ",
  };
  for (const auto& input : inputs) {
    auto reply = open_downloads_folder(input);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_TRUE(reply->is_null());
  }
  // A file is shown selected in its folder; a folder is opened; a missing file opens its parent;
  // no path or a blank one opens the download folder.
  EXPECT_EQ(requests(), (std::vector<base::Json>{
                            request("ShowItems", uri(dir_ / "report.pdf")),
                            request("ShowFolders", uri(dir_ / "folder")),
                            request("ShowFolders", uri(dir_.path())),
                            request("ShowFolders", uri(downloads())),
                            request("ShowFolders", uri(downloads())),
                        }));
}

TEST_F(OpenDownloadsFolderTest, PathsArePercentEncodedIntoTheUri) {
  const fs::path odd = dir_ / "a b%c'd\"e\\f\xC3\xBC.txt";
  testing::write_file(odd, "x");
  ASSERT_TRUE(open_downloads_folder(odd.string()));
  // Space, '%', quote marks, backslash and each non-ASCII byte become %XX; file_uri also drops "."
  // and ".." parts and encodes '?' and '#'.
  EXPECT_EQ(requests(), std::vector<base::Json>{request("ShowItems", uri(dir_.path()) + "/a%20b%25c%27d%22e%5Cf%C3%BC.txt")});
  EXPECT_EQ(platform::file_uri("/x/./y/../z ?#"), "file:///x/z%20%3F%23");
}

// No session bus and no folder handler: the command fails and says so.
TEST(OpenDownloadsFolderBus, NeitherServiceNorHandlerIsAFailure) {
  TempDir empty;
  // Unsetting the log variable sends the request the real way; the bus address names a socket that
  // does not exist.
  EnvGuard no_log(platform::kFileManagerLogVariable, std::nullopt);
  EnvGuard bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (empty.path() / "no-bus").string());
  // Empty data and config folders leave no folder handler to fall back on.
  EnvGuard data_home("XDG_DATA_HOME", (empty.path() / "data").string());
  EnvGuard data_dirs("XDG_DATA_DIRS", (empty.path() / "data").string());
  EnvGuard config_home("XDG_CONFIG_HOME", (empty.path() / "config").string());
  EnvGuard config_dirs("XDG_CONFIG_DIRS", (empty.path() / "config").string());
  const auto opened = open_downloads_folder(empty.path().string());
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().starts_with("No file manager could show the folder: ")) << opened.error();
}

}  // namespace
}  // namespace keltrove::shell
