// Uploads against the stand-in drive server.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <thread>

#include "cloud_drive_windows/placeholder_toolkit.hpp"
#include "cloud_drive_windows/refresh.hpp"
#include "cloud_drive_windows/uploads.hpp"
#include "platform/cloud_files/driver.hpp"
#include "platform/cloud_files/path_rules.hpp"
#include "support/stand_in_drive.hpp"
#include "support/test_support.hpp"

namespace keltrove::cloud_drive {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class UploadTest : public ::testing::Test {
 protected:
  UploadTest() : server(dir / "local", dir / "remote", dir / "work") { start_drive(); }
  void start_drive(DriveClock clock = {}) {
    const std::string root = fs::canonical(dir / "local").string();
    drive = std::make_shared<CloudDrive>(
        root, root, make_dav_client(server.port(), server.secret()),
        std::make_shared<const DriveLogFunction>(
            [this](const std::string& level, const std::string& message) { lines.emplace_back(level, message); }),
        1, false, std::move(clock));
  }
  // As the loop hands a path over.
  void run_upload(const std::string& name) {
    const fs::path path = fs::path(drive->root) / name;
    (*drive->uploads_in_flight.lock())->insert(path.string());
    ++drive->uploading;
    upload_worker(drive, path, {name});
    EXPECT_EQ(drive->uploading, 0u);
    EXPECT_TRUE((*drive->uploads_in_flight.lock())->empty());
  }
  std::vector<std::string> warnings() {
    std::vector<std::string> out;
    for (auto& [level, text] : lines) {
      if (level == "warning") out.push_back(text);
    }
    return out;
  }

