#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <fstream>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "platform/file_manager.hpp"
#include "shell/commands.hpp"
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
  auto promise = std::make_shared<std::promise<CommandResult>>();
  auto answer = promise->get_future();
  start([promise](CommandResult result) { promise->set_value(std::move(result)); });
  if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "no reply";
    return base::command_error("no reply");
  }
  return answer.get();
}

CommandResult prepare_download_target(framework::App& app, lib::AppState& state, const std::string& name,
                                      const std::optional<std::string>& directory) {
  return await_reply([&](Reply reply) { shell::prepare_download_target(app, state, name, directory, reply); });
}

CommandResult pick_folder(framework::App& app) {
  return await_reply([&](Reply reply) { shell::pick_folder(app, reply); });
}

class DownloadCommandsTest : public ::testing::Test {
 protected:
  lib::AppState& state() { return shell_.state(); }
  PreparedTargets& targets() { return shell_.state().prepared_targets; }
  std::string prepare(const fs::path& path, PreparedTargetKind kind = PreparedTargetKind::Download) {
    auto registered = register_prepared_target(targets(), path.string(), kind);
    EXPECT_TRUE(registered) << registered.error();
    return registered.value_or("");
  }
  bool registered(const std::string& path) {
    auto map = targets().lock();
    return (*map)->contains(path);
  }
  void set_extra(const std::string& key, base::Json value) {
    (*state().stored_preferences.lock())->extra[key] = std::move(value);
  }
  fs::path downloads() const { return dir_.path() / "Downloads"; }

  TempDir dir_;
  EnvGuard profile_name_{"USERPROFILE", dir_.path().string()};
  ShellApp shell_;
};

TEST_F(DownloadCommandsTest, WriteChunkCreatesTruncatesAndAppends) {
  const auto file = prepare(dir_ / "deep/er/report.pdf");
  auto reply = write_download_chunk(state(), file, "aGVsbG8=", true);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_TRUE(reply->is_null());
  EXPECT_EQ(testing::read_file(file), "hello");
  ASSERT_TRUE(write_download_chunk(state(), file, "IHdvcmxk", true));
  EXPECT_EQ(testing::read_file(file), "hello world");
  ASSERT_TRUE(write_download_chunk(state(), "  " + file + "\n", "Ynll", false));
  EXPECT_EQ(testing::read_file(file), "bye");
  ASSERT_TRUE(write_download_chunk(state(), file, "", false));
  EXPECT_EQ(testing::read_file(file), "");
  EXPECT_TRUE(registered(file));  // writing never changes the registry
}

TEST_F(DownloadCommandsTest, UpdateTargetsAreWritableToo) {
  const auto file = prepare(dir_ / "updates/setup.exe", PreparedTargetKind::Update);
  ASSERT_TRUE(write_download_chunk(state(), file, "TVo=", false));
  EXPECT_EQ(testing::read_file(file), "MZ");
}

TEST_F(DownloadCommandsTest, WriteChunkChecksDataThenTargetThenFileSystem) {
  const auto file = prepare(dir_ / "a.bin");
  const std::string unprepared = (dir_ / "b.bin").string();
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
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(fs::exists(unprepared));

  // A folder where the file should be: the system's own text.
  fs::create_directories(file);
  EXPECT_EQ(write_download_chunk(state(), file, "aGk=", false).error(), "Is a directory (os error 21)");
  // A file where the parent folder should be.
  testing::write_file(dir_ / "blocker", "x");
  const auto nested = prepare(dir_ / "blocker/inner.bin");
  EXPECT_EQ(write_download_chunk(state(), nested, "aGk=", false).error(), "Not a directory (os error 20)");

  targets().mark_failed();
  EXPECT_EQ(write_download_chunk(state(), file, "aGk=", false).error(), "Prepared target lock failed.");
}

TEST_F(DownloadCommandsTest, AbortDeletesTheFileAndForgetsThePath) {
  const auto file = prepare(dir_ / "partial.zip");
  testing::write_file(file, "half");
  auto reply = abort_download_file(state(), " " + file + " ");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_TRUE(reply->is_null());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(registered(file));
  EXPECT_EQ(write_download_chunk(state(), file, "aGk=", false).error(),
            "Target path was not prepared by the desktop client.");

  // Nothing written yet: only forgotten.
  const auto never_written = prepare(dir_ / "never.zip", PreparedTargetKind::Update);
  ASSERT_TRUE(abort_download_file(state(), never_written));
  EXPECT_FALSE(registered(never_written));
}

TEST_F(DownloadCommandsTest, AbortRefusalsLeaveEverythingInPlace) {
  EXPECT_EQ(abort_download_file(state(), (dir_ / "other.zip").string()).error(),
            "Target path was not prepared by the desktop client.");

  // A folder at the path is not deleted and stays registered.
  const auto folder = prepare(dir_ / "folder.zip");
  fs::create_directories(fs::path(folder) / "inside");
  EXPECT_EQ(abort_download_file(state(), folder).error(), "Is a directory (os error 21)");
  EXPECT_TRUE(fs::exists(fs::path(folder) / "inside"));
  EXPECT_TRUE(registered(folder));

  // A blank path does nothing, not even take the lock.
  targets().mark_failed();
  auto blank = abort_download_file(state(), "  \t");
  ASSERT_TRUE(blank);
  EXPECT_TRUE(blank->is_null());
  EXPECT_EQ(abort_download_file(state(), folder).error(), "Prepared target lock failed.");
}

