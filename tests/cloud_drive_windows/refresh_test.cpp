// The folder refresh against the stand-in drive server. The drive here is a
// bare record over the folder, with a clock the tests move, so the work loop
// never runs a refresh of its own meanwhile.
#include "cloud_drive_windows/refresh.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "cloud_drive_windows/dav_client.hpp"
#include "cloud_drive_windows/placeholder_toolkit.hpp"
#include "cloud_drive_windows/sought_folders.hpp"
#include "platform/cloud_files/cloud_files.hpp"
#include "platform/cloud_files/driver.hpp"
#include "platform/cloud_files/path_rules.hpp"
#include "support/stand_in_drive.hpp"
#include "support/test_support.hpp"

namespace keltrove::cloud_drive {
namespace {

namespace fs = std::filesystem;
namespace cf = platform::cloud_files;
namespace driver = platform::cloud_files::driver;
namespace rules = platform::cloud_files::path_rules;
using nlohmann::json;

RemoteComponents components_of(const std::string& relative) {
  RemoteComponents out;
  for (auto& piece : fs::path(relative)) out.push_back(piece.string());
  return out;
}

class RefreshTest : public ::testing::Test {
 protected:
  RefreshTest() : server(dir / "Keltrove", dir / "remote", dir / "work") {
    root = fs::canonical(dir / "Keltrove");
    DriveClock clock;
    clock.monotonic = [this] { return start_time + std::chrono::seconds(elapsed.load()); };
    auto sink = std::make_shared<const DriveLogFunction>([this](const std::string& level, const std::string& text) {
      std::lock_guard<std::mutex> lock(mutex);
      if (level == "warning") warning_lines.push_back(text);
    });
    drive = std::make_shared<CloudDrive>(root, rules::root_key(root), make_dav_client(server.port(), server.secret()),
                                         sink, static_cast<std::uint32_t>(::getpid()), false, clock);
  }
  ~RefreshTest() override { driver::set_pause_hook({}); }

  void refresh() { refresh_folder(drive, root, {}, true); }

  std::vector<std::string> warnings() {
    std::lock_guard<std::mutex> lock(mutex);
    return warning_lines;
  }
  std::set<std::string> changed() {
    std::set<std::string> out;
    auto map = drive->changed.lock();
    EXPECT_TRUE(map.has_value());
    for (auto& [path, time] : **map) out.insert(fs::relative(path, root).string());
    return out;
  }

  Entry entry_of(const std::string& relative) {
    auto entry = dav_propfind_entry(drive->dav, components_of(relative));
    EXPECT_TRUE(entry.has_value()) << relative;
    return entry.value_or(Entry{});
  }
  // A server file with a fixed modification time, so its etag changes with it.
  void server_file(const std::string& relative, const std::string& bytes, int minute = 0) {
    const fs::path path = dir / "remote" / relative;
    fs::create_directories(path.parent_path());
    testing::write_file(path, bytes);
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(24) + std::chrono::minutes(minute));
  }
  // The placeholder of a server item, as population makes it: in sync, a file
  // with no data on disk, a folder populated when asked.
  fs::path placeholder(const std::string& relative, bool populated = true) {
    const Entry entry = entry_of(relative);
    const fs::path local = root / relative;
    cf::PlaceholderCreateInfo info;
    info.relative_file_name = local.filename().string();
    info.fs_metadata = placeholder_fs_metadata(entry);
    info.file_identity = placeholder_identity(entry);
    info.flags = cf::kPlaceholderCreateFlagMarkInSync |
                 (populated ? cf::kPlaceholderCreateFlagDisableOnDemandPopulation : cf::kPlaceholderCreateFlagNone);
    auto made = cf::create_placeholders(local.parent_path(), std::span(&info, 1), cf::kCreateFlagNone);
    EXPECT_TRUE(made.has_value()) << relative << ": " << made.error().text();
    return local;
  }
  // An in-sync file placeholder whose data is all on disk (a file read once).
  fs::path hydrated(const std::string& relative, const std::string& bytes) {
    server_file(relative, bytes);
    const fs::path local = root / relative;
    testing::write_file(local, bytes);
    auto converted = cf::convert_to_placeholder(local, placeholder_identity(entry_of(relative)), cf::kConvertFlagMarkInSync);
    EXPECT_TRUE(converted.has_value()) << converted.error().text();
    return local;
  }
  std::string local_etag(const fs::path& path) {
    auto state = local_placeholder_state(path);
    if (!state) return "(none)";
    auto identity = parse_placeholder_identity(state->identity);
    if (!identity) return "(none)";
    auto* file = std::get_if<PlaceholderIdentity::File>(&identity->value);
    return file ? file->etag : "(folder)";
  }
  // The folder listings the server logged. It logs a request once its answer
  // has gone out, so this waits (bounded) until `at_least` are there.
  std::vector<json> listings(std::size_t at_least) {
    std::vector<json> out;
    for (int attempt = 0; attempt < 200; ++attempt) {
      out.clear();
      for (auto& r : server.requests()) {
        if (r.value("method", "") == "PROPFIND" && r["headers"].value("depth", "") == "1") out.push_back(r);
      }
      if (out.size() >= at_least) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return out;
  }
  std::size_t count_items(const fs::path& folder) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
  }