  keltrove::testing::TempDir dir;
  testing::StandInDrive server;
  std::shared_ptr<CloudDrive> drive;
  std::vector<std::pair<std::string, std::string>> lines;
};

TEST_F(UploadTest, PlainFileBecomesAnInSyncPlaceholderWithTheServersIdentity) {
  keltrove::testing::write_file(dir / "local" / "a b.txt", "content");
  run_upload("a b.txt");
  EXPECT_EQ(keltrove::testing::read_file(dir / "remote" / "a b.txt"), "content");
  auto state = local_placeholder_state(fs::path(drive->root) / "a b.txt");
  ASSERT_TRUE(state.has_value());
  EXPECT_TRUE(state->is_placeholder);
  EXPECT_TRUE(state->in_sync);
  EXPECT_FALSE(state->partial) << "the data stays on disk";
  auto entry = dav_propfind_entry(drive->dav, {"a b.txt"});
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(state->identity, placeholder_identity(*entry));
  EXPECT_TRUE(warnings().empty());
  EXPECT_EQ(lines.back().second, "cloud drive: upload finished");
  json put;
  for (const json& r : server.requests(3))
    if (r["method"] == "PUT") put = r;
  ASSERT_EQ(put["method"], "PUT");
  EXPECT_EQ(put["headers"]["mtime"], std::to_string(state->modified_ms));

  // Edited locally: uploaded again and given the new identity.
  keltrove::testing::write_file(dir / "local" / "a b.txt", "content, longer");
  run_upload("a b.txt");
  auto again = local_placeholder_state(fs::path(drive->root) / "a b.txt");
  EXPECT_TRUE(again->in_sync);
  EXPECT_NE(again->identity, state->identity);
  EXPECT_EQ(keltrove::testing::read_file(dir / "local" / "a b.txt"), "content, longer");
}

// A save can land after the upload's last look at the file and before it is
// marked in sync. Marked anyway, the save would count as the server's version
// and never go up (a later refresh could even drop it).
TEST_F(UploadTest, ASaveJustBeforeTheFileIsMarkedInSyncStaysALocalChange) {
  struct Case {
    const char* what;
    bool placeholder;  // a placeholder edited locally, else a plain new file
    const char* marking_call;
  };
  const Case cases[] = {
      {"a new file", false, "CONVERT"},
      {"an edited placeholder", true, "UPDATE"},
  };
  for (const Case& c : cases) {
    const std::string name = std::string(c.placeholder ? "edited" : "new") + ".txt";
    const fs::path path = fs::path(drive->root) / name;
    keltrove::testing::write_file(path, "first text");
    if (c.placeholder) {
      ASSERT_TRUE(platform::cloud_files::convert_to_placeholder(path, "f\x1fid\x1f" "10-1-x", 0).has_value());
    }
    // The same size, so only the write's time tells.
    platform::cloud_files::driver::set_pause_hook([&](const platform::cloud_files::driver::LoggedCall& call) {
      if (call.kind != c.marking_call || call.path != path.string()) return;
      // Past the file system's clock tick, so the write moves the time.
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      keltrove::testing::write_file(path, "saved text");
    });
    run_upload(name);
    platform::cloud_files::driver::set_pause_hook(nullptr);
    auto state = local_placeholder_state(path);
    ASSERT_TRUE(state.has_value()) << c.what;
    EXPECT_FALSE(state->is_placeholder && state->in_sync) << c.what << ": the save counts as the server's version";
    EXPECT_TRUE((*drive->changed.lock())->contains(path.string())) << c.what << ": the save is not uploaded";
    EXPECT_EQ(keltrove::testing::read_file(path), "saved text") << c.what;
    EXPECT_TRUE(warnings().empty()) << c.what;
    // The save is the newer version of what went up, not another file.
    run_upload(name);
    EXPECT_EQ(keltrove::testing::read_file(dir / "remote" / name), "saved text") << c.what;
    EXPECT_TRUE(local_placeholder_state(path)->in_sync) << c.what;
    EXPECT_TRUE(warnings().empty()) << c.what;
  }
}

// A file this device never had in sync is new to the server, so a server
// item of its name is another one (saved elsewhere since the last refresh,
// or the original of a copy left in the folder before the drive was added):
// it is never replaced. A file the device had in sync and edited is that
// file's newer version and replaces it.
TEST_F(UploadTest, AFileNeverInSyncNeverReplacesTheServersItemOfItsName) {
  const fs::path local = dir / "local";
  const fs::path remote = dir / "remote";
  std::tm at{};
  at.tm_year = 2026 - 1900;
  at.tm_mon = 11;
  at.tm_mday = 16;
  at.tm_hour = 9;
  at.tm_min = 5;
  at.tm_sec = 7;
  at.tm_isdst = -1;
  const auto now = std::chrono::system_clock::from_time_t(std::mktime(&at));
  DriveClock clock;
  clock.system = [now] { return now; };
  start_drive(std::move(clock));
  const std::string stamp = "2026-12-16 090507";
  enum class Local { Plain, PlainAsTheServersVersion, EditedPlaceholder };
  struct Case {
    const char* what;
    std::string name;
    Local local;
    bool server_folder = false;
    // Where the local bytes end up, locally and on the server; the server's
    // own item keeps its bytes unless it is the name itself.
    std::string kept;
  };
  const Case cases[] = {
      {"a new file meeting a server file", "notes.txt", Local::Plain, false,
       "notes (conflict " + stamp + ").txt"},
      {"a new file meeting a server folder", "Photos", Local::Plain, true, "Photos (conflict " + stamp + ")"},
      {"a copy that is the server's version", "same.txt", Local::PlainAsTheServersVersion, false, "same.txt"},
      {"a synced file edited here", "edited.txt", Local::EditedPlaceholder, false, "edited.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    lines.clear();
    (*drive->changed.lock())->clear();
    drive->refresh_requested = false;
    const fs::path path = local / c.name;
    if (c.server_folder) {
      fs::create_directories(remote / c.name);
      testing::write_file(remote / c.name / "inside.jpg", "server's photo");
    } else {
      testing::write_file(remote / c.name, "server's " + c.name);
    }
    auto theirs = dav_propfind_entry(drive->dav, {c.name});
    ASSERT_TRUE(theirs.has_value());
    const std::string mine = c.local == Local::PlainAsTheServersVersion ? "server's " + c.name : "mine: " + c.name;
    testing::write_file(path, mine);
    if (c.local == Local::PlainAsTheServersVersion) {
      const struct timespec times[2] = {{0, UTIME_OMIT},
                                        {theirs->modified / 1000, (theirs->modified % 1000) * 1000000}};
      ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
    if (c.local == Local::EditedPlaceholder) {
      ASSERT_TRUE(platform::cloud_files::convert_to_placeholder(path, placeholder_identity(*theirs), 0).has_value());
    }
    const std::size_t before = server.requests().size();
    run_upload(c.name);
    if (c.kept != c.name) {
      // Kept beside the server's item, which shows under its own name at the
      // next refresh; the kept file goes up as a new one.
      EXPECT_FALSE(fs::exists(path));
      EXPECT_EQ(testing::read_file(local / c.kept), mine);
      EXPECT_EQ(warnings(), std::vector<std::string>{"warning: the server holds another item named " + c.name +
                                                     "; the file of that name on this device is kept beside it as " +
                                                     c.kept + " and uploaded as a new file."});
      EXPECT_TRUE(drive->refresh_requested);
      EXPECT_TRUE((*drive->changed.lock())->contains((local / c.kept).string()));
      run_upload(c.kept);
      EXPECT_EQ(testing::read_file(remote / c.kept), mine);
      EXPECT_TRUE(local_placeholder_state(local / c.kept)->in_sync);
    } else {
      EXPECT_TRUE(warnings().empty());
      EXPECT_EQ(testing::read_file(remote / c.name), mine);
      auto state = local_placeholder_state(path);
      EXPECT_TRUE(state->is_placeholder && state->in_sync);
      EXPECT_EQ(testing::read_file(path), mine);
    }
    if (c.server_folder) {
      EXPECT_EQ(testing::read_file(remote / c.name / "inside.jpg"), "server's photo");
    } else if (c.kept != c.name) {
      EXPECT_EQ(testing::read_file(remote / c.name), "server's " + c.name);
    }
    const auto requests = server.requests();
    bool put_under_the_name = false;
    for (std::size_t i = before; i < requests.size(); ++i)
      put_under_the_name = put_under_the_name || (requests[i]["method"] == "PUT" && requests[i]["path"] == "/" + c.name);
    EXPECT_EQ(put_under_the_name, c.local == Local::EditedPlaceholder)
        << "only an edit of the server's own item goes up under its name";
  }
}

// A placeholder edited here goes up over the server's file only while the
// server still holds the version it was based on. Another device's newer
// version stays under the name; the edit is kept beside it and goes up as a
// new file, and one warning names both.
TEST_F(UploadTest, AnEditNeverReplacesANewerVersionFromAnotherDevice) {
  const fs::path local = dir / "local";
  const fs::path remote = dir / "remote";
  struct Case {
    const char* what;
    std::string name;
    bool other_device_saved;
  };
  const Case cases[] = {
      {"the server still holds the version it was based on", "mine.txt", false},
      {"another device saved a newer version", "both.txt", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    lines.clear();
    (*drive->changed.lock())->clear();
    testing::write_file(remote / c.name, "version one");
    auto based_on = dav_propfind_entry(drive->dav, {c.name});
    ASSERT_TRUE(based_on.has_value());
    testing::write_file(local / c.name, "version one, edited here");
    ASSERT_TRUE(platform::cloud_files::convert_to_placeholder(local / c.name, placeholder_identity(*based_on), 0));
    if (c.other_device_saved) {
      testing::write_file(remote / c.name, "version two, from elsewhere");
      fs::last_write_time(remote / c.name, fs::file_time_type::clock::now() - std::chrono::minutes(5));
    }
    run_upload(c.name);
    if (!c.other_device_saved) {
      EXPECT_EQ(testing::read_file(remote / c.name), "version one, edited here");
      EXPECT_TRUE(local_placeholder_state(local / c.name)->in_sync);
      EXPECT_TRUE(warnings().empty());
      continue;
    }
    EXPECT_EQ(testing::read_file(remote / c.name), "version two, from elsewhere") << "the newer version stays";
    EXPECT_FALSE(fs::exists(local / c.name)) << "the name is left for the server's version";
    std::optional<fs::path> kept;
    for (const auto& item : fs::directory_iterator(local))
      if (item.path().filename().string().starts_with("both (conflict ")) kept = item.path();
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(testing::read_file(*kept), "version one, edited here");
    const std::string kept_name = kept->filename().string();
    ASSERT_EQ(warnings().size(), 1u);
    EXPECT_NE(warnings()[0].find(c.name), std::string::npos) << warnings()[0];
    EXPECT_NE(warnings()[0].find(kept_name), std::string::npos) << warnings()[0];
    EXPECT_TRUE(drive->refresh_requested) << "the refresh brings the server's version down";
    EXPECT_TRUE((*drive->changed.lock())->contains(kept->string()));
    run_upload(kept_name);
    EXPECT_EQ(testing::read_file(remote / kept_name), "version one, edited here") << "the edit went up as a new file";
    EXPECT_EQ(testing::read_file(remote / c.name), "version two, from elsewhere");
    EXPECT_TRUE(local_placeholder_state(*kept)->in_sync);
  }
}

// Every upload names what it was checked against: the version its copy was
// based on, or no item at all for a new file. The look already gives the
// etag, so no request is added. A change on the server between the look
// and the upload makes the server refuse it (412), and nothing is lost.
TEST_F(UploadTest, AnUploadRefusedForItsPreconditionLosesNothing) {
  const fs::path local = dir / "local";
  const fs::path remote = dir / "remote";
  enum class Then { Nothing, OtherSave, Removed, RefusedAnyway };
  struct Case {
    const char* what;
    std::string name;
    // An edit of a synced file, else a new one.
    bool edit;
    Then then;
    // The requests of the upload, in order.
    std::vector<std::string> requests;
    // Under the name on the server afterwards; a conflict copy holds this
    // device's version when the other device's stays.
    std::string on_server;
    bool conflict_copy;
    std::string warning;
  };
  const std::string mine = "edited here";
  const std::string theirs = "saved on the other device in between";
  const Case cases[] = {
      {"nothing in between: the same requests as ever", "plain.txt", true, Then::Nothing,
       {"PROPFIND", "PUT", "PROPFIND"}, mine, false, ""},
      {"another device saved the file", "saved.txt", true, Then::OtherSave, {"PROPFIND", "PUT", "PROPFIND"},
       theirs, true, "was changed on the server and on this device"},
      {"another device took a new file's name", "taken.txt", false, Then::OtherSave,
       {"PROPFIND", "PUT", "PROPFIND"}, theirs, true, "the server holds another item named"},
      {"another device deleted the file", "deleted.txt", true, Then::Removed,
       {"PROPFIND", "PUT", "PROPFIND", "PUT", "PROPFIND"}, mine, false, ""},
      {"refused while the server lists the version looked at", "refused.txt", true, Then::RefusedAnyway,
       {"PROPFIND", "PUT", "PROPFIND"}, "version one", false, "warning: upload failed: HTTP 412"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    lines.clear();
    (*drive->changed.lock())->clear();
    std::string based_on_etag;
    if (c.edit) {
      testing::write_file(remote / c.name, "version one");
      auto based_on = dav_propfind_entry(drive->dav, {c.name});
      ASSERT_TRUE(based_on.has_value());
      based_on_etag = based_on->etag;
      testing::write_file(local / c.name, mine);
      ASSERT_TRUE(platform::cloud_files::convert_to_placeholder(local / c.name, placeholder_identity(*based_on), 0));
    } else {
      testing::write_file(local / c.name, mine);
    }
    json fault = {{"method", "PROPFIND"}, {"path", "/" + c.name}, {"depth", "0"}, {"times", 1}};
    if (c.then == Then::OtherSave) fault["then"] = {{"write", "/" + c.name}, {"text", theirs}};
    if (c.then == Then::Removed) fault["then"] = {{"remove", "/" + c.name}};
    if (c.then == Then::RefusedAnyway) fault = {{"method", "PUT"}, {"path", "/" + c.name}, {"status", 412}, {"times", 1}};
    server.faults(json::array({fault}));
    const std::size_t before = server.requests().size();
    run_upload(c.name);
    server.faults(json::array());

    const auto all = server.requests();
    std::vector<json> sent(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    std::vector<std::string> methods;
    for (const json& r : sent) methods.push_back(r.value("method", ""));
    EXPECT_EQ(methods, c.requests);
    ASSERT_GE(sent.size(), 2u);
    const json& put = sent[1]["headers"];
    if (c.edit) {
      EXPECT_EQ(put.value("ifMatch", ""), "\"" + based_on_etag + "\"") << "the version the copy was based on";
      EXPECT_FALSE(put.contains("ifNoneMatch"));
    } else {
      EXPECT_EQ(put.value("ifNoneMatch", ""), "*") << "the name must still be free";
      EXPECT_FALSE(put.contains("ifMatch"));
    }
    if (c.then == Then::Removed) {
      EXPECT_EQ(sent[3]["headers"].value("ifNoneMatch", ""), "*") << "tried again as a new file";
      EXPECT_EQ(sent[3].value("status", 0), 201);
    }

    EXPECT_EQ(testing::read_file(remote / c.name), c.on_server);
    std::optional<fs::path> kept;
    const std::string stem = fs::path(c.name).stem().string() + " (conflict ";
    for (const auto& item : fs::directory_iterator(local))
      if (item.path().filename().string().starts_with(stem)) kept = item.path();
    EXPECT_EQ(kept.has_value(), c.conflict_copy);
    if (kept) {
      EXPECT_EQ(testing::read_file(*kept), mine) << "this device's version is kept beside the other";
      EXPECT_FALSE(fs::exists(local / c.name)) << "the name is left for the server's version";
      EXPECT_TRUE((*drive->changed.lock())->contains(kept->string())) << "the conflict copy goes up";
    } else {
      EXPECT_EQ(testing::read_file(local / c.name), mine);
    }
    if (c.on_server == mine) {
      EXPECT_TRUE(local_placeholder_state(local / c.name)->in_sync);
    }
    if (c.warning.empty()) {
      EXPECT_TRUE(warnings().empty()) << warnings()[0];
    } else {
      ASSERT_EQ(warnings().size(), 1u);
      EXPECT_NE(warnings()[0].find(c.warning), std::string::npos) << warnings()[0];
      if (kept) {
        EXPECT_NE(warnings()[0].find(kept->filename().string()), std::string::npos) << warnings()[0];
      }
    }
  }
}

// The server answers that the file's folder is gone: another device renamed
// it (it keeps its id), or deleted it. The edit is not stranded.
TEST_F(UploadTest, AnEditWhoseFolderIsGoneOnTheServerStillReachesIt) {
  const fs::path local = dir / "local";
  const fs::path remote = dir / "remote";
  struct Case {
    const char* what;
    std::string folder;
    // The folder's name on the server afterwards; empty when it was deleted.
    std::string renamed_to;
    std::string warning;
  };
  const Case cases[] = {
      {"renamed elsewhere", "docs", "docs2",
       "warning: the folder docs was moved to docs2 on the server; docs/notes.txt is uploaded there as "
       "docs2/notes.txt."},
      {"deleted elsewhere", "plans", "",
       "warning: the folder plans is no longer on the server; it is made there again, and plans/notes.txt is "
       "uploaded into it."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    lines.clear();
    (*drive->changed.lock())->clear();
    fs::create_directories(remote / c.folder);
    testing::write_file(remote / c.folder / "notes.txt", "version one");
    auto folder = dav_propfind_entry(drive->dav, {c.folder});
    auto file = dav_propfind_entry(drive->dav, {c.folder, "notes.txt"});
    ASSERT_TRUE(folder.has_value() && file.has_value());
    fs::create_directories(local / c.folder);
    ASSERT_TRUE(platform::cloud_files::convert_to_placeholder(local / c.folder, placeholder_identity(*folder),
                                                              platform::cloud_files::kConvertFlagMarkInSync));
    testing::write_file(local / c.folder / "notes.txt", "version one, edited here");
    ASSERT_TRUE(platform::cloud_files::convert_to_placeholder(local / c.folder / "notes.txt",
                                                              placeholder_identity(*file), 0));
    if (c.renamed_to.empty()) {
      ASSERT_TRUE(dav_delete(drive->dav, {c.folder}, true).has_value());
    } else {
      ASSERT_TRUE(dav_move(drive->dav, {c.folder}, {c.renamed_to}, true).has_value());
    }
    const fs::path path = local / c.folder / "notes.txt";
    (*drive->uploads_in_flight.lock())->insert(path.string());
    ++drive->uploading;
    upload_worker(drive, path, {c.folder, "notes.txt"});
    if (c.renamed_to.empty()) {
      // Not in the listing around it, it may have moved under another
      // parent: it is made again only once a whole refresh has looked for it
      // across the tree and found it nowhere.
      EXPECT_TRUE(warnings().empty());
      EXPECT_FALSE(fs::exists(remote / c.folder)) << "made again before a refresh looked for it";
      EXPECT_TRUE(drive->refresh_requested.load());
      EXPECT_TRUE((*drive->changed.lock())->contains(path.string())) << "tried again later";
      refresh_folder(drive, drive->root, {}, true);
      (*drive->uploads_in_flight.lock())->insert(path.string());
      ++drive->uploading;
      upload_worker(drive, path, {c.folder, "notes.txt"});
    }
    EXPECT_EQ(warnings(), std::vector<std::string>{c.warning});
    const std::string now_in = c.renamed_to.empty() ? c.folder : c.renamed_to;
    const fs::path moved = local / now_in / "notes.txt";
    EXPECT_EQ(testing::read_file(moved), "version one, edited here");
    EXPECT_TRUE((*drive->changed.lock())->contains(moved.string())) << "recorded again, so it goes up";
    (*drive->uploads_in_flight.lock())->insert(moved.string());
    ++drive->uploading;
    upload_worker(drive, moved, {now_in, "notes.txt"});
    EXPECT_EQ(testing::read_file(remote / now_in / "notes.txt"), "version one, edited here");
    EXPECT_TRUE(local_placeholder_state(moved)->in_sync);
    if (!c.renamed_to.empty()) {
      EXPECT_FALSE(fs::exists(remote / c.folder)) << "no second folder of the old name";
    }
  }
}

TEST_F(UploadTest, RefusedUploadsGiveTheirWarnings) {
  keltrove::testing::write_file(dir / "local" / "f.txt", "x");
  const std::pair<int, std::string> cases[] = {
      {507, kNoStorageWarning}, {423, kLockedWarning}, {500, "warning: upload failed: HTTP 500"}};
  for (const auto& [status, warning] : cases) {
    server.faults(json::array({{{"method", "PUT"}, {"status", status}}}));
    lines.clear();
    run_upload("f.txt");
    EXPECT_EQ(warnings(), std::vector<std::string>{warning});
    EXPECT_FALSE(local_placeholder_state(fs::path(drive->root) / "f.txt")->is_placeholder);
    EXPECT_TRUE((*drive->changed.lock())->empty()) << "not recorded again";
  }
}

TEST_F(UploadTest, AFileOpenForWritingWaitsForTheNextQuietPeriod) {
  keltrove::testing::write_file(dir / "local" / "busy.txt", "x");
  const fs::path path = fs::path(drive->root) / "busy.txt";
  auto writer = platform::cloud_files::driver::open_file(path, {}, true);
  ASSERT_TRUE(writer.has_value());
  run_upload("busy.txt");
  EXPECT_TRUE((*drive->changed.lock())->contains(path.string()));
  EXPECT_TRUE(server.requests().empty()) << "nothing was sent";
}

// The server has stored the file but not answered yet when the file goes
// out of sight: deleted, renamed, or the whole folder gone with a stopping
// drive. The upload never deletes on the server; what it sent stays there.
TEST_F(UploadTest, AFileThatVanishesDuringItsUploadIsNeverDeletedOnTheServer) {
  const fs::path local = dir / "local";
  const std::pair<std::string, std::function<void(const fs::path&)>> cases[] = {
      {"deleted", [](const fs::path& file) { fs::remove(file); }},
      {"renamed", [&](const fs::path& file) { fs::rename(file, local / "its new name.bin"); }},
      {"stopping", [&](const fs::path& file) {
         drive->stop = true;
         fs::rename(file, dir / "out of sight.bin");
       }}};
  for (const auto& [what, vanish] : cases) {
    SCOPED_TRACE(what);
    const std::string name = what + ".bin";
    const std::string content = "the new version of " + name;
    // The device's edit of the server's file.
    testing::write_file(dir / "remote" / name, "the old version");
    auto theirs = dav_propfind_entry(drive->dav, {name});
    ASSERT_TRUE(theirs.has_value());
    testing::write_file(local / name, content);
    ASSERT_TRUE(platform::cloud_files::convert_to_placeholder(local / name, placeholder_identity(*theirs), 0));
    server.faults(json::array({{{"method", "PUT"}, {"path", "/" + name}, {"answerDelayMs", 1500}}}));
    drive->refresh_requested = false;
    std::thread worker([&] { run_upload(name); });
    ASSERT_EQ(server.events("stored", 1).size(), 1u) << "the server has the file";
    vanish(local / name);
    worker.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // a DELETE would be logged by now
    for (const auto& request : server.requests()) EXPECT_NE(request["method"], "DELETE");
    fs::remove(dir / "work" / "dav.log");
    EXPECT_EQ(testing::read_file(dir / "remote" / name), content) << "the server keeps what it was sent";
    EXPECT_TRUE(drive->refresh_requested) << "the refresh decides what the folder shows";
    EXPECT_TRUE(warnings().empty());
    drive->stop = false;
  }
}

}  // namespace
}  // namespace keltrove::cloud_drive