TEST_F(DownloadCommandsTest, PrepareUsesTheGivenDirectoryWithACleanUniqueName) {
  const fs::path folder = dir_ / "chosen";
  auto first = prepare_download_target(shell_.app(), state(), "re:port?.pdf", "  " + folder.string() + "  ");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, (folder / "re_port_.pdf").string());
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_FALSE(fs::exists(folder / "re_port_.pdf"));  // only the path is prepared
  {
    auto map = targets().lock();
    EXPECT_EQ((*map)->at(first->get<std::string>()), PreparedTargetKind::Download);
  }
  // A second preparation before the first file exists gets its own path; an
  // existing file is skipped too.
  auto second = prepare_download_target(shell_.app(), state(), "re:port?.pdf", folder.string());
  EXPECT_EQ(*second, (folder / "re_port_ (1).pdf").string());
  testing::write_file(folder / "re_port_ (2).pdf", "x");
  auto third = prepare_download_target(shell_.app(), state(), "re:port?.pdf", folder.string());
  EXPECT_EQ(*third, (folder / "re_port_ (3).pdf").string());
  EXPECT_TRUE(shell_.backend().save_dialogs().empty());
}

TEST_F(DownloadCommandsTest, PrepareFallsBackToThePreferenceThenTheDialog) {
  const fs::path preferred = dir_ / "preferred";
  set_extra("download_default_directory", "  " + preferred.string() + " ");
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
  EXPECT_EQ(dialogs[0].title, "Download speichern");
  EXPECT_EQ(dialogs[0].file_name, "b_c.txt");
  EXPECT_EQ(dialogs[0].start_folder, downloads().string());

  // The dialog's path is taken as it is, even when a file is there.
  testing::write_file(picked, "old");
  reply = prepare_download_target(shell_.app(), state(), "b/c.txt", std::nullopt);
  EXPECT_EQ(*reply, picked.string());
}

TEST_F(DownloadCommandsTest, PrepareDialogCancelFailureAndMissingStartFolder) {
  shell_.backend().set_save_answer(std::optional<std::string>());
  auto reply = prepare_download_target(shell_.app(), state(), "a.txt", std::nullopt);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_TRUE(reply->is_null());
  EXPECT_TRUE((*targets().lock())->empty());
  ASSERT_EQ(shell_.backend().save_dialogs().size(), 1u);
  EXPECT_FALSE(shell_.backend().save_dialogs()[0].start_folder.has_value());  // no Downloads folder yet

  shell_.backend().set_save_answer(std::unexpected(std::string("no portal")));
  EXPECT_EQ(prepare_download_target(shell_.app(), state(), "a.txt", std::nullopt).error(), "no portal");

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
  for (const auto& value : {base::Json("false"), base::Json(0), base::Json(nullptr), base::Json(true)}) {
    set_extra("download_prompt_each_time", value);
    shell_.backend().set_save_answer(std::optional<std::string>());
    EXPECT_TRUE(prepare_download_target(shell_.app(), state(), "a.txt", std::nullopt)->is_null()) << value.dump();
  }
  EXPECT_EQ(shell_.backend().save_dialogs().size(), 4u);

  set_extra("download_prompt_each_time", false);
  auto reply = prepare_download_target(shell_.app(), state(), "a.txt", std::nullopt);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, (downloads() / "a.txt").string());
  EXPECT_TRUE(fs::is_directory(downloads()));
  EXPECT_EQ(shell_.backend().save_dialogs().size(), 4u);
}

TEST_F(DownloadCommandsTest, PrepareLockFailures) {
  state().stored_preferences.mark_failed();
  EXPECT_EQ(prepare_download_target(shell_.app(), state(), "a.txt", dir_.path().string()).error(),
            "Preferences lock failed.");
  ShellApp other;
  other.state().prepared_targets.mark_failed();
  EXPECT_EQ(prepare_download_target(other.app(), other.state(), "a.txt", dir_.path().string()).error(),
            "Prepared target lock failed.");
}

TEST_F(DownloadCommandsTest, PickFolderRepliesThePathOrNull) {
  shell_.backend().set_folder_answer(std::optional<std::string>("/home/me/Sync"));
  EXPECT_EQ(*pick_folder(shell_.app()), "/home/me/Sync");
  shell_.backend().set_folder_answer(std::optional<std::string>());
  EXPECT_TRUE(pick_folder(shell_.app())->is_null());
}

class OpenDownloadsFolderTest : public DownloadCommandsTest {
 protected:
  std::vector<base::Json> requests() {
    std::vector<base::Json> out;
    std::ifstream in(log_path_);
    for (std::string line; std::getline(in, line);) out.push_back(base::Json::parse(line));
    return out;
  }
  base::Json request(const std::string& method, const std::string& uri) {
    return base::Json{{"method", method}, {"uris", base::Json::array({uri})}};
  }
  std::string uri(const fs::path& path) { return "file://" + path.string(); }

  fs::path log_path_ = dir_ / "file-manager.log";
  EnvGuard log_{platform::kFileManagerLogVariable, log_path_.string()};
};

TEST_F(OpenDownloadsFolderTest, SelectsFilesAndOpensFolders) {
  fs::create_directories(downloads());
  testing::write_file(dir_ / "report.pdf", "x");
  fs::create_directories(dir_ / "folder");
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
  EXPECT_EQ(requests(), std::vector<base::Json>{request("ShowItems", uri(dir_.path()) + "/a%20b%25c%27d%22e%5Cf%C3%BC.txt")});
  EXPECT_EQ(platform::file_uri("/x/./y/../z ?#"), "file:///x/z%20%3F%23");
}

// No session bus and no folder handler: the command fails and says so.
TEST(OpenDownloadsFolderBus, NeitherServiceNorHandlerIsAFailure) {
  TempDir empty;
  EnvGuard no_log(platform::kFileManagerLogVariable, std::nullopt);
  EnvGuard bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (empty.path() / "no-bus").string());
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
