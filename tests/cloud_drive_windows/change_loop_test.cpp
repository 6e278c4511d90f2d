// The watcher and the change loop of a running drive against the stand-in
// drive server. The loop's clocks are stepped by the test, one pass at a
// time, so the quiet period and the refresh interval pass without waiting;
// the watcher is the real one, on the real folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include "cloud_drive_windows/dav_client.hpp"
#include "cloud_drive_windows/mounted_drive.hpp"
#include "cloud_drive_windows/placeholder_toolkit.hpp"
#include "cloud_drive_windows/session.hpp"
#include "cloud_drive_windows/session_slots.hpp"
#include "cloud_drive_windows/work_loop.hpp"
#include "platform/cloud_files/cloud_files.hpp"
#include "platform/cloud_files/driver.hpp"
#include "platform/cloud_files/fuse_front.hpp"
#include "platform/cloud_files/path_rules.hpp"
#include "support/stand_in_drive.hpp"
#include "support/stepped_drive_clock.hpp"
#include "support/test_support.hpp"

namespace keltrove::cloud_drive {
namespace {

namespace fs = std::filesystem;
namespace cf = platform::cloud_files;
namespace driver = platform::cloud_files::driver;
using nlohmann::json;
using namespace std::chrono_literals;

// Polls `done` (by default for up to 30 s); the result tells whether it came true.
bool eventually(const std::function<bool()>& done, int polls = 3000) {
  for (int i = 0; i < polls; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// Sets a file's last-write time to `ms` after 1970.
void set_modified_ms(const fs::path& path, std::int64_t ms) {
  const timespec times[2] = {{ms / 1000, (ms % 1000) * 1'000'000}, {ms / 1000, (ms % 1000) * 1'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class ChangeLoopTest : public ::testing::Test {
 protected:
  explicit ChangeLoopTest(std::map<std::string, std::string> server_env = {})
      : server(dir / "Keltrove", dir / "remote", dir / "work", std::move(server_env)) {}
  ~ChangeLoopTest() override {
    if (::testing::Test::HasFailure() && drive) {
      for (auto& w : warnings_now()) std::cerr << "warning: " << w << "\n";
      if (auto changed = drive->changed.lock()) for (auto& [p, t] : **changed) std::cerr << "changed: " << p << "\n";
      for (auto& r : server.requests()) std::cerr << r.dump() << "\n";
    }
    stop_cloud_drive();
  }

  void start(bool read_only = false, HttpTimeouts transfer = kTransferTimeouts) {
    CloudDriveConfig config;
    config.folder = dir / "Keltrove";
    config.session_secret = server.secret();
    config.account = "default";
    config.display_name = "Keltrove";
    config.version = "1.1.3";
    config.log_sink = std::make_shared<const DriveLogFunction>([this](const std::string& level, const std::string& text) {
      std::lock_guard<std::mutex> lock(sink_mutex);
      if (level == "warning") warnings.push_back(text);
    });
    config.port = server.port();
    config.read_only = read_only;
    config.clock = clock.clock();
    config.transfer_timeouts = transfer;
    auto started = start_cloud_drive(std::move(config));
    ASSERT_TRUE(started.has_value()) << started.error();
    root = *started;
    drive = current_drive();
    clock.attach(drive);
    // The watcher sets up on its own thread: changes made before it watches
    // are only found by a refresh.
    const fs::path probe = root / "watcher probe";
    ASSERT_TRUE(eventually([&] {
      testing::write_file(probe, "");
      return recorded(probe);
    })) << "the folder is not watched";
    fs::remove(probe);
  }

  std::string text(const fs::path& path) const { return cf::path_rules::path_text(path); }

  std::optional<DriveClock::Monotonic> recorded_at(const fs::path& path) {
    auto changed = drive->changed.lock();
    if (!changed) return std::nullopt;
    auto it = (*changed)->find(text(path));
    if (it == (*changed)->end()) return std::nullopt;
    return it->second;
  }
  bool recorded(const fs::path& path) { return recorded_at(path).has_value(); }
  // The watcher has seen a change made since the last pass.
  bool wait_recorded_now(const fs::path& path) {
    return eventually([&] { return recorded_at(path) == clock.monotonic(); });
  }

  // A waiting upload counts as running before it stops waiting.
  bool uploads_done() const { return drive->uploads_waiting == 0 && drive->uploading == 0; }
  // Lets passes go, each followed by the end of the uploads it started.
  void step(int passes = 1) {
    for (int i = 0; i < passes; ++i) {
      ASSERT_TRUE(clock.pass()) << "the loop did not come back to its pause";
      ASSERT_TRUE(eventually([&] { return uploads_done(); }));
    }
  }
  // Steps until `done` holds, at most `passes` passes; work the loop hands
  // to other threads gets a moment after each pass.
  bool step_until(const std::function<bool()>& done, int passes = 40) {
    for (int i = 0; i < passes; ++i) {
      if (done()) return true;
      step();
      if (::testing::Test::HasFatalFailure()) return false;
      if (eventually(done, 20)) return true;
    }
    return done();
  }

  std::vector<json> requests(const std::string& method, const std::string& path = "") {
    std::vector<json> out;
    for (auto& r : server.requests()) {
      if (r.value("method", "") == method && (path.empty() || r.value("path", "") == path)) out.push_back(r);
    }
    return out;
  }
  std::size_t puts_of(const std::string& path) { return requests("PUT", path).size(); }
  // Refreshes begun: the root listed with a fresh answer asked for.
  std::size_t refreshes() {
    std::size_t n = 0;
    for (auto& r : requests("PROPFIND", "/")) n += r["headers"].contains("refresh");
    return n;
  }
  // The server logs a request once its answer has gone out: waits for `n`.
  std::size_t refreshes_at_least(std::size_t n) {
    eventually([&] { return refreshes() >= n; });
    return refreshes();
  }
  std::vector<std::string> warnings_now() {
    std::lock_guard<std::mutex> lock(sink_mutex);
    return warnings;
  }
  bool has_warning_starting(const std::string& prefix) {
    for (auto& w : warnings_now()) {
      if (w.starts_with(prefix)) return true;
    }
    return false;
  }

  // A server file and its placeholder, with nothing on disk yet.
  fs::path remote_file(const std::string& name, const std::string& bytes) {
    testing::write_file(dir / "remote" / name, bytes);
    return testing_mount::place_in_sync(drive->dav, root, name);
  }
  std::int64_t remote_modified_ms(const std::string& name) {
    auto entry = dav_propfind_entry(drive->dav, {name});
    EXPECT_TRUE(entry.has_value());
    return entry ? entry->modified : 0;
  }

  testing::TempDir dir;
  testing::EnvGuard registry{"KELTROVE_CLOUD_FILES_REGISTRY", (dir / "registry.json").string()};
  testing::EnvGuard profile{"USERPROFILE", (dir / "profile").string()};
  testing::StandInDrive server;
  testing::SteppedDriveClock clock;
  std::mutex sink_mutex;
  std::vector<std::string> warnings;
  fs::path root;
  std::shared_ptr<CloudDrive> drive;
};

// ---- the etag fields -------------------------------------------------------

TEST(EtagFields, SizeAndTimeAreReadOnlyFromPlainNumbers) {
  struct Case {
    std::string etag;
    std::optional<std::uint64_t> size;
    std::optional<std::int64_t> time;
  };
  const Case cases[] = {
      {"12-1700000000000-abc", 12, 1700000000000},
      {"+12-+5-x", 12, 5},
      {"12", 12, std::nullopt},
      {"12-1700000000000", 12, 1700000000000},
      {"12--x", 12, std::nullopt},
      {"12--1000-x", 12, -1000},
      {"12--0-x", 12, 0},
      {"12---x", 12, std::nullopt},
      {"12--+5-x", 12, std::nullopt},
      {"12-+-5-x", 12, std::nullopt},
      {"12--9223372036854775808-x", 12, INT64_MIN},
      {"12--9223372036854775809-x", 12, std::nullopt},
      {"12-9223372036854775808-x", 12, std::nullopt},
      {"-5-x", std::nullopt, 5},
      {"1a-5-x", std::nullopt, 5},
      {"12-5a-x", 12, std::nullopt},
      {"++12-5", std::nullopt, 5},
      {"12-+-x", 12, std::nullopt},
      {"99999999999999999999-5", std::nullopt, 5},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(etag_size_field(c.etag), c.size) << c.etag;
    EXPECT_EQ(etag_time_field(c.etag), c.time) << c.etag;
  }
  // Only the same size and the same millisecond match; a missing time matches nothing.
  const std::tuple<const char*, std::uint64_t, std::int64_t, bool> matches[] = {
      {"7-10000-x", 7, 10000, true},  {"7-10000-x", 7, 10001, false}, {"7-10000-x", 7, 9999, false},
      {"7-10000-x", 7, 11999, false}, {"7-10000-x", 7, 8001, false},  {"7-10000-x", 8, 10000, false},
      {"7", 7, 0, false},             {"7--1-x", 7, 0, false},        {"7--1-x", 7, -1, true},
      {"7-0-x", 7, 0, true},          {"7--86400000-x", 7, -86400000, true},
  };
  for (const auto& [etag, size, modified_ms, match] : matches)
    EXPECT_EQ(etag_matches_local_file(etag, size, modified_ms), match) << etag << " " << size << " " << modified_ms;
}

// ---- uploads ----------------------------------------------------------------

TEST_F(ChangeLoopTest, ABurstOfSavesGivesOneUploadOnceQuiet) {
  start();
  const fs::path file = root / "notes.txt";
  // Saved on every pass: never quiet for 2 s.
  for (int i = 1; i <= 8; ++i) {
    testing::write_file(file, "version " + std::to_string(i));
    ASSERT_TRUE(wait_recorded_now(file));
    step();
    EXPECT_EQ(puts_of("/notes.txt"), 0u) << "save " << i;
  }
  ASSERT_TRUE(step_until([&] { return puts_of("/notes.txt") > 0; }));
  step(10);
  EXPECT_EQ(puts_of("/notes.txt"), 1u);
  EXPECT_EQ(testing::read_file(dir / "remote" / "notes.txt"), "version 8");
  auto state = local_placeholder_state(file);
  ASSERT_TRUE(state.has_value());
  EXPECT_TRUE(state->is_placeholder && state->in_sync);
  EXPECT_TRUE(warnings_now().empty());
}

// A refresh finds a new file not yet uploaded, but finding it is no write:
// refreshes asked on every pass (as after each upload's end) leave its quiet
// period to run out, while a program's saves still start it anew.
TEST_F(ChangeLoopTest, RefreshesInQuickSuccessionDoNotHoldBackANewFile) {
  start();
  step();
  const fs::path file = root / "draft.txt";
  std::size_t asked = refreshes_at_least(1);
  const auto refresh_and_step = [&] {
    drive->refresh_requested = true;
    step();
    const std::size_t now = refreshes_at_least(asked + 1);
    ASSERT_GT(now, asked) << "the refresh asked for did not run";
    asked = now;
  };
  for (int i = 1; i <= 6; ++i) {
    testing::write_file(file, "draft " + std::to_string(i));
    ASSERT_TRUE(wait_recorded_now(file));
    refresh_and_step();
    ASSERT_EQ(puts_of("/draft.txt"), 0u) << "uploaded mid-save, at save " << i;
  }
  // No more saves: the refreshes go on, a pass apart, for at most 20 s of the
  // drive's time.
  for (int passes = 0; puts_of("/draft.txt") == 0; ++passes) {
    ASSERT_LT(passes, 40) << "never uploaded while the refreshes went on";
    refresh_and_step();
    if (HasFatalFailure()) return;
  }
  ASSERT_TRUE(eventually([&] { return uploads_done(); }));
  EXPECT_EQ(puts_of("/draft.txt"), 1u);
  EXPECT_EQ(testing::read_file(dir / "remote" / "draft.txt"), "draft 6");
  auto state = local_placeholder_state(file);
  ASSERT_TRUE(state.has_value());
  EXPECT_TRUE(state->is_placeholder && state->in_sync);
  EXPECT_TRUE(warnings_now().empty());
}

// An empty file left so through its quiet period is uploaded as one, and a
// file emptied by a truncation sends the empty content.
TEST_F(ChangeLoopTest, EmptyAndTruncatedToZeroFilesReachTheServer) {
  start();
  step();
  const fs::path created = root / "__init__.py";
  testing::write_file(created, "");
  const fs::path emptied = remote_file("log.txt", "yesterday's lines");
  ASSERT_TRUE(driver::read_file(emptied, 0, 64).has_value());
  fs::resize_file(emptied, 0);
  for (const fs::path& file : {created, emptied}) ASSERT_TRUE(eventually([&] { return recorded(file); }));
  ASSERT_TRUE(step_until([&] { return puts_of("/__init__.py") == 1 && puts_of("/log.txt") == 1; }));
  step(6);
  for (const char* name : {"__init__.py", "log.txt"}) {
    EXPECT_EQ(puts_of(std::string("/") + name), 1u) << name;
    ASSERT_TRUE(fs::exists(dir / "remote" / name)) << name;
    EXPECT_EQ(fs::file_size(dir / "remote" / name), 0u) << name;
    auto state = local_placeholder_state(root / name);
    ASSERT_TRUE(state.has_value());
    EXPECT_TRUE(state->is_placeholder && state->in_sync) << name;
  }
  EXPECT_TRUE(warnings_now().empty());
}

TEST_F(ChangeLoopTest, NeverMoreThanTwoUploadsAtOnce) {
  start();
  step();
  // Each upload is held for a while, so those of one pass overlap.
  server.faults(json::array({{{"method", "PUT"}, {"delayMs", 400}}}));
  const int kFiles = 5;
  for (int i = 0; i < kFiles; ++i) testing::write_file(root / ("f" + std::to_string(i) + ".txt"), "data");
  for (int i = 0; i < kFiles; ++i) ASSERT_TRUE(eventually([&] { return recorded(root / ("f" + std::to_string(i) + ".txt")); }));
  for (int passes = 0; requests("PUT").size() < kFiles && passes < 60; ++passes) {
    ASSERT_TRUE(clock.pass());
    EXPECT_LE(drive->uploading.load(), 2u);
    ASSERT_TRUE(eventually([&] { return uploads_done(); }));
  }
  const auto puts = server.requests();
  std::size_t put_count = 0;
  for (const auto& r : puts) {
    if (r.value("method", "") != "PUT") continue;
    ++put_count;
    EXPECT_LE(r["putsInFlight"].get<int>(), 2);
  }
  EXPECT_EQ(put_count, static_cast<std::size_t>(kFiles));
  for (int i = 0; i < kFiles; ++i) EXPECT_TRUE(fs::exists(dir / "remote" / ("f" + std::to_string(i) + ".txt")));
}

// Files that found both slots taken go as soon as one frees, with no pass of
// the loop in between; one written again while it waited waits its quiet
// period anew.
TEST_F(ChangeLoopTest, AFileWaitingForASlotGoesWhenOneFreesUnlessWrittenAgain) {
  start();
  step();
  server.faults(json::array({{{"method", "PUT"}, {"path", "/a.txt"}, {"delayMs", 3000}, {"times", 1}},
                             {{"method", "PUT"}, {"path", "/b.txt"}, {"delayMs", 3000}, {"times", 1}}}));
  for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt"}) testing::write_file(root / name, name);
  for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt"}) ASSERT_TRUE(eventually([&] { return recorded(root / name); }));
  // One pass takes all four: a and b hold both slots, c and d wait.
  for (int passes = 0; recorded(root / "a.txt"); ++passes) {
    ASSERT_LT(passes, 12) << "never quiet";
    ASSERT_TRUE(clock.pass());
  }
  ASSERT_EQ(server.events("arrived", 2).size(), 2u);
  EXPECT_FALSE(recorded(root / "c.txt"));
  EXPECT_EQ(drive->uploads_waiting.load(), 2u);
  testing::write_file(root / "d.txt", "d, written again");
  ASSERT_TRUE(wait_recorded_now(root / "d.txt"));
  // No pass from here on: the slots free when the held answers come.
  ASSERT_TRUE(eventually([&] { return uploads_done(); }));
  EXPECT_EQ(puts_of("/c.txt"), 1u);
  EXPECT_EQ(testing::read_file(dir / "remote" / "c.txt"), "c.txt");
  EXPECT_TRUE(local_placeholder_state(root / "c.txt")->in_sync);
  EXPECT_EQ(puts_of("/d.txt"), 0u);
  EXPECT_TRUE(recorded(root / "d.txt"));
  // Its new quiet period runs on the loop's clock: 2 s are four passes.
  step(3);
  EXPECT_EQ(puts_of("/d.txt"), 0u);
  ASSERT_TRUE(step_until([&] { return puts_of("/d.txt") == 1; }));
  EXPECT_EQ(testing::read_file(dir / "remote" / "d.txt"), "d, written again");
  EXPECT_EQ(puts_of("/a.txt") + puts_of("/b.txt"), 2u);
}

// A placeholder marked in sync no more is the server's version only when
// nothing wrote to it since it was: its size and time fitting its etag are
// not enough, since a program can put both back after an edit.
TEST_F(ChangeLoopTest, APlaceholderWhoseEtagStillFitsIsMarkedInSyncWithoutAnUpload) {
  start();
  step();
  enum class After { Nothing, ModeChange, TimePutBack };
  struct Case {
    std::string name;
    std::int64_t time_offset_ms;
    const char* edit;  // written over the start of the file, if any
    bool uploaded;
    After after = After::Nothing;
  };
  const Case cases[] = {
      // In sync no more, though nothing was written: only its mark was cleared.
      {"same-time.txt", 0, nullptr, false},
      {"near.txt", -877, nullptr, true},
      // An edit of the same size, near the server's time: only an upload keeps it.
      {"same-size-edit.txt", 500, "SERVER", true},
      {"two-seconds.txt", -2000, nullptr, true},
      {"one-byte-more.txt", 0, "server bytes!", true},
      // Its change time moved: something may have written to it.
      {"mode-changed.txt", 0, nullptr, true, After::ModeChange},
      // An edit of the same size whose old time a program put back.
      {"time-put-back.txt", 0, "SERVER", true, After::TimePutBack},
  };
  for (const auto& c : cases) {
    const fs::path file = remote_file(c.name, "server bytes");
    // Its data on disk, so an upload would have something to send.
    ASSERT_TRUE(driver::read_file(file, 0, 12).has_value());
    if (c.after == After::Nothing && c.time_offset_ms == 0 && !c.edit) {
      ASSERT_TRUE(cf::set_in_sync_state(file, cf::InSyncState::NotInSync, cf::kSetInSyncFlagNone).has_value());
      mark_path_changed(*drive, file.string());
    } else {
      // Past the slack the layer's stamp gives the change time.
      std::this_thread::sleep_for(100ms);
      if (c.edit) {
        ASSERT_TRUE(driver::write(file, 0, c.edit).has_value());
      }
      if (c.after == After::ModeChange) {
        ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
      } else {
        set_modified_ms(file, remote_modified_ms(c.name) + c.time_offset_ms);
      }
    }
    auto state = local_placeholder_state(file);
    ASSERT_TRUE(state.has_value());
    ASSERT_FALSE(state->in_sync) << c.name;
  }
  for (const auto& c : cases) ASSERT_TRUE(eventually([&] { return recorded(root / c.name); })) << c.name;
  step_until([&] { return requests("PUT").size() >= 6; });
  step(6);
  for (const auto& c : cases) {
    EXPECT_EQ(puts_of("/" + c.name), c.uploaded ? 1u : 0u) << c.name;
    auto state = local_placeholder_state(root / c.name);
    ASSERT_TRUE(state.has_value());
    EXPECT_TRUE(state->in_sync) << c.name;
  }
  EXPECT_EQ(testing::read_file(dir / "remote" / "one-byte-more.txt"), "server bytes!");
  EXPECT_EQ(testing::read_file(dir / "remote" / "same-size-edit.txt"), "SERVER bytes");
  EXPECT_EQ(testing::read_file(dir / "remote" / "time-put-back.txt"), "SERVER bytes");
}

// A file's own time says nothing of when it was written (touch -d, or an
// archive made where the clock runs ahead): its quiet period runs from when
// the drive saw the change, and it goes up like any other.
TEST_F(ChangeLoopTest, AFileWhoseLastWriteLiesInTheFutureIsUploadedOnceQuiet) {
  start();
  step();
  struct Case {
    const char* name;
    std::int64_t ahead_ms;
  };
  const Case cases[] = {{"later.txt", 30'000}, {"unpacked from the east.txt", 9 * 3'600'000}, {"tomorrow.txt", 86'400'000}};
  for (const auto& c : cases) {
    testing::write_file(root / c.name, c.name);
    set_modified_ms(root / c.name, now_ms() + c.ahead_ms);
  }
  for (const auto& c : cases) ASSERT_TRUE(eventually([&] { return recorded(root / c.name); })) << c.name;
  ASSERT_TRUE(step_until([&] {
    for (const auto& c : cases)
      if (puts_of(std::string("/") + c.name) == 0) return false;
    return true;
  }));
  // Marking a file in sync is itself seen as a change, which the loop drops
  // once its quiet period is over and the file reads as in sync; on a loaded
  // machine that event may come late. What must not happen is a file
  // recorded again on every pass.
  for (const auto& c : cases)
    EXPECT_TRUE(step_until([&] { return !recorded(root / c.name); })) << c.name << " is recorded again on every pass";
  step(6);
  for (const auto& c : cases) {
    EXPECT_EQ(puts_of(std::string("/") + c.name), 1u) << c.name;
    EXPECT_EQ(testing::read_file(dir / "remote" / c.name), c.name);
    auto state = local_placeholder_state(root / c.name);
    ASSERT_TRUE(state.has_value()) << c.name;
    EXPECT_TRUE(state->is_placeholder && state->in_sync) << c.name;
  }
  EXPECT_TRUE(warnings_now().empty());
}

TEST_F(ChangeLoopTest, ASaveDuringTheUploadIsUploadedAgainNotMarkedInSync) {
  start();
  step();
  server.faults(json::array({{{"method", "PUT"}, {"path", "/report.txt"}, {"delayMs", 800}, {"times", 1}}}));
  const fs::path file = root / "report.txt";
  testing::write_file(file, "first draft");
  ASSERT_TRUE(eventually([&] { return recorded(file); }));
  ASSERT_TRUE(eventually([&] {
    if (!clock.pass()) return true;
    return !server.events("arrived").empty();
  }));
  // The server has the request and reads the file later: this save is not in
  // what the upload is about to record.
  testing::write_file(file, "second draft, longer");
  ASSERT_TRUE(eventually([&] { return uploads_done(); }));
  {
    auto state = local_placeholder_state(file);
    ASSERT_TRUE(state.has_value());
    EXPECT_FALSE(state->in_sync);
  }
  ASSERT_TRUE(step_until([&] { return puts_of("/report.txt") >= 2; }));
  step(6);
  EXPECT_EQ(puts_of("/report.txt"), 2u);
  EXPECT_EQ(testing::read_file(dir / "remote" / "report.txt"), "second draft, longer");
  auto state = local_placeholder_state(file);
  ASSERT_TRUE(state.has_value());
  EXPECT_TRUE(state->in_sync);
  EXPECT_EQ(testing::read_file(file), "second draft, longer");
}

TEST_F(ChangeLoopTest, AFileHeldOpenForWritingWaitsUntilItIsClosed) {
  start();
  const fs::path file = root / "busy.txt";
  testing::write_file(file, "being written");
  auto writer = driver::open_file(file, {}, true);
  ASSERT_TRUE(writer.has_value());
  ASSERT_TRUE(eventually([&] { return recorded(file); }));
  step(16);
  EXPECT_EQ(puts_of("/busy.txt"), 0u);
  EXPECT_TRUE(recorded(file));
  ASSERT_TRUE(driver::close_file(*writer).has_value());
  ASSERT_TRUE(step_until([&] { return puts_of("/busy.txt") == 1; }));
  EXPECT_EQ(testing::read_file(dir / "remote" / "busy.txt"), "being written");
}

TEST_F(ChangeLoopTest, ANewFolderIsCreatedConvertedAndThenItsFilesUploaded) {
  start();
  step();
  const fs::path folder = root / "Project";
  fs::create_directories(folder);
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) testing::write_file(folder / name, name);
  ASSERT_TRUE(eventually([&] { return recorded(folder / "c.txt"); }));
  ASSERT_TRUE(step_until([&] { return requests("PUT").size() == 3; }));
  const auto log = server.requests();
  std::size_t mkcol_at = log.size();
  for (std::size_t i = 0; i < log.size(); ++i) {
    if (log[i]["method"] == "MKCOL" && log[i]["path"] == "/Project") mkcol_at = std::min(mkcol_at, i);
  }
  ASSERT_LT(mkcol_at, log.size());
  for (std::size_t i = 0; i < mkcol_at; ++i) EXPECT_NE(log[i]["method"], "PUT") << "a file before its folder";
  auto state = local_placeholder_state(folder);
  ASSERT_TRUE(state.has_value());
  EXPECT_TRUE(state->is_dir && state->is_placeholder && state->in_sync);
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
    EXPECT_EQ(testing::read_file(dir / "remote" / "Project" / name), name);
  }
}

// A tree copied in, whose deepest items are quiet before their folders: each
// waits for its folder without a request the server would refuse, and
// without a warning.
TEST_F(ChangeLoopTest, ItemsWaitQuietlyForTheirFolderToReachTheServer) {
  start();
  step();
  const fs::path tree = root / "tree";
  fs::create_directories(tree / "sub" / "deeper");
  testing::write_file(tree / "top.txt", "top");
  testing::write_file(tree / "sub" / "mid.txt", "mid");
  testing::write_file(tree / "sub" / "deeper" / "low.txt", "low");
  ASSERT_TRUE(eventually([&] { return recorded(tree / "sub" / "deeper" / "low.txt"); }));
  // The folders keep changing while the copy runs.
  step(2);
  for (const fs::path& folder : {tree, tree / "sub", tree / "sub" / "deeper"}) mark_path_changed(*drive, text(folder));
  ASSERT_TRUE(step_until([&] { return requests("PUT").size() == 3; }));
  EXPECT_EQ(testing::read_file(dir / "remote" / "tree" / "sub" / "deeper" / "low.txt"), "low");
  for (const json& r : server.requests()) EXPECT_NE(r.value("status", 0), 409) << r.dump();
  EXPECT_TRUE(warnings_now().empty());
}

TEST_F(ChangeLoopTest, MakingTheFolderOnTheServer) {
  struct Case {
    std::string name;
    json fault;
    bool converted;
    std::string warning;
  };
  const Case cases[] = {
      {"exists", {{"method", "MKCOL"}, {"path", "/exists"}, {"status", 405}}, true, ""},
      {"refused", {{"method", "MKCOL"}, {"path", "/refused"}, {"status", 500}}, false,
       "warning: folder could not be created on the server: HTTP 500"},
  };
  start();
  step();
  json faults = json::array();
  for (const auto& c : cases) faults.push_back(c.fault);
  server.faults(faults);
  // A 405 answer means the folder is there already.
  fs::create_directories(dir / "remote" / "exists");
  for (const auto& c : cases) fs::create_directories(root / c.name);
  for (const auto& c : cases) ASSERT_TRUE(eventually([&] { return recorded(root / c.name); }));
  step(6);
  for (const auto& c : cases) {
    auto state = local_placeholder_state(root / c.name);
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->is_placeholder, c.converted) << c.name;
    if (!c.warning.empty()) {
      const auto all = warnings_now();
      EXPECT_NE(std::find(all.begin(), all.end(), c.warning), all.end()) << c.name;
    }
  }
}

TEST_F(ChangeLoopTest, PinningAndUnpinningThroughTheLoop) {
  start();
  step();
  const std::string bytes(100'000, 'p');
  const fs::path file = remote_file("keep.bin", bytes);
  ASSERT_TRUE(driver::pin(file).has_value());
  ASSERT_TRUE(eventually([&] { return recorded(file); }));
  ASSERT_TRUE(step_until([&] {
    auto state = local_placeholder_state(file);
    return state && !state->partial;
  }));
  EXPECT_EQ(testing::read_file(file), bytes);
  ASSERT_TRUE(driver::unpin(file).has_value());
  ASSERT_TRUE(eventually([&] { return recorded(file); }));
  ASSERT_TRUE(step_until([&] {
    auto on_disk = cf::ranges_on_disk(file);
    return on_disk && on_disk->empty();
  }));
  auto state = local_placeholder_state(file);
  ASSERT_TRUE(state.has_value());
  EXPECT_TRUE(state->in_sync);
  EXPECT_EQ(fs::file_size(file), bytes.size());
  EXPECT_EQ(requests("PUT").size(), 0u);
}

class ReadOnlyChangeLoopTest : public ChangeLoopTest {
 protected:
  ReadOnlyChangeLoopTest() : ChangeLoopTest({{"KT_DAV_READ_ONLY", "1"}}) {}
};

TEST_F(ReadOnlyChangeLoopTest, NothingIsCreatedOrUploadedButPinningWorks) {
  start(true);
  step();
  fs::create_directories(root / "new folder");
  testing::write_file(root / "new.txt", "local only");
  const fs::path fitting = remote_file("fits.txt", "server");
  set_modified_ms(fitting, remote_modified_ms("fits.txt") - 500);
  const fs::path pinned = remote_file("pinned.txt", "pinned bytes");
  ASSERT_TRUE(driver::pin(pinned).has_value());
  ASSERT_TRUE(eventually([&] { return recorded(pinned); }));
  ASSERT_TRUE(step_until([&] {
    auto state = local_placeholder_state(pinned);
    return state && !state->partial;
  }));
  step(6);
  EXPECT_TRUE(requests("MKCOL").empty());
  EXPECT_TRUE(requests("PUT").empty());
  EXPECT_FALSE(local_placeholder_state(root / "new folder")->is_placeholder);
  EXPECT_FALSE(local_placeholder_state(fitting)->in_sync) << "the etag rule marks nothing on a read-only drive";
  EXPECT_EQ(testing::read_file(pinned), "pinned bytes");
}

TEST_F(ChangeLoopTest, AHangingUploadFailsWithAWarningAndTheDriveKeepsGoing) {
  start(false, HttpTimeouts{10s, std::nullopt, 1s});
  step();
  server.faults(json::array({{{"method", "PUT"}, {"path", "/stuck.txt"}, {"hang", true}, {"times", 1}}}));
  const fs::path stuck = root / "stuck.txt";
  testing::write_file(stuck, "must not be lost");
  ASSERT_TRUE(eventually([&] { return recorded(stuck); }));
  ASSERT_TRUE(step_until([&] { return has_warning_starting("warning: upload failed: "); }));
  EXPECT_EQ(testing::read_file(stuck), "must not be lost");
  EXPECT_FALSE(local_placeholder_state(stuck)->in_sync);
  // The other upload slot and the loop were free meanwhile; and the next
  // change of the file gets it there.
  testing::write_file(root / "other.txt", "other");
  testing::write_file(stuck, "must not be lost, saved again");
  ASSERT_TRUE(step_until([&] { return puts_of("/other.txt") == 1 && fs::exists(dir / "remote" / "stuck.txt"); }));
  EXPECT_EQ(testing::read_file(dir / "remote" / "stuck.txt"), "must not be lost, saved again");
}

TEST_F(ChangeLoopTest, WhileRemovingNothingIsUploadedOrRefreshed) {
  start();
  step();
  const std::size_t refreshed = refreshes_at_least(1);
  drive->removing = true;
  testing::write_file(root / "during removal.txt", "x");
  fs::create_directories(root / "folder during removal");
  ASSERT_TRUE(eventually([&] { return recorded(root / "folder during removal"); }));
  drive->refresh_requested = true;
  clock.advance(61s);
  step(8);
  EXPECT_TRUE(requests("PUT").empty());
  EXPECT_TRUE(requests("MKCOL").empty());
  EXPECT_EQ(refreshes(), refreshed);
}

TEST_F(ChangeLoopTest, LinksAndFilesWithDataMissingAreNeverUploaded) {
  start();
  step();
  const fs::path outside = dir / "outside";
  fs::create_directories(outside);
  testing::write_file(outside / "id_key", "secret key");
  fs::create_symlink(outside / "id_key", root / "key link");
  fs::create_directory_symlink(outside, root / "folder link");
  // A placeholder whose data is not here and whose etag no longer fits.
  const fs::path partial = remote_file("cold.bin", std::string(50'000, 'c'));
  set_modified_ms(partial, remote_modified_ms("cold.bin") - 60'000);
  ASSERT_TRUE(local_placeholder_state(partial)->partial);
  ASSERT_TRUE(eventually([&] { return recorded(root / "key link") && recorded(partial); }));
  // Reached through the folder link, as a rename or the refresh could record it.
  mark_path_changed(*drive, text(root / "folder link" / "id_key"));
  step(10);
  EXPECT_TRUE(requests("PUT").empty());
  EXPECT_TRUE(requests("MKCOL").empty());
  EXPECT_FALSE(fs::exists(dir / "remote" / "key link"));
  EXPECT_EQ(testing::read_file(dir / "remote" / "cold.bin"), std::string(50'000, 'c'));
  // Each link that stays local is reported once.
  mark_path_changed(*drive, text(root / "key link"));
  step(6);
  std::vector<std::string> about_links;
  for (const auto& w : warnings_now()) {
    if (w.starts_with("warning: the symbolic link")) about_links.push_back(w);
  }
  std::sort(about_links.begin(), about_links.end());
  EXPECT_EQ(about_links,
            (std::vector<std::string>{"warning: the symbolic link folder link stays on this device; links are not uploaded.",
                                      "warning: the symbolic link key link stays on this device; links are not uploaded."}));
}

// ---- the refresh schedule ----------------------------------------------------

TEST_F(ChangeLoopTest, RefreshesOnTheFirstPassEveryMinuteAndWhenChangesWereLost) {
  start();
  step();
  EXPECT_EQ(refreshes_at_least(1), 1u) << "the first pass ends with a refresh";
  step(10);
  EXPECT_EQ(refreshes(), 1u);
  clock.advance(55s);
  step();
  EXPECT_EQ(refreshes_at_least(2), 2u) << "60 s after the last one began";

  // More changes than the queue holds while the watcher is held up: the
  // queue overflows and the watcher asks for a refresh.
  testing::write_file(root / "a", "");
  testing::write_file(root / "b", "");
  {
    auto held = drive->changed.lock();
    ASSERT_TRUE(held.has_value());
    int limit = 16384;
    if (std::ifstream in("/proc/sys/fs/inotify/max_queued_events"); in) in >> limit;
    for (int i = 0; i < limit + 8192; ++i) set_modified_ms(root / (i % 2 ? "a" : "b"), 1'000'000 + i);
  }
  ASSERT_TRUE(eventually([&] { return drive->refresh_requested.load(); }));
  step();
  EXPECT_EQ(refreshes_at_least(3), 3u);
}

// ---- the watcher ---------------------------------------------------------------

TEST_F(ChangeLoopTest, NewFoldersAreWatchedAndKeepTheirNamesWhenMoved) {
  start();
  // Made in one go: the items land before the folders' watches exist.
  fs::create_directories(root / "new" / "deeper");
  testing::write_file(root / "new" / "deeper" / "early.txt", "x");
  ASSERT_TRUE(eventually([&] { return recorded(root / "new" / "deeper" / "early.txt"); }));
  testing::write_file(root / "new" / "deeper" / "late.txt", "x");
  ASSERT_TRUE(eventually([&] { return recorded(root / "new" / "deeper" / "late.txt"); }));

  // Moved in from outside: everything in it is recorded, and it is watched.
  fs::create_directories(dir / "elsewhere" / "inner");
  testing::write_file(dir / "elsewhere" / "inner" / "old.txt", "x");
  fs::rename(dir / "elsewhere", root / "arrived");
  ASSERT_TRUE(eventually([&] { return recorded(root / "arrived" / "inner" / "old.txt"); }));
  testing::write_file(root / "arrived" / "inner" / "fresh.txt", "x");
  ASSERT_TRUE(eventually([&] { return recorded(root / "arrived" / "inner" / "fresh.txt"); }));

  // Renamed inside the folder: changes below come under the new name.
  fs::rename(root / "new", root / "renamed");
  testing::write_file(root / "renamed" / "deeper" / "after.txt", "x");
  ASSERT_TRUE(eventually([&] { return recorded(root / "renamed" / "deeper" / "after.txt"); }));
  EXPECT_FALSE(recorded(root / "new" / "deeper" / "after.txt"));

  // Moved out: no longer followed.
  fs::rename(root / "arrived", dir / "gone");
  testing::write_file(root / "marker 1.txt", "x");
  ASSERT_TRUE(eventually([&] { return recorded(root / "marker 1.txt"); }));
  testing::write_file(dir / "gone" / "inner" / "outside.txt", "x");
  testing::write_file(root / "marker 2.txt", "x");
  ASSERT_TRUE(eventually([&] { return recorded(root / "marker 2.txt"); }));
  EXPECT_FALSE(recorded(root / "arrived" / "inner" / "outside.txt"));
}

TEST_F(ChangeLoopTest, IgnoredNamesAreNotRecorded) {
  start();
  fs::create_directories(root / "~$owner" / "below");
  testing::write_file(root / "~$owner" / "below" / "doc.txt", "x");
  testing::write_file(root / "desktop.ini", "x");
  fs::create_directories(root / "sub");
  testing::write_file(root / "sub" / "Desktop.ini", "x");
  testing::write_file(root / "sub" / "~$report.docx", "x");
  // Events come in order: once this one is in, the others have been seen.
  testing::write_file(root / "sub" / "kept.txt", "x");
  ASSERT_TRUE(eventually([&] { return recorded(root / "sub" / "kept.txt"); }));
  auto changed = drive->changed.lock();
  ASSERT_TRUE(changed.has_value());
  for (const auto& [path, when] : **changed) {
    EXPECT_EQ(path.find("~$"), std::string::npos) << path;
    EXPECT_EQ(cf::path_rules::fold_case(path).find("desktop.ini"), std::string::npos) << path;
  }
}

// Programs write through the mounted folder, not the folder the layer keeps.
TEST_F(ChangeLoopTest, WritesThroughTheMountedFolderAreSeenAndUploaded) {
  if (auto ok = cf::fuse_available(); !ok) GTEST_SKIP() << ok.error();
  testing::EnvGuard backing{"KELTROVE_CLOUD_FILES_BACKING", (dir / "backing").string()};
  // The mount goes with the session, also when the test fails half-way.
  struct Unmount {
    ~Unmount() {
      cf::use_fuse_front(true);
      stop_cloud_drive();
      cf::use_fuse_front(false);
    }
  } unmount;
  cf::use_fuse_front(true);
  start();
  cf::use_fuse_front(false);
  if (HasFatalFailure()) return;
  step();
  const fs::path file = root / "from a program.txt";
  const std::string command = "printf 'written by a program' > '" + file.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  ASSERT_TRUE(eventually([&] { return recorded(file); }));
  ASSERT_TRUE(step_until([&] { return puts_of("/from a program.txt") == 1; }));
  EXPECT_EQ(testing::read_file(dir / "remote" / "from a program.txt"), "written by a program");
}

}  // namespace
}  // namespace keltrove::cloud_drive