  testing::TempDir dir;
  testing::StandInDrive server;
  fs::path root;
  const DriveClock::Monotonic start_time = std::chrono::steady_clock::now();
  std::atomic<long> elapsed{0};
  std::mutex mutex;
  std::vector<std::string> warning_lines;
  std::shared_ptr<CloudDrive> drive;
};

// ---- vanished items ----------------------------------------------------------

// Another device renamed a folder: the server moved it with its id. The
// folder shows under its new name only, with what it holds (this device's
// own file too), whether or not the new name was shown here already; its
// items are neither kept as vanished nor warned of.
TEST_F(RefreshTest, AFolderRenamedElsewhereShowsUnderItsNewNameOnly) {
  constexpr int kPhotos = 26;
  for (const bool new_name_shown : {false, true}) {
    SCOPED_TRACE(new_name_shown ? "the new name shown already" : "the new name not shown yet");
    const std::string old_name = new_name_shown ? "Trip B" : "Trip A";
    const std::string new_name = old_name + " 2024";
    fs::create_directories(dir / "remote" / old_name);
    placeholder(old_name);
    for (int i = 0; i < kPhotos; ++i)
      hydrated(old_name + "/p" + std::to_string(i) + ".jpg", "photo " + std::to_string(i));
    testing::write_file(root / old_name / "mine.txt", "only here");
    ASSERT_TRUE(dav_move(drive->dav, {old_name}, {new_name}, true).has_value());
    if (new_name_shown) placeholder(new_name, false);
    const std::size_t warnings_before = warnings().size();

    refresh();
    refresh();

    EXPECT_FALSE(fs::exists(root / old_name));
    ASSERT_TRUE(fs::is_directory(root / new_name));
    EXPECT_EQ(count_items(root / new_name), static_cast<std::size_t>(kPhotos + 1));
    EXPECT_EQ(testing::read_file(root / new_name / "p0.jpg"), "photo 0");
    EXPECT_EQ(testing::read_file(root / new_name / "mine.txt"), "only here");
    EXPECT_EQ(warnings().size(), warnings_before);
  }
}

// Another device moved a folder under another parent: deeper, into a sibling
// folder, or shallower, so the walk meets the new place after the old one or
// before it. The folder shows at its new place only, with what it holds (this
// device's own file too); its items are neither guarded as vanished nor
// warned of, and no folder is listed twice.
TEST_F(RefreshTest, AFolderMovedUnderAnotherParentShowsThereOnly) {
  constexpr int kPhotos = 26;
  struct Case {
    const char* what;
    std::string from;
    std::string to;
  };
  const Case cases[] = {
      {"moved deeper", "deeper/Trip", "deeper/archive/2024/Trip"},
      {"moved into a sibling folder", "sibling/a/Trip", "sibling/b/Trip"},
      {"moved shallower", "shallower/archive/2024/Trip", "shallower/Trip"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every folder on the way to both places, shown and populated here.
    for (const std::string& relative : {c.from, fs::path(c.to).parent_path().string()}) {
      fs::path walked;
      for (const auto& piece : fs::path(relative)) {
        walked /= piece;
        fs::create_directories(dir / "remote" / walked);
        if (!fs::exists(root / walked)) placeholder(walked.string());
      }
    }
    for (int i = 0; i < kPhotos; ++i)
      hydrated(c.from + "/p" + std::to_string(i) + ".jpg", "photo " + std::to_string(i));
    testing::write_file(root / c.from / "mine.txt", "only here");
    ASSERT_TRUE(dav_move(drive->dav, components_of(c.from), components_of(c.to), true).has_value());
    const std::size_t warnings_before = warnings().size();
    const std::size_t listed_before = listings(0).size();

    refresh();
    refresh();

    EXPECT_FALSE(fs::exists(root / c.from));
    ASSERT_TRUE(fs::is_directory(root / c.to));
    EXPECT_EQ(count_items(root / c.to), static_cast<std::size_t>(kPhotos + 1));
    EXPECT_EQ(testing::read_file(root / c.to / "p0.jpg"), "photo 0");
    EXPECT_EQ(testing::read_file(root / c.to / "mine.txt"), "only here");
    EXPECT_TRUE(changed().contains(fs::path(c.to) / "mine.txt")) << "this device's file goes up from its new place";
    EXPECT_EQ(warnings().size(), warnings_before);
    std::map<std::string, int> listed;
    const auto now = listings(0);
    for (std::size_t i = listed_before; i < now.size(); ++i) ++listed[now[i].value("path", "")];
    for (const auto& [path, times] : listed) EXPECT_EQ(times, 2) << path << ": listed once per refresh";
  }
}

// A folder holding this device's own file moved into a folder never opened
// here, behind more such folders than one refresh may list to look for it:
// the refresh lists no more than it may, then keeps the folder as it did
// before (its own file goes up from there). A refresh that seeks nothing
// lists only the folders shown here.
TEST_F(RefreshTest, AFolderMovedIntoFoldersNeverOpenedIsLookedForWithinABound) {
  fs::create_directories(dir / "remote" / "Trip");
  placeholder("Trip");
  testing::write_file(root / "Trip" / "mine.txt", "only here");
  // Looked through breadth first and by name: these come before zz/.
  for (std::size_t i = 0; i < kSoughtFolderListings; ++i) {
    char name[8];
    std::snprintf(name, sizeof name, "n%03zu", i);
    fs::create_directories(dir / "remote" / name);
  }
  fs::create_directories(dir / "remote" / "zz" / "box");
  refresh();
  ASSERT_TRUE(fs::is_directory(root / "zz"));
  ASSERT_TRUE(local_placeholder_state(root / "zz").value_or(PlaceholderState{}).partial) << "zz/ was opened here";
  ASSERT_TRUE(dav_move(drive->dav, components_of("Trip"), components_of("zz/box/Trip"), true).has_value());
  const auto listed_since = [&](std::size_t from) {
    std::map<std::string, int> out;
    const auto now = listings(from);
    for (std::size_t i = from; i < now.size(); ++i) ++out[now[i].value("path", "")];
    return out;
  };
  const std::size_t before = listings(0).size();

  refresh();

  const auto listed = listed_since(before);
  std::size_t looked_through = 0;
  for (const auto& [path, times] : listed) {
    EXPECT_EQ(times, 1) << path;
    if (path.starts_with("/n")) ++looked_through;
  }
  EXPECT_EQ(looked_through, kSoughtFolderListings);
  EXPECT_FALSE(listed.contains("/zz")) << "listed past the bound";
  EXPECT_EQ(listed.size(), kSoughtFolderListings + 1) << "the top folder and the folders looked through";
  EXPECT_EQ(testing::read_file(root / "Trip" / "mine.txt"), "only here");
  EXPECT_TRUE(changed().contains("Trip/mine.txt")) << "this device's file goes up from where it was";

  const std::size_t again = listings(0).size();
  refresh();
  const auto relisted = listed_since(again);
  EXPECT_EQ(relisted.size(), 1u);
  EXPECT_TRUE(relisted.empty() || relisted.begin()->second == 1);
}

TEST_F(RefreshTest, TheMassDisappearanceGuardKeepsMoreThanHalfOfAtLeastTwenty) {
  struct Case {
    int placeholders;
    int vanished;
    bool kept;
  };
  const Case cases[] = {{19, 19, false}, {39, 20, true}, {40, 20, false}};
  for (const auto& c : cases) {
    const std::string folder = "case-" + std::to_string(c.placeholders) + "-" + std::to_string(c.vanished);
    fs::create_directories(dir / "remote" / folder);
    placeholder(folder);
    for (int i = 0; i < c.placeholders; ++i) {
      const std::string name = folder + "/f" + std::to_string(i) + ".txt";
      server_file(name, "x");
      placeholder(name);
    }
    for (int i = 0; i < c.vanished; ++i) fs::remove(dir / "remote" / folder / ("f" + std::to_string(i) + ".txt"));
    const std::size_t warnings_before = warnings().size();

    // This folder alone; twice, as the loop refreshes again and again.
    refresh_folder(drive, root / folder, {folder}, false);
    refresh_folder(drive, root / folder, {folder}, false);

    const auto left = count_items(root / folder);
    const auto now = warnings();
    if (c.kept) {
      EXPECT_EQ(left, static_cast<std::size_t>(c.placeholders)) << folder;
      ASSERT_EQ(now.size(), warnings_before + 1) << folder;
      EXPECT_EQ(now.back(), "warning: " + std::to_string(c.vanished) +
                                " items disappeared from a Keltrove folder at once; they are kept locally for safety.");
    } else {
      EXPECT_EQ(left, static_cast<std::size_t>(c.placeholders - c.vanished)) << folder;
      EXPECT_EQ(now.size(), warnings_before) << folder;
    }
  }
  EXPECT_TRUE(changed().empty());
}

// The guard counts every item a refresh would delete, those below a
// vanished folder too, against the placeholders that are there.
TEST_F(RefreshTest, TheMassDisappearanceGuardCountsWhatIsBelowAVanishedFolder) {
  struct Case {
    const char* what;
    int beside;     // in-sync files that stay on the server
    int below;      // in-sync files in the folder that vanishes
    int deeper;     // in-sync files in a folder below that one
    bool kept;
    int counted;    // the count the warning gives
  };
  const Case cases[] = {
      {"a folder of 30 beside 3", 3, 30, 0, true, 31},
      {"a folder of 10 holding a folder of 10, beside 5", 5, 10, 10, true, 22},
      {"a folder of 5 beside 40", 40, 5, 0, false, 0},
      {"a folder of 25 beside 60: not more than half", 60, 25, 0, false, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string folder = "case-" + std::to_string(n++);
    const std::string gone = folder + "/photos";
    fs::create_directories(dir / "remote" / gone / "deeper");
    placeholder(folder);
    placeholder(gone);
    if (c.deeper > 0) placeholder(gone + "/deeper");
    for (int i = 0; i < c.beside; ++i) hydrated(folder + "/f" + std::to_string(i) + ".txt", "beside");
    for (int i = 0; i < c.below; ++i) hydrated(gone + "/p" + std::to_string(i) + ".jpg", "photo " + std::to_string(i));
    for (int i = 0; i < c.deeper; ++i) hydrated(gone + "/deeper/d" + std::to_string(i) + ".jpg", "deeper");
    fs::remove_all(dir / "remote" / gone);
    const std::size_t warnings_before = warnings().size();

    refresh_folder(drive, root / folder, {folder}, false);

    const auto now = warnings();
    if (c.kept) {
      EXPECT_EQ(count_items(root / gone), static_cast<std::size_t>(c.below + (c.deeper > 0 ? 1 : 0)));
      if (c.deeper > 0) {
        EXPECT_EQ(count_items(root / gone / "deeper"), static_cast<std::size_t>(c.deeper));
      }
      EXPECT_EQ(testing::read_file(root / gone / "p0.jpg"), "photo 0");
      ASSERT_EQ(now.size(), warnings_before + 1);
      EXPECT_EQ(now.back(), "warning: " + std::to_string(c.counted) +
                                " items disappeared from a Keltrove folder at once; they are kept locally for safety.");
    } else {
      EXPECT_FALSE(fs::exists(root / gone));
      EXPECT_EQ(now.size(), warnings_before);
    }
    EXPECT_EQ(count_items(root / folder), static_cast<std::size_t>(c.beside + (c.kept ? 1 : 0)));
  }
  EXPECT_TRUE(changed().empty());
}

// Every item gone from the server's top folder at once, folders with trees
// among them, looks like the server's accident too.
TEST_F(RefreshTest, AnEmptiedTopFolderIsKept) {
  for (const std::string top : {"a", "b", "c", "d"}) {
    fs::create_directories(dir / "remote" / top);
    placeholder(top);
    for (int i = 0; i < 5; ++i) hydrated(top + "/f" + std::to_string(i) + ".txt", "in " + top);
  }
  for (const std::string file : {"x.txt", "y.txt", "z.txt"}) hydrated(file, file);
  for (const auto& item : fs::directory_iterator(dir / "remote")) fs::remove_all(item.path());

  refresh();

  EXPECT_EQ(count_items(root), 7u);
  EXPECT_EQ(testing::read_file(root / "d" / "f4.txt"), "in d");
  ASSERT_EQ(warnings().size(), 1u);
  EXPECT_EQ(warnings()[0],
            "warning: 27 items disappeared from a Keltrove folder at once; they are kept locally for safety.");
}

// A folder gone from the server takes along what was on the server, and
// nothing else: names never synchronised, edits not uploaded yet and files
// never uploaded stay in a folder of that name. What can go up is handed to
// the work loop (its upload finds where the folder went); one warning names
// what never goes up.
TEST_F(RefreshTest, AVanishedFolderTakesAlongOnlyWhatWasOnTheServer) {
  struct Case {
    const char* folder;
    // Items made here (relative to the folder), with their bytes.
    std::vector<std::pair<std::string, std::string>> only_here;
    // An in-sync file edited here and not uploaded yet.
    bool edited;
    // Named in the warning, and handed to the loop (relative to the folder).
    std::vector<std::string> named;
    std::vector<std::string> handed_on;
  };
  const Case cases[] = {
      {"synced", {}, false, {}, {}},
      {"litter",
       {{".DS_Store", "litter"}, {"draft.tmp", "a draft"}, {"movie.part", "half a film"}},
       false,
       {".DS_Store", "draft.tmp", "movie.part"},
       {}},
      {"ignored-folder", {{"build.tmp/output.bin", "built here"}}, false, {"build.tmp"}, {}},
      {"edited", {}, true, {}, {"inner/a.txt"}},
      {"never-uploaded", {{"inner/fresh.txt", "made here"}, {"~$lock.docx", "owner"}}, false, {"~$lock.docx"},
       {"inner/fresh.txt"}},
  };
  for (const Case& c : cases) {
    const std::string folder = c.folder;
    fs::create_directories(dir / "remote" / folder / "inner");
    placeholder(folder);
    placeholder(folder + "/inner");
    hydrated(folder + "/inner/a.txt", "alpha");
    server_file(folder + "/notes.txt", "notes");
    placeholder(folder + "/notes.txt");
    for (const auto& [name, bytes] : c.only_here) {
      fs::create_directories((root / folder / name).parent_path());
      testing::write_file(root / folder / name, bytes);
    }
    if (c.edited) testing::write_file(root / folder / "inner" / "a.txt", "my unsaved work");
    fs::remove_all(dir / "remote" / folder);
  }

  refresh();
  const auto warned = warnings();
  const auto handed = changed();
  // Nothing more comes of a second look.
  refresh();
  EXPECT_EQ(warnings(), warned);
  EXPECT_EQ(changed(), handed);

  std::size_t warned_folders = 0;
  std::set<std::string> all_handed_on;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    const std::string folder = c.folder;
    EXPECT_FALSE(fs::exists(dir / "remote" / folder));
    EXPECT_FALSE(fs::exists(root / folder / "notes.txt"));
    for (const auto& [name, bytes] : c.only_here) EXPECT_EQ(testing::read_file(root / folder / name), bytes) << name;
    if (c.edited) {
      EXPECT_EQ(testing::read_file(root / folder / "inner" / "a.txt"), "my unsaved work");
    } else {
      EXPECT_FALSE(fs::exists(root / folder / "inner" / "a.txt"));
    }
    for (const std::string& name : c.handed_on) all_handed_on.insert(folder + "/" + name);
    if (c.only_here.empty() && !c.edited) {
      EXPECT_FALSE(fs::exists(root / folder));
      continue;
    }
    const auto state = local_placeholder_state(root / folder);
    ASSERT_TRUE(state.has_value());
    EXPECT_TRUE(state->is_placeholder && !state->in_sync && !state->identity.empty());
    const auto warning = std::ranges::find_if(
        warned, [&](const std::string& w) { return w.starts_with("warning: the folder " + folder + " "); });
    if (c.named.empty()) {
      EXPECT_EQ(warning, warned.end()) << *warning;
      continue;
    }
    ++warned_folders;
    ASSERT_NE(warning, warned.end());
    for (const std::string& name : c.named)
      EXPECT_NE(warning->find(folder + "/" + name), std::string::npos) << *warning << " / " << name;
    for (const std::string& name : c.handed_on)
      EXPECT_EQ(warning->find(name), std::string::npos) << *warning << " / " << name;
  }
  EXPECT_EQ(warned.size(), warned_folders);
  EXPECT_EQ(handed, all_handed_on);
}

// A file gone from the server that a program holds open stays until the
// program has closed it: removed under it, it would take along what the
// program saves next.
TEST_F(RefreshTest, AVanishedFileAProgramHoldsOpenGoesOnlyAfterTheClose) {
  for (const std::string relative : {"held-here.txt", "gone/held-there.txt"}) {
    SCOPED_TRACE(relative);
    const fs::path parent = fs::path(relative).parent_path();
    if (!parent.empty()) {
      fs::create_directories(dir / "remote" / parent);
      placeholder(parent.string());
    }
    const fs::path file = hydrated(relative, "the server's");
    auto program = driver::open_file(file, {}, true);
    ASSERT_TRUE(program.has_value());
    fs::remove_all(dir / "remote" / *fs::path(relative).begin());

    refresh();
    EXPECT_EQ(testing::read_file(file), "the server's");

    driver::close_file(*program);
    refresh();
    EXPECT_FALSE(fs::exists(root / *fs::path(relative).begin()));
  }
  EXPECT_TRUE(warnings().empty());
  EXPECT_TRUE(changed().empty());
}

// Items the server replaced by ones of the other kind while a program holds
// them (a file, a folder with a file in it, such a folder that also holds
// what is only here) stay as they are, and asking for the next refresh at
// every pass would only list the folder again and again: it is asked for
// once the place is made free, after the close.
TEST_F(RefreshTest, AnItemHeldOpenWhoseKindChangedElsewhereAsksForNoRefreshUntilItsPlaceIsFree) {
  struct Case {
    std::string name;
    fs::path held;  // what the program holds, below the root
    bool folder_here;
  };
  const std::vector<Case> cases{{"was-a-file.txt", "was-a-file.txt", false},
                                {"was-a-folder", "was-a-folder/held.txt", true},
                                {"holds-mine", "holds-mine/held.txt", true}};
  std::vector<driver::OpenFile> programs;
  for (const Case& c : cases) {
    if (c.folder_here) {
      fs::create_directories(dir / "remote" / c.name);
      placeholder(c.name);
    }
    hydrated(c.held.string(), "the server's");
    auto program = driver::open_file(root / c.held, {}, true);
    ASSERT_TRUE(program.has_value()) << c.name;
    programs.push_back(std::move(*program));
  }
  testing::write_file(root / "holds-mine" / "mine.txt", "only here");
  for (const Case& c : cases) {
    fs::remove_all(dir / "remote" / c.name);
    server_file(c.folder_here ? c.name : c.name + "/inside.txt", "the other kind");
  }
  const std::size_t listed = listings(0).size();
  const std::size_t seen = server.requests().size();
  drive->refresh_requested = false;

  constexpr int kPasses = 3;
  for (int pass = 0; pass < kPasses; ++pass) {
    SCOPED_TRACE("pass " + std::to_string(pass));
    refresh();
    EXPECT_FALSE(drive->refresh_requested) << "a held item asked for another refresh";
    for (const Case& c : cases) {
      EXPECT_EQ(fs::is_directory(root / c.name), c.folder_here) << c.name;
      EXPECT_EQ(testing::read_file(root / c.held), "the server's") << c.name;
    }
  }
  EXPECT_EQ(testing::read_file(root / "holds-mine" / "mine.txt"), "only here");
  ASSERT_GE(listings(listed + kPasses).size(), listed + kPasses);
  const auto requests = server.requests();
  for (std::size_t i = seen; i < requests.size(); ++i)
    EXPECT_EQ(requests[i].value("method", ""), "PROPFIND") << requests[i].value("path", "");
  EXPECT_TRUE(warnings().empty()) << warnings().front();
  EXPECT_TRUE(changed().empty());

  // Closed, each gives way, which asks for the refresh that shows the server's item.
  for (driver::OpenFile& program : programs) ASSERT_TRUE(driver::close_file(program).has_value());
  refresh();
  EXPECT_TRUE(drive->refresh_requested);
  refresh();
  for (const Case& c : cases) EXPECT_EQ(fs::is_directory(root / c.name), !c.folder_here) << c.name;
}

TEST_F(RefreshTest, DeletingAVanishedFolderKeepsAFileEditedAfterTheCheck) {
  fs::create_directories(dir / "remote" / "gone" / "inner");
  placeholder("gone");
  placeholder("gone/inner");
  server_file("gone/a.txt", "alpha");
  const fs::path a = placeholder("gone/a.txt");
  server_file("gone/inner/b.txt", "beta");
  const fs::path b = placeholder("gone/inner/b.txt");
  // Never synchronised; its content is the user's.
  testing::write_file(root / "gone" / "build.tmp" / "output.bin", "local only");
  const VanishedFolderPlan plan = plan_vanished_folder(root / "gone");
  ASSERT_EQ(plan.files.size(), 2u);
  // Saved after the look, before the delete reaches the file.
  testing::write_file(b, "edited after the check");

  remove_vanished(*drive, plan);

  EXPECT_FALSE(fs::exists(a));
  EXPECT_EQ(testing::read_file(b), "edited after the check");
  EXPECT_EQ(testing::read_file(root / "gone" / "build.tmp" / "output.bin"), "local only");
}

// ---- changed files -----------------------------------------------------------

TEST_F(RefreshTest, AnEtagChangeDropsTheDataOfAnInSyncFileAndAnEditIsUploadedInstead) {
  struct Case {
    std::string name;
    bool edited;
  };
  for (const Case& c : {Case{"clean.txt", false}, Case{"edited.txt", true}}) {
    const fs::path file = hydrated(c.name, "version one");
    if (c.edited) testing::write_file(file, "my local version");
    server_file(c.name, "version two, longer", 30);
    const Entry now = entry_of(c.name);
    driver::clear_call_log();

    refresh();

    auto state = local_placeholder_state(file);
    ASSERT_TRUE(state.has_value());
    auto on_disk = cf::ranges_on_disk(file);
    ASSERT_TRUE(on_disk.has_value());
    if (c.edited) {
      EXPECT_EQ(testing::read_file(file), "my local version");
      EXPECT_FALSE(state->in_sync);
      EXPECT_TRUE(changed().contains(c.name));
    } else {
      EXPECT_TRUE(state->in_sync);
      EXPECT_TRUE(on_disk->empty());
      EXPECT_EQ(state->size, now.size);
      EXPECT_EQ(state->modified_ms, now.modified);
      EXPECT_EQ(local_etag(file), now.etag);
      EXPECT_FALSE(changed().contains(c.name));
    }
  }
  EXPECT_TRUE(warnings().empty());
}

// A program that holds a file open keeps the version it opened: the refresh
// brings the server's new one only once the last program has closed it.
TEST_F(RefreshTest, AFileHeldOpenGetsTheNewVersionAfterItsLastClose) {
  const fs::path file = hydrated("held.txt", "version one");
  const std::string old_etag = local_etag(file);
  server_file("held.txt", "version two, longer", 30);
  const Entry now = entry_of("held.txt");
  auto reader = driver::open_file(file);
  auto writer = driver::open_file(file, {}, true);
  ASSERT_TRUE(reader && writer);

  for (driver::OpenFile* closing : {&*reader, &*writer}) {
    refresh();
    EXPECT_EQ(testing::read_file(file), "version one");
    EXPECT_EQ(local_etag(file), old_etag);
    driver::close_file(*closing);
  }
  refresh();

  EXPECT_EQ(local_etag(file), now.etag);
  auto on_disk = cf::ranges_on_disk(file);
  ASSERT_TRUE(on_disk.has_value());
  EXPECT_TRUE(on_disk->empty());
  EXPECT_EQ(fs::file_size(file), now.size);
  // Waiting for a close is no failure.
  EXPECT_TRUE(warnings().empty());
  EXPECT_TRUE(changed().empty());
}

TEST_F(RefreshTest, AnEditLandingBeforeTheUpdateIsKeptAndUploadedNextTime) {
  const fs::path file = hydrated("report.txt", "version one");
  server_file("report.txt", "version two", 30);
  // The refresh has read the file's state (in sync, old etag); the user saves
  // just before the placeholder is updated.
  driver::set_pause_hook([&](const driver::LoggedCall& call) {
    if (call.kind == "UPDATE" && call.path == file.string()) testing::write_file(file, "saved meanwhile");
  });
  refresh();
  driver::set_pause_hook({});

  EXPECT_EQ(testing::read_file(file), "saved meanwhile");
  ASSERT_EQ(warnings().size(), 1u);
  EXPECT_TRUE(warnings()[0].starts_with("warning: a changed file could not be refreshed (in use?): ")) << warnings()[0];
  auto state = local_placeholder_state(file);
  ASSERT_TRUE(state.has_value());
  EXPECT_FALSE(state->in_sync);

  refresh();
  EXPECT_EQ(testing::read_file(file), "saved meanwhile");
  EXPECT_TRUE(changed().contains("report.txt"));
  EXPECT_EQ(warnings().size(), 1u);
}

// On this file system "notes.txt" and "Notes.txt" are two files. The refresh
// matches names exactly: neither takes the other's entry and identity (both
// would then fail to read for good), and both server files are shown.
TEST_F(RefreshTest, NamesThatDifferOnlyInCaseAreTwoItems) {
  struct Case {
    const char* what;
    std::vector<std::string> on_server;
    std::vector<std::string> here;  // read once, in sync
    std::vector<std::string> after;
  };
  const Case cases[] = {
      {"a second name on the server", {"notes.txt", "Notes.txt"}, {"notes.txt"}, {"Notes.txt", "notes.txt"}},
      {"both here already", {"notes.txt", "Notes.txt"}, {"Notes.txt", "notes.txt"}, {"Notes.txt", "notes.txt"}},
      {"renamed on the server to another case", {"Notes.txt"}, {"notes.txt"}, {"Notes.txt"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string folder = "case-" + std::to_string(n++);
    fs::create_directories(dir / "remote" / folder);
    placeholder(folder);
    for (const std::string& name : c.on_server) server_file(folder + "/" + name, "the server's " + name);
    for (const std::string& name : c.here) {
      hydrated(folder + "/" + name, "the server's " + name);
      if (std::find(c.on_server.begin(), c.on_server.end(), name) == c.on_server.end())
        fs::remove(dir / "remote" / folder / name);
    }

    refresh();

    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(root / folder)) names.push_back(item.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, c.after);
    for (const std::string& name : c.after) {
      const fs::path local = root / folder / name;
      EXPECT_EQ(local_etag(local), entry_of(folder + "/" + name).etag) << name;
      auto state = local_placeholder_state(local);
      ASSERT_TRUE(state.has_value()) << name;
      EXPECT_TRUE(state->is_placeholder && state->in_sync) << name;
      if (std::find(c.here.begin(), c.here.end(), name) != c.here.end()) {
        EXPECT_EQ(testing::read_file(local), "the server's " + name) << name << ": its data was dropped";
      }
    }
  }
  EXPECT_TRUE(changed().empty());
  EXPECT_TRUE(warnings().empty());
}

// ---- new and local items -----------------------------------------------------

TEST_F(RefreshTest, LocalItemsAreHandedToTheLoopAndNewServerItemsGetPlaceholders) {
  // Plain items the server has, and plain items it does not have yet.
  fs::create_directories(dir / "remote" / "plain-dir");
  fs::create_directories(root / "plain-dir");
  server_file("plain.txt", "server");
  testing::write_file(root / "plain.txt", "local");
  testing::write_file(root / "local-only.txt", "new");
  fs::create_directories(root / "local-dir");
  // An edited placeholder gone from the server is kept and uploaded again.
  const fs::path edited = hydrated("edited-gone.txt", "old");
  testing::write_file(edited, "edited");
  fs::remove(dir / "remote" / "edited-gone.txt");
  // An in-sync file where the server has a folder now goes as a vanished
  // one does. Passed over: litter, a file being uploaded, and a placeholder
  // that never had a server identity.
  server_file("kind/inner.txt", "a folder on the server");
  testing::write_file(root / "kind", "a file here");
  ASSERT_TRUE(cf::convert_to_placeholder(root / "kind", "f\x1F" "id\x1F" "etag", cf::kConvertFlagMarkInSync).has_value());
  testing::write_file(root / "Thumbs.db", "litter");
  testing::write_file(root / "uploading.txt", "on its way");
  if (auto uploads = drive->uploads_in_flight.lock()) (*uploads)->insert((root / "uploading.txt").string());
  testing::write_file(root / "no-identity.txt", "x");
  ASSERT_TRUE(cf::convert_to_placeholder(root / "no-identity.txt", "", cf::kConvertFlagMarkInSync).has_value());
  // New on the server.
  server_file("new.txt", "fresh");
  fs::create_directories(dir / "remote" / "new-dir");
  server_file("con.txt", "not for Windows");

  refresh();

  EXPECT_EQ(changed(), (std::set<std::string>{"plain-dir", "plain.txt", "local-only.txt", "local-dir", "edited-gone.txt"}));
  EXPECT_EQ(testing::read_file(edited), "edited");
  EXPECT_FALSE(fs::exists(root / "kind")) << "the in-sync file did not give way to the server's folder";
  EXPECT_TRUE(fs::exists(root / "no-identity.txt"));
  for (const std::string name : {"new.txt", "new-dir", "con.txt"}) {
    auto state = local_placeholder_state(root / name);
    ASSERT_TRUE(state.has_value()) << name;
    EXPECT_TRUE(state->is_placeholder && state->in_sync) << name;
  }
  EXPECT_EQ(fs::file_size(root / "new.txt"), 5u);
  // Never opened yet: listed when it is.
  EXPECT_TRUE(local_placeholder_state(root / "new-dir")->partial);
  EXPECT_TRUE(warnings().empty());
}

// A program's listing of the folder through the mount, or the user, can make
// a new server item's name between the refresh's look and its placeholders.
// The rest are still made, and nothing is reported as not shown.
TEST_F(RefreshTest, ANameMadeSinceTheLookIsNoFailureAndTheRestAreShown) {
  server_file("listed-meanwhile.txt", "on the server");
  server_file("saved-meanwhile.txt", "on the server too");
  server_file("later.txt", "fresh");
  bool once = false;
  driver::set_pause_hook([&](const driver::LoggedCall& call) {
    if (call.kind != "CREATE_PLACEHOLDERS" || once) return;
    once = true;
    placeholder("listed-meanwhile.txt");
    testing::write_file(root / "saved-meanwhile.txt", "the user's");
  });
  refresh();
  driver::set_pause_hook({});

  ASSERT_TRUE(once);
  EXPECT_TRUE(warnings().empty()) << warnings().front();
  EXPECT_EQ(testing::read_file(root / "saved-meanwhile.txt"), "the user's");
  for (const std::string name : {"listed-meanwhile.txt", "later.txt"}) {
    auto state = local_placeholder_state(root / name);
    ASSERT_TRUE(state.has_value()) << name;
    EXPECT_TRUE(state->is_placeholder && state->in_sync) << name;
  }
  // The user's file is a local item like any other on the next pass.
  refresh();
  EXPECT_TRUE(changed().contains("saved-meanwhile.txt"));
  EXPECT_EQ(testing::read_file(root / "saved-meanwhile.txt"), "the user's");
  EXPECT_TRUE(warnings().empty());
}

TEST_F(RefreshTest, AnItemRemovedLocallyComesBackOnlyAfterTheWindow) {
  struct Case {
    std::string removed;
    std::string on_server;
    long seconds_later;
    bool lock_failed;
    bool comes_back;
  };
  const Case cases[] = {
      {"soon.txt", "soon.txt", 119, false, false},
      {"later.txt", "later.txt", 120, false, true},
      {"Mixed.TXT", "Mixed.TXT", 119, false, false},
      // Another file: its name differs in case.
      {"Other.TXT", "other.txt", 0, false, true},
      {"unlocked.txt", "unlocked.txt", 0, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.removed);
    server_file(c.on_server, "still on the server");
    elapsed = 1000;
    note_recently_removed(*drive, root / c.removed);
    if (c.lock_failed) drive->recently_removed.mark_failed();
    elapsed = 1000 + c.seconds_later;
    refresh();
    EXPECT_EQ(fs::exists(root / c.on_server), c.comes_back);
    fs::remove(root / c.on_server);
    fs::remove(dir / "remote" / c.on_server);
  }
}

TEST_F(RefreshTest, ExpiredRemovalRecordsArePurged) {
  server_file("listed.txt", "x");
  elapsed = 0;
  note_recently_removed(*drive, root / "elsewhere" / "old.txt");
  elapsed = 50;
  note_recently_removed(*drive, root / "elsewhere" / "young.txt");
  elapsed = 120;
  refresh();
  auto removed = drive->recently_removed.lock();
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ((*removed)->size(), 1u);
  EXPECT_TRUE((*removed)->contains((root / "elsewhere" / "young.txt").string()));
}

// ---- listings ----------------------------------------------------------------

TEST_F(RefreshTest, OnlyPopulatedFoldersAreListedAndOnlyTheRootFreshly) {
  fs::create_directories(dir / "remote" / "warm" / "inner");
  fs::create_directories(dir / "remote" / "warm" / "cold-inner");
  fs::create_directories(dir / "remote" / "cold");
  placeholder("warm");
  placeholder("warm/inner");
  placeholder("warm/cold-inner", false);
  placeholder("cold", false);
  // A plain folder is the loop's to convert, not the refresh's to list.
  fs::create_directories(root / "plain");
  fs::create_directories(dir / "remote" / "plain");

  refresh();

  std::vector<std::pair<std::string, bool>> seen;
  for (auto& r : listings(3)) seen.emplace_back(r["path"], r["headers"].value("refresh", "") == "1");
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{{"/", true}, {"/warm", false}, {"/warm/inner", false}}));

  // A stopped drive lists nothing.
  drive->stop = true;
  refresh();
  EXPECT_EQ(listings(4).size(), 3u);
}

TEST_F(RefreshTest, AFailedListingLeavesTheFolderAsItIs) {
  struct Case {
    int status;
    std::string warning;
  };
  const Case cases[] = {{404, ""}, {500, "warning: Keltrove folder refresh failed: HTTP 500"}};
  fs::create_directories(dir / "remote" / "docs" / "sub");
  placeholder("docs");
  placeholder("docs/sub");
  server_file("docs/sub/deep.txt", "deep");
  placeholder("docs/sub/deep.txt");
  server_file("docs/a.txt", "alpha");
  placeholder("docs/a.txt");
  // Gone from the server, and new there: neither shows while the listing fails.
  fs::remove(dir / "remote" / "docs" / "a.txt");
  fs::remove(dir / "remote" / "docs" / "sub" / "deep.txt");
  server_file("docs/new.txt", "new");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    server.faults(json::array({{{"method", "PROPFIND"}, {"path", "/docs"}, {"status", c.status}}}));
    refresh();
    EXPECT_TRUE(fs::exists(root / "docs" / "a.txt"));
    EXPECT_TRUE(fs::exists(root / "docs" / "sub" / "deep.txt"));
    EXPECT_FALSE(fs::exists(root / "docs" / "new.txt"));
    EXPECT_EQ(warnings(), c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning});
    {
      std::lock_guard<std::mutex> lock(mutex);
      warning_lines.clear();
    }
  }
  EXPECT_TRUE(changed().empty());
}

}  // namespace
}  // namespace keltrove::cloud_drive
