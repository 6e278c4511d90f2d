// The live drive against the stand-in drive server, with the cloud-files
// driver playing the operating system and the programs the user runs: reads
// that hydrate, folders that populate, deletes and renames that the server
// must agree to first.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "cloud_drive_windows/dav_client.hpp"
#include "cloud_drive_windows/namespace_requests.hpp"
#include "cloud_drive_windows/placeholder_toolkit.hpp"
#include "cloud_drive_windows/request_verdicts.hpp"
#include "cloud_drive_windows/session.hpp"
#include "cloud_drive_windows/session_slots.hpp"
#include "platform/cloud_files/cloud_files.hpp"
#include "platform/cloud_files/driver.hpp"
#include "platform/cloud_files/path_rules.hpp"
#include "support/stand_in_drive.hpp"
#include "support/stepped_drive_clock.hpp"
#include "support/test_support.hpp"

namespace keltrove::cloud_drive {
namespace {

namespace fs = std::filesystem;
namespace cf = platform::cloud_files;
namespace driver = platform::cloud_files::driver;
using testing::EnvGuard;
using nlohmann::json;

// Pieces, sizes and block offsets in the tests below are given in bytes; one MiB is 1,048,576.
constexpr std::size_t MiB = 1 << 20;


// Lines the drive sent to its log sink.
struct SinkLines {
  // Guards `lines`. The log sink that start() installs takes this same lock, because the drive can
  // log from threads other than the test's.
  std::mutex mutex;
  // Each entry pairs the level given to the sink with its text, in the order the sink received
  // them.
  std::vector<std::pair<std::string, std::string>> lines;

  // Copies, under the lock, the texts whose level is "warning", oldest first. Tests compare the
  // size of this result before and after an action to find the warnings that action added.
  std::vector<std::string> warnings() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> out;
    for (auto& [level, text] : lines) {
      if (level == "warning") out.push_back(text);
    }
    return out;
  }
};

// A pause hook that holds one kind of call until the test lets it go.
class Holder {
 public:
  // Holds the `nth` call (1-based) of `kind`.
  Holder(std::string kind, int nth) : kind_(std::move(kind)), nth_(nth) {
    // The hook sees every logged driver call. Calls of another kind, and calls of this kind other
    // than the nth, return at once. Counting under the mutex gives concurrent calls distinct
    // numbers. Example with nth 2: the first TRANSFER_DATA makes seen_ 1 and passes, and the
    // second makes it 2 and waits here until release(). The wait releases the mutex, so
    // wait_held() and release() can still run.
    driver::set_pause_hook([this](const driver::LoggedCall& call) {
      if (call.kind != kind_) return;
      std::unique_lock<std::mutex> lock(mutex_);
      if (++seen_ != nth_) return;
      held_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return released_; });
    });
  }
  // Releases before unhooking, so a call held inside the hook wakes and finishes. The hook
  // captures `this`, so it must be cleared before the Holder's members go away.
  ~Holder() {
    release();
    driver::set_pause_hook({});
  }
  // Bounded at 30 seconds. It returns false if the nth call never arrived, so tests ASSERT on it
  // instead of hanging.
  bool wait_held() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [this] { return held_; });
  }
  // released_ is never reset. After the first release, a later match of the nth call would not
  // block either, though `seen_` only reaches nth once.
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::string kind_;
  int nth_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // Number of calls of `kind_` seen so far, counted from when the hook was set.
  int seen_ = 0;
  // Set once the nth call is waiting in the hook; wait_held() watches it.
  bool held_ = false;
  // Lets the held call go; set by release() and by the destructor.
  bool released_ = false;
};

// Each test gets a fresh temporary directory holding the drive folder, the server's remote tree
// and its work area, plus a started drive whose change loop never runs on its own.
class LiveDriveTest : public ::testing::Test {
 protected:
  // `server_env` is passed to the server only; ReadOnlyLiveDriveTest uses it to start the server
  // read-only.
  explicit LiveDriveTest(std::map<std::string, std::string> server_env = {})
      : server(dir / "Keltrove", dir / "remote", dir / "work", std::move(server_env)) {}

  // The pause hook is cleared first so no driver call stays held while the drive stops. This runs
  // even when the test already stopped the drive itself.
  ~LiveDriveTest() override {
    driver::set_pause_hook({});
    stop_cloud_drive();
  }

  // `read_only` reaches the drive config; the server's own read-only mode comes only from the
  // constructor's environment. An ASSERT failure here returns from start() alone, and the test
  // body then runs on with `drive` unset.
  void start(bool read_only = false) {
    CloudDriveConfig config;
    config.folder = dir / "Keltrove";
    config.session_secret = server.secret();
    config.account = "default";
    config.display_name = "Keltrove";
    config.version = "1.1.3";
    // The sink records every line into `sink`. Tests read only the warnings.
    config.log_sink = std::make_shared<const DriveLogFunction>([this](const std::string& level, const std::string& text) {
      std::lock_guard<std::mutex> lock(sink.mutex);
      sink.lines.emplace_back(level, text);
    });
    config.port = server.port();
    config.read_only = read_only;
    // The change loop stays parked: these tests play the requests alone.
    config.clock = loop_clock.clock();
    auto started = start_cloud_drive(std::move(config));
    ASSERT_TRUE(started.has_value()) << started.error();
    // `root` is the folder the drive reports after starting, which the tests treat as the drive
    // folder.
    root = *started;
    drive = current_drive();
    // Attached only after `drive` is known, so the stepped clock drives this drive's loop.
    loop_clock.attach(drive);
  }

  // A file on the server and its placeholder in the drive folder, made from
  // the server's own entry (a refresh may have made it already).
  fs::path remote_file(const std::string& relative, const std::string& bytes) {
    // Writes the bytes on the server side first, because placeholder_for() asks the server for the
    // entry it builds from.
    testing::write_file(dir / "remote" / relative, bytes);
    return placeholder_for(relative);
  }
  fs::path remote_folder(const std::string& relative) {
    // Same as remote_file(), for a folder.
    fs::create_directories(dir / "remote" / relative);
    return placeholder_for(relative);
  }
  // Splits the relative path into components, for example "docs/a.txt" into {"docs", "a.txt"}, and
  // asks the server for that entry with a PROPFIND. It then creates one placeholder named "a.txt"
  // under root/docs, with the entry's metadata and identity, marked in sync so the drive treats it
  // as unchanged from the server.
  fs::path placeholder_for(const std::string& relative) {
    RemoteComponents components;
    for (auto& piece : fs::path(relative)) components.push_back(piece.string());
    auto entry = dav_propfind_entry(drive->dav, components);
    EXPECT_TRUE(entry.has_value());
    const fs::path local = root / relative;
    cf::PlaceholderCreateInfo info;
    info.relative_file_name = local.filename().string();
    info.fs_metadata = placeholder_fs_metadata(*entry);
    info.file_identity = placeholder_identity(*entry);
    info.flags = cf::kPlaceholderCreateFlagMarkInSync;
    auto made = cf::create_placeholders(local.parent_path(), std::span(&info, 1), cf::kCreateFlagNone);
    // kAlreadyExists is accepted for the case where the drive made the same placeholder first.
    EXPECT_TRUE(made.has_value() || info.result == cf::kAlreadyExists) << made.error().text();
    return local;
  }

  // Filters the driver's call log by kind. Tests clear the log before the step they measure, so
  // older calls do not count.
  std::vector<driver::LoggedCall> calls(const std::string& kind) {
    std::vector<driver::LoggedCall> out;
    for (auto& call : driver::call_log()) {
      if (call.kind == kind) out.push_back(call);
    }
    return out;
  }
  // The server logs a request once its answer has gone out, so a client may
  // see the answer first: waits (bounded) until `at_least` of them are logged.
  std::vector<json> server_requests(const std::string& method, std::size_t at_least = 0) {
    // At most 1200 polls 25 ms apart, about 30 seconds. With the default `at_least` of 0 the first
    // pass always satisfies the check, so it is a single snapshot. Tests use that to assert that
    // no request of a method was made.
    std::vector<json> out;
    for (int i = 0; i < 1200; ++i) {
      out.clear();
      for (auto& r : server.requests()) {
        if (r.value("method", "") == method) out.push_back(r);
      }
      if (out.size() >= at_least) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return out;
  }
  // Hydration workers are not joined: wait until none runs.
  void wait_idle() {
    // At most 2000 polls of 5 ms, about 10 seconds. It returns quietly on timeout, so callers
    // check `hydrating` afterwards themselves.
    for (int i = 0; i < 2000 && drive->hydrating.load() > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // Members initialise in declaration order. The directory and both environment guards exist
  // before `server` is constructed from paths under `dir`, and reordering them would construct the
  // server first.
  testing::TempDir dir;
  // Points the cloud-files registry into the temporary directory so each test starts with its own.
  EnvGuard registry{"KELTROVE_CLOUD_FILES_REGISTRY", (dir / "registry.json").string()};
  // USERPROFILE is pointed into the temporary directory as well.
  EnvGuard profile{"USERPROFILE", (dir / "profile").string()};
  testing::StandInDrive server;
  // Holds the drive's clock. Since it is never stepped, the change loop stays parked.
  testing::SteppedDriveClock loop_clock;
  SinkLines sink;
  fs::path root;
  // Obtained from current_drive() after start. Tests read and set its fields (hydrating,
  // transfers, removing, stop and others) directly.
  std::shared_ptr<CloudDrive> drive;
};

// ---- hydration -------------------------------------------------------------

TEST_F(LiveDriveTest, ReadingAPlaceholderHydratesItWithTheServersBytes) {
  start();
  // 9 MiB + 123 is 9,437,307 bytes, deliberately not a multiple of the piece size.
  const std::string bytes = testing::pattern(9 * MiB + 123);
  const fs::path file = remote_file("big.bin", bytes);
  // Cleared so that only the TRANSFER_DATA calls of this read are counted.
  driver::clear_call_log();

  auto read = driver::read_file(file, 0, static_cast<std::int64_t>(bytes.size()));
  ASSERT_TRUE(read.has_value()) << read.error().text();
  EXPECT_TRUE(*read == bytes);
  // One ranged GET for the one request, in pieces of at most 4 MiB.
  const auto gets = server_requests("GET", 1);
  ASSERT_EQ(gets.size(), 1u);
  // For 9,437,307 bytes the single range is "bytes=0-9437306".
  EXPECT_EQ(gets[0]["headers"]["range"], "bytes=0-" + std::to_string(bytes.size() - 1));
  // 4 MiB, 4 MiB, then the remaining 1 MiB + 123 bytes make three transfers.
  EXPECT_EQ(calls("TRANSFER_DATA").size(), 3u);
  EXPECT_EQ(testing::read_file(file), bytes);
  // Workers are not joined, so the count may still be falling right after the read returns.
  wait_idle();
  EXPECT_EQ(drive->hydrating.load(), 0u);
  EXPECT_TRUE(sink.warnings().empty());
}

TEST_F(LiveDriveTest, ASmallReadFetchesOnlyItsBlocks) {
  start();
  const std::string bytes = testing::pattern(1'000'000);
  const fs::path file = remote_file("doc.bin", bytes);
  // Bytes 5000 to 5099 all lie in the 4096-byte block that starts at 4096 (5000 / 4096 rounds down
  // to 1, and 5099 < 8192). Only that block is fetched.
  auto read = driver::read_file(file, 5000, 100);
  ASSERT_TRUE(read.has_value()) << read.error().text();
  EXPECT_EQ(*read, bytes.substr(5000, 100));
  const auto gets = server_requests("GET", 1);
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0]["headers"]["range"], "bytes=4096-8191");
  // Exactly that one block, offset 4096 and length 4096, is hydrated on disk.
  auto on_disk = cf::ranges_on_disk(file);
  ASSERT_TRUE(on_disk.has_value());
  ASSERT_EQ(on_disk->size(), 1u);
  EXPECT_EQ((*on_disk)[0].offset, 4096);
  EXPECT_EQ((*on_disk)[0].length, 4096);
}

TEST_F(LiveDriveTest, AnEtagChangeFailsTheReadAndAsksForARefresh) {
  start();
  const fs::path file = remote_file("changed.txt", "old content");
  // Only GETs get the wrong etag, so placeholder creation above was unaffected.
  server.faults(json::array({{{"method", "GET"}, {"wrongEtag", true}}}));
  auto read = driver::read_file(file, 0, 11);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().code, cf::kCloudFileUnsuccessful);
  const auto warnings = sink.warnings();
  EXPECT_NE(std::find(warnings.begin(), warnings.end(),
                      "warning: download into the Keltrove folder failed: the file changed on the server, refreshing"),
            warnings.end());
  // Nothing of the changed file landed.
  auto on_disk = cf::ranges_on_disk(file);
  ASSERT_TRUE(on_disk.has_value());
  EXPECT_TRUE(on_disk->empty());
}

TEST_F(LiveDriveTest, ServerFailuresFailTheReadWithAWarning) {
  struct Case {
    json fault;
    std::string warning;
  };
  // The shortBody case expects an empty warning text: it is checked only for the common prefix
  // below.
  const Case cases[] = {
      {{{"method", "GET"}, {"status", 500}}, "warning: download into the Keltrove folder failed: HTTP 500"},
      {{{"method", "GET"}, {"shortBody", true}}, ""},
      // A full answer to a range that does not start at 0.
      {{{"method", "GET"}, {"ignoreRange", true}}, "warning: download into the Keltrove folder failed: HTTP 200"},
  };
  start();
  const std::string bytes = testing::pattern(64 * 1024);
  const fs::path file = remote_file("faulty.bin", bytes);
  // Each server.faults() call replaces the previous list, so every case runs with its own fault
  // alone.
  for (const auto& c : cases) {
    server.faults(json::array({c.fault}));
    const std::size_t before = sink.warnings().size();
    // The read starts at 8192, not 0. For the ignoreRange case this makes a full 200 answer wrong
    // for the range asked, and the read fails with HTTP 200.
    auto read = driver::read_file(file, 8192, 100);
    EXPECT_FALSE(read.has_value()) << c.fault.dump();
    const auto warnings = sink.warnings();
    // Exactly one new warning per failed read.
    ASSERT_EQ(warnings.size(), before + 1) << c.fault.dump();
    if (!c.warning.empty()) {
      EXPECT_EQ(warnings.back(), c.warning);
    }
    EXPECT_TRUE(warnings.back().starts_with("warning: download into the Keltrove folder failed: "));
  }
  // The file itself is whole again once the server behaves.
  server.faults(json::array());
  auto read = driver::read_file(file, 0, static_cast<std::int64_t>(bytes.size()));
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(*read == bytes);
}

TEST_F(LiveDriveTest, AServerThatDiedFailsTheReadAndLosesNothing) {
  start();
  const fs::path file = remote_file("gone.txt", "content");
  // With the server gone, the read can only fail.
  server.kill();
  auto read = driver::read_file(file, 0, 7);
  EXPECT_FALSE(read.has_value());
  ASSERT_FALSE(sink.warnings().empty());
  EXPECT_TRUE(sink.warnings().back().starts_with("warning: download into the Keltrove folder failed: "));
  EXPECT_TRUE(fs::exists(file));
  // The placeholder keeps its size of 7 bytes even though no byte arrived.
  EXPECT_EQ(fs::file_size(file), 7u);
}

TEST_F(LiveDriveTest, ClosingTheFileDuringTheSecondPieceEndsTheTransferQuietly) {
  start();
  // 16 MiB is four pieces of 4 MiB; the second one is held.
  const std::string bytes = testing::pattern(16 * MiB);
  const fs::path file = remote_file("film.bin", bytes);
  auto open = driver::open_file(file);
  ASSERT_TRUE(open.has_value());
  driver::clear_call_log();
  // Kept in an optional so reset() destroys it, releasing and unhooking, before the reader is
  // joined. Joining first would wait on the held call forever.
  std::optional<Holder> holder(std::in_place, "TRANSFER_DATA", 2);
  // The read blocks inside the held transfer, so it runs on its own thread.
  std::thread reader([&] { (void)driver::read(*open, 0, static_cast<std::int64_t>(bytes.size())); });
  ASSERT_TRUE(holder->wait_held());
  // The handle is closed while the second piece is still held.
  ASSERT_TRUE(driver::close_file(*open).has_value());
  holder.reset();
  reader.join();
  wait_idle();

  EXPECT_TRUE(driver::wait_for_call("CANCEL_FETCH_DATA"));
  // No third piece, no failure answer, no warning, and the transfer is gone.
  EXPECT_LE(calls("TRANSFER_DATA").size(), 2u);
  EXPECT_TRUE(sink.warnings().empty());
  EXPECT_EQ(drive->hydrating.load(), 0u);
  // The transfers table is reached through lock(), which yields an optional. It must be empty once
  // the cancelled download has ended.
  auto transfers = drive->transfers.lock();
  ASSERT_TRUE(transfers.has_value());
  EXPECT_TRUE((*transfers)->empty());
}

// A server that goes quiet halfway through a body: the download waits on it,
// with nothing for the file yet. Each way the reader goes ends it at once.
TEST_F(LiveDriveTest, AStalledDownloadEndsAsSoonAsItsReaderGoes) {
  start();
  struct Case {
    const char* what;
    std::function<void(driver::OpenFile&)> go;
  };
  // Each case ends the reader a different way while its download waits on a body that never
  // finishes.
  const Case cases[] = {
      {"the file is closed", [](driver::OpenFile& f) { ASSERT_TRUE(driver::close_file(f).has_value()); }},
      {"the read is interrupted", [](driver::OpenFile& f) { ASSERT_TRUE(driver::cancel_reads(f).has_value()); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case needs a distinct name, because the stall fault matches on the path.
    const std::string name = "stalled-" + std::to_string(n++) + ".bin";
    const fs::path file = remote_file(name, testing::pattern(1 * MiB));
    server.faults(json::array({{{"method", "GET"}, {"path", "/" + name}, {"stallBody", true}}}));
    auto open = driver::open_file(file);
    ASSERT_TRUE(open.has_value());
    std::thread reader([&] { (void)driver::read(*open, 0, 1 * MiB); });
    // Polls up to about 10 seconds until the download has started and is waiting on the stalled
    // body.
    for (int i = 0; i < 2000 && drive->hydrating.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Exactly one download runs: this case's.
    ASSERT_EQ(drive->hydrating.load(), 1u) << c.what;
    c.go(*open);
    reader.join();
    wait_idle();
    EXPECT_EQ(drive->hydrating.load(), 0u) << c.what << ": the download still waits on its server";
    EXPECT_TRUE(sink.warnings().empty()) << c.what;
  }
}

// More stalled downloads than there are hydration threads: a read of a file
// whose server answers still gets its bytes at once, not after the stalled
// ones give up.
TEST_F(LiveDriveTest, StalledDownloadsNeverStarveTheReadsOfOtherFiles) {
  start();
  constexpr int kStalled = 20;
  json faults = json::array();
  std::vector<driver::OpenFile> stalled;
  for (int i = 0; i < kStalled; ++i) {
    const std::string name = "stuck-" + std::to_string(i) + ".bin";
    auto open = driver::open_file(remote_file(name, testing::pattern(1 * MiB)));
    ASSERT_TRUE(open.has_value());
    stalled.push_back(std::move(*open));
    // Faults are gathered first and set once at 361, since each server.faults() call replaces the
    // whole list.
    faults.push_back({{"method", "GET"}, {"path", "/" + name}, {"stallBody", true}});
  }
  const std::string bytes = testing::pattern(300'000);
  const fs::path healthy = remote_file("healthy.bin", bytes);
  server.faults(faults);
  std::vector<std::thread> readers;
  // Each thread holds a reference into `stalled`, which is not resized after this point, so the
  // references stay valid until the join.
  for (auto& open : stalled) readers.emplace_back([&open] { (void)driver::read(open, 0, 1 * MiB); });
  // Waits up to about 10 seconds until at least 16 stalled downloads are running, all stuck on
  // their bodies.
  for (int i = 0; i < 2000 && drive->hydrating.load() < 16; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_GE(drive->hydrating.load(), 16u);

  // The healthy file must be readable while the stalled downloads are still held up.
  auto got = driver::read_file(healthy, 0, static_cast<std::int64_t>(bytes.size()));
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_TRUE(*got == bytes);

  // Closing each stalled file ends its read, so the joins below can finish.
  for (auto& open : stalled) ASSERT_TRUE(driver::close_file(open).has_value());
  for (auto& reader : readers) reader.join();
  wait_idle();
  EXPECT_EQ(drive->hydrating.load(), 0u);
}

// More reads of stalled files than hydration threads, all closed at once,
// before the stalled downloads step aside: the ones still waiting for a
// thread were cancelled there and start no download of their own.
TEST_F(LiveDriveTest, ADownloadWaitingForAThreadEndsWithItsFile) {
  start();
  constexpr int kStalled = 20;
  json faults = json::array();
  std::vector<driver::OpenFile> stalled;
  for (int i = 0; i < kStalled; ++i) {
    const std::string name = "queued-" + std::to_string(i) + ".bin";
    auto open = driver::open_file(remote_file(name, testing::pattern(1 * MiB)));
    ASSERT_TRUE(open.has_value());
    stalled.push_back(std::move(*open));
    faults.push_back({{"method", "GET"}, {"path", "/" + name}, {"stallBody", true}});
  }
  server.faults(faults);
  std::vector<std::thread> readers;
  // All 20 reads start together, so some must wait for a thread while the stalled ones hold
  // theirs.
  for (auto& open : stalled) readers.emplace_back([&open] { (void)driver::read(open, 0, 1 * MiB); });
  for (int i = 0; i < 2000 && drive->hydrating.load() < 16; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_GE(drive->hydrating.load(), 16u);

  // Every file is closed while downloads are still stalled or queued.
  for (auto& open : stalled) ASSERT_TRUE(driver::close_file(open).has_value());
  for (auto& reader : readers) reader.join();
  wait_idle();
  // The stalled downloads end with their files, however slowly the machine
  // gets there; then, past their step aside, when a queued one would have
  // started, none has.
  const auto no_download = [&] {
    if (drive->hydrating.load() != 0) return false;
    auto transfers = drive->transfers.lock();
    return transfers.has_value() && (*transfers)->empty();
  };
  // Up to about 30 seconds for the stalled downloads to end.
  for (int i = 0; i < 6000 && !no_download(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(no_download()) << "the stalled downloads ended with their files";
  // A further 2.5 seconds gives a queued download time to start if it were going to. The check
  // after it must still see none.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_TRUE(no_download());
  EXPECT_TRUE(sink.warnings().empty());
}

TEST_F(LiveDriveTest, AReadWithNoDriveConnectedFailsAtOnce) {
  start();
  const fs::path file = remote_file("late.txt", "late");
  // The fixture destructor will call stop_cloud_drive() a second time.
  stop_cloud_drive();
  EXPECT_EQ(current_drive(), nullptr);
  auto read = driver::read_file(file, 0, 4);
  EXPECT_FALSE(read.has_value());
  // A single snapshot: no GET may have reached the server.
  EXPECT_TRUE(server_requests("GET").empty());
}

// ---- population ------------------------------------------------------------

TEST_F(LiveDriveTest, OpeningAFolderPopulatesItFromTheListing) {
  start();
  const fs::path docs = remote_folder("docs");
  testing::write_file(dir / "remote" / "docs" / "a.txt", "alpha");
  fs::create_directories(dir / "remote" / "docs" / "inner");
  // Names only Windows forbids are shown as they are.
  testing::write_file(dir / "remote" / "docs" / "a:b?.txt", "not for Windows");
  // Already here locally: left alone.
  testing::write_file(dir / "remote" / "docs" / "mine.txt", "server copy");
  // The local file is written after its placeholder exists, so the folder already holds a
  // "mine.txt" of its own when listed.
  testing::write_file(docs / "mine.txt", "local copy");

  auto names = driver::list_folder(docs);
  ASSERT_TRUE(names.has_value()) << names.error().text();
  // The listing shows server names as they are, including the name Windows forbids, and includes
  // the locally present "mine.txt".
  EXPECT_EQ(*names, (std::vector<std::string>{"a.txt", "a:b?.txt", "inner", "mine.txt"}));
  EXPECT_EQ(testing::read_file(docs / "mine.txt"), "local copy");
  auto read = driver::read_file(docs / "a.txt", 0, 5);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, "alpha");
  EXPECT_TRUE(sink.warnings().empty());
  // Listed once, without the refresh header.
  const auto listings = server_requests("PROPFIND", 2);
  EXPECT_TRUE(std::any_of(listings.begin(), listings.end(), [](const json& r) {
    // The listing is the depth-1 PROPFIND of "/docs" without a "refresh" header.
    return r["path"] == "/docs" && r["headers"]["depth"] == "1" && !r["headers"].contains("refresh");
  }));
}

TEST_F(LiveDriveTest, AnEmptyFolderPopulatesWithNothingAndAFailedListingFails) {
  start();
  const fs::path empty = remote_folder("empty");
  auto names = driver::list_folder(empty);
  // An empty folder lists successfully with no names.
  ASSERT_TRUE(names.has_value());
  EXPECT_TRUE(names->empty());

  const fs::path broken = remote_folder("broken");
  // The fault matches only "/broken", so the earlier folder is not affected.
  server.faults(json::array({{{"method", "PROPFIND"}, {"path", "/broken"}, {"status", 500}}}));
  auto failed = driver::list_folder(broken);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code, cf::kCloudFileUnsuccessful);
  const auto warnings = sink.warnings();
  EXPECT_NE(std::find(warnings.begin(), warnings.end(), "warning: folder listing failed: HTTP 500"), warnings.end());
}

// ---- deletes and renames ----------------------------------------------------

TEST_F(LiveDriveTest, ADeleteGoesToTheServerFirst) {
  start();
  const fs::path file = remote_file("a.txt", "alpha");
  ASSERT_TRUE(driver::remove(file).has_value());
  EXPECT_FALSE(fs::exists(file));
  // The server copy is gone as well as the local file.
  EXPECT_FALSE(fs::exists(dir / "remote" / "a.txt"));
  {
    // The drive records the removed path in `recently_removed`. The block ends the lock before the
    // test goes on.
    auto removed = drive->recently_removed.lock();
    ASSERT_TRUE(removed.has_value());
    EXPECT_TRUE((*removed)->contains(file.string()));
  }
  // Gone on the server already: done all the same.
  const fs::path twice = remote_file("b.txt", "beta");
  // The server copy is removed behind the drive's back, so the later DELETE finds nothing there.
  fs::remove(dir / "remote" / "b.txt");
  ASSERT_TRUE(driver::remove(twice).has_value());
  EXPECT_FALSE(fs::exists(twice));
  EXPECT_TRUE(sink.warnings().empty());
}

TEST_F(LiveDriveTest, DeletesTheDriveAnswersWithoutTheServer) {
  start();
  // A name the drive does not send to the server: it is removed locally only.
  const fs::path ignored = root / "~$report.docx";
  testing::write_file(ignored, "lock");
  ASSERT_TRUE(driver::remove(ignored).has_value());
  EXPECT_FALSE(fs::exists(ignored));
  // The client's own deletes are let through at once.
  const fs::path own = remote_file("own.txt", "own");
  // A delete made by the drive's own process is let through without asking the server.
  ASSERT_TRUE(driver::remove(own, driver::Requester{driver::own_process_id()}).has_value());
  EXPECT_FALSE(fs::exists(own));
  EXPECT_TRUE(fs::exists(dir / "remote" / "own.txt"));
  // Neither delete sent a DELETE to the server.
  EXPECT_TRUE(server_requests("DELETE").empty());
}

TEST_F(LiveDriveTest, RefusedDeletesLeaveTheFileInPlace) {
  start();
  const fs::path file = remote_file("keep.txt", "keep");
  struct Case {
    json fault;
    std::int32_t code;
    std::string warning;
  };
  // A 403 maps to access denied with the safety-limit warning, and a 500 maps to unsuccessful with
  // the HTTP status.
  const Case cases[] = {
      {{{"method", "DELETE"}, {"status", 403}},
       cf::kCloudFileAccessDenied,
       "warning: delete refused by the drive safety limit (too many deletions). Delete larger amounts in the web app."},
      {{{"method", "DELETE"}, {"status", 500}}, cf::kCloudFileUnsuccessful, "warning: delete failed on the server: HTTP 500"},
  };
  for (const auto& c : cases) {
    server.faults(json::array({c.fault}));
    auto removed = driver::remove(file);
    ASSERT_FALSE(removed.has_value()) << c.warning;
    EXPECT_EQ(removed.error().code, c.code);
    // back() is the newest warning, the one this case added.
    EXPECT_EQ(sink.warnings().back(), c.warning);
    EXPECT_TRUE(fs::exists(file));
    EXPECT_TRUE(fs::exists(dir / "remote" / "keep.txt"));
  }
  // The root itself is never deleted on the server.
  server.faults(json::array());
  // The drive root is refused with access denied even with no fault set.
  EXPECT_EQ(delete_on_server(*drive, root, true), cf::kStatusCloudFileAccessDenied);
}

// A folder goes on the server, where a delete takes everything in it along,
// only when it is empty there too.
TEST_F(LiveDriveTest, AFolderIsDeletedOnTheServerOnlyWhenItIsEmptyThere) {
  start();
  struct Case {
    const char* what;
    // Listed (and found empty) before the server gains `late`.
    bool listed = false;
    std::string early;
    std::string late;
    bool deleted = false;
  };
  const Case cases[] = {
      {"never listed, with a file on the server", false, "a.jpg", "", false},
      {"listed empty, with a file added on the server since", true, "", "late.txt", false},
      {"empty on both sides", true, "", "", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    // The folders are named folder-1 to folder-3, fresh for each case.
    const std::string name = "folder-" + std::to_string(++n);
    fs::create_directories(dir / "remote" / name);
    if (!c.early.empty()) testing::write_file(dir / "remote" / name / c.early, "early");
    // The placeholder is made after `early` exists on the server but before any listing.
    const fs::path folder = placeholder_for(name);
    if (c.listed) {
      ASSERT_TRUE(driver::list_folder(folder).has_value()) << c.what;
    }
    if (!c.late.empty()) testing::write_file(dir / "remote" / name / c.late, "late");
    // The DELETE count before this remove, so a refusal can be shown to have sent none.
    const std::size_t deletes = server_requests("DELETE").size();
    auto removed = driver::remove(folder);
    EXPECT_EQ(removed.has_value(), c.deleted) << c.what;
    EXPECT_EQ(fs::exists(dir / "remote" / name), !c.deleted) << c.what;
    // A deleted folder needs no further checks.
    if (c.deleted) continue;
    EXPECT_EQ(removed.error().code, cf::kDirectoryNotEmpty) << c.what;
    EXPECT_TRUE(fs::exists(folder)) << c.what;
    // A refused folder delete never sends a DELETE to the server.
    EXPECT_EQ(server_requests("DELETE").size(), deletes) << c.what;
  }
  const auto warnings = sink.warnings();
  // Two of the three deletes are refused, yet exactly one warning equals kFolderNotEmptyWarning.
  EXPECT_EQ(std::count(warnings.begin(), warnings.end(), kFolderNotEmptyWarning), 1);
}

// A rename that replaces a synced file replaces it on the server as well;
// one onto a free name still never overwrites.
TEST_F(LiveDriveTest, ARenameThatReplacesASyncedFileOverwritesOnTheServer) {
  start();
  const fs::path draft = remote_file("draft.txt", "the new text");
  const fs::path report = remote_file("report.txt", "the old text");
  driver::clear_call_log();
  // The last argument asks for a replace, and report.txt is a synced placeholder.
  ASSERT_TRUE(driver::rename(draft, report, {}, true).has_value());
  EXPECT_EQ(testing::read_file(dir / "remote" / "report.txt"), "the new text");
  EXPECT_FALSE(fs::exists(dir / "remote" / "draft.txt"));
  // Exactly one rename notification is logged, and its detail must carry the flag value shown.
  const auto renames = calls("NOTIFY_RENAME");
  ASSERT_EQ(renames.size(), 1u);
  EXPECT_NE(renames[0].detail.find("flags=0x00000106"), std::string::npos) << renames[0].detail;
  const fs::path other = remote_file("other.txt", "other");
  // Replace is asked for again, but free.txt exists nowhere.
  ASSERT_TRUE(driver::rename(other, root / "free.txt", {}, true).has_value());
  const auto moves = server_requests("MOVE", 2);
  ASSERT_EQ(moves.size(), 2u);
  // The first MOVE overwrites; the second, onto the free name, is sent with "F" even though
  // replace was asked.
  EXPECT_EQ(moves[0]["headers"]["overwrite"], "T");
  EXPECT_EQ(moves[1]["headers"]["overwrite"], "F");
  EXPECT_TRUE(sink.warnings().empty());
}

// Another device saved a file after this device last had it in sync: a
// delete here must not take that version along, nor may a rename here
// replace it. The newer version stays on the server and a warning says so.
TEST_F(LiveDriveTest, ADeleteOrARenameKeepsAServerVersionItWasNotBasedOn) {
  start();
  const fs::path remote = dir / "remote";
  enum class Local { Placeholder, Plain };
  enum class Op { Delete, RenameOver, Move };
  struct Case {
    const char* what;
    std::string name;
    Local local;
    Op op;
    // The platform's answer to the program here.
    std::int32_t refused_with;
    // What the server holds afterwards, under the name and the target.
    std::optional<std::string> under_the_name;
    std::optional<std::string> under_the_target;
    // Part of the one warning; empty when none is given.
    std::string warning;
  };
  // For each case: what the platform answers the program, what the server holds under both names
  // afterwards, and part of the one expected warning.
  const Case cases[] = {
      {"a delete of a file the other device changed", "changed.txt", Local::Placeholder, Op::Delete, 0,
       "their new version", std::nullopt, "was deleted here, but the server holds a newer version"},
      {"a delete of a new file whose name the other device took", "taken.txt", Local::Plain, Op::Delete, 0,
       "their new version", std::nullopt, "holds another file of that name, which this device never had"},
      {"a rename over a file the other device changed", "over.txt", Local::Placeholder, Op::RenameOver,
       cf::kCloudFileAccessDenied, "mine", "their new version", "was not replaced"},
      {"a move of a file the other device changed", "moving.txt", Local::Placeholder, Op::Move, 0, std::nullopt,
       "their new version", ""},
  };
  for (const Case& c : cases) {
    // Tags every failure below with the case it came from.
    SCOPED_TRACE(c.what);
    // Only warnings added after this point belong to this case.
    const std::size_t warned_before = sink.warnings().size();
    const std::string target_name = "target-" + c.name;
    fs::path file;
    if (c.local == Local::Placeholder) {
      file = remote_file(c.name, "mine");
    } else {
      file = root / c.name;
      testing::write_file(file, "mine, never uploaded");
    }
    // For RenameOver the target starts as a synced placeholder of the old server version.
    if (c.op == Op::RenameOver) remote_file(target_name, "their old version");
    // The other device's save, with a time of its own.
    const std::string changed = c.op == Op::RenameOver ? target_name : c.name;
    testing::write_file(remote / changed, "their new version");
    // The other device's save gets a time five minutes in the past rather than the time of this
    // write.
    fs::last_write_time(remote / changed, fs::file_time_type::clock::now() - std::chrono::minutes(5));
    if (c.op == Op::RenameOver) testing::write_file(remote / c.name, "mine");
    // Cleared so the check below sees only a refresh that this case asked for.
    drive->refresh_requested = false;
    // Past the slack the layer's stamp gives the change time, which a rename moves.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    platform::cloud_files::Status done;
    if (c.op == Op::Delete) {
      done = driver::remove(file);
    } else {
      done = driver::rename(file, root / target_name, {}, c.op == Op::RenameOver);
    }
    // A refusal must leave the local file where it was; otherwise it must be gone locally.
    if (c.refused_with != 0) {
      ASSERT_FALSE(done.has_value());
      EXPECT_EQ(done.error().code, c.refused_with);
      EXPECT_TRUE(fs::exists(file)) << "the rename is undone here";
    } else {
      ASSERT_TRUE(done.has_value()) << done.error().text();
      EXPECT_FALSE(fs::exists(file));
    }
    // Returns the server's content under a name, or nullopt when nothing of that name is there.
    const auto holds = [&](const std::string& name) -> std::optional<std::string> {
      if (!fs::exists(remote / name)) return std::nullopt;
      return testing::read_file(remote / name);
    };
    EXPECT_EQ(holds(c.name), c.under_the_name);
    EXPECT_EQ(holds(target_name), c.under_the_target);
    const auto warnings = sink.warnings();
    // The warnings this case added, sliced from the count taken at its start.
    const std::vector<std::string> given(warnings.begin() + static_cast<std::ptrdiff_t>(warned_before), warnings.end());
    if (c.warning.empty()) {
      EXPECT_TRUE(given.empty());
    } else {
      ASSERT_EQ(given.size(), 1u);
      // The warning names the file whose server version was kept: the target for RenameOver, the
      // file itself otherwise.
      EXPECT_NE(given[0].find(c.op == Op::RenameOver ? target_name : c.name), std::string::npos) << given[0];
      EXPECT_NE(given[0].find(c.warning), std::string::npos) << given[0];
      EXPECT_TRUE(drive->refresh_requested) << "the refresh shows the server's version";
    }
    // After the move the placeholder must still be in sync.
    if (c.op == Op::Move) {
      auto moved = local_placeholder_state(root / target_name);
      ASSERT_TRUE(moved.has_value());
      EXPECT_TRUE(moved->in_sync) << "a rename moves only the file's change time; nothing wrote to it";
    }
    if (c.op == Op::Delete) {
      // Not held back as a recent removal: the refresh shows it again.
      auto removed = drive->recently_removed.lock();
      ASSERT_TRUE(removed.has_value());
      EXPECT_FALSE((*removed)->contains(file.string()));
    }
  }
}

TEST_F(LiveDriveTest, ARenameMovesOnTheServer) {
  start();
  const fs::path file = remote_file("old.txt", "text");
  remote_folder("dest");
  // The destination has a space and lies in a server folder.
  ASSERT_TRUE(driver::rename(file, root / "dest" / "new name.txt").has_value());
  EXPECT_TRUE(fs::exists(dir / "remote" / "dest" / "new name.txt"));
  EXPECT_FALSE(fs::exists(dir / "remote" / "old.txt"));
  const auto moves = server_requests("MOVE", 1);
  ASSERT_EQ(moves.size(), 1u);
  // A plain rename never overwrites on the server.
  EXPECT_EQ(moves[0]["headers"]["overwrite"], "F");
  // The space is sent percent-encoded, "new name.txt" becoming "new%20name.txt", after the
  // server's base address.
  EXPECT_EQ(moves[0]["headers"]["destination"], server.base() + "/dest/new%20name.txt");
}

TEST_F(LiveDriveTest, RenamesOntoATakenNameAreRefused) {
  start();
  const fs::path file = remote_file("mine.txt", "mine");
  // The name is taken on the server only; no local placeholder exists for it.
  testing::write_file(dir / "remote" / "taken.txt", "theirs");
  auto renamed = driver::rename(file, root / "taken.txt");
  ASSERT_FALSE(renamed.has_value());
  EXPECT_EQ(renamed.error().code, cf::kCloudFileAccessDenied);
  EXPECT_EQ(sink.warnings().back(), "warning: an item with this name already exists in Keltrove.");
  EXPECT_TRUE(fs::exists(file));
  // The server's file is untouched, and the local file stays under its old name.
  EXPECT_EQ(testing::read_file(dir / "remote" / "taken.txt"), "theirs");
}

TEST_F(LiveDriveTest, RenamesThatNeedNoMove) {
  start();
  // A local file the server does not know yet is uploaded under its new name.
  testing::write_file(root / "draft.txt", "draft");
  ASSERT_TRUE(driver::rename(root / "draft.txt", root / "final.txt").has_value());
  {
    // The new path is queued in `changed`, through the same optional-returning lock as the other
    // tables.
    auto changed = drive->changed.lock();
    ASSERT_TRUE(changed.has_value());
    EXPECT_TRUE((*changed)->contains((root / "final.txt").string()));
  }
  // A new name that is never synchronised.
  const fs::path file = remote_file("a.txt", "alpha");
  // The rename is let through, but no MOVE reaches the server for the new name.
  ASSERT_TRUE(driver::rename(file, root / "a.tmp").has_value());
  EXPECT_TRUE(server_requests("MOVE").empty());
  // Moved out of the drive: a delete on the server, with a folder URL for a folder.
  const fs::path folder = remote_folder("outgoing");
  // The target lies outside the drive folder.
  ASSERT_TRUE(driver::rename(folder, dir / "outside").has_value());
  const auto deletes = server_requests("DELETE", 1);
  ASSERT_EQ(deletes.size(), 1u);
  // The DELETE for a folder uses a raw path ending in a slash.
  EXPECT_TRUE(deletes[0]["rawPath"].get<std::string>().ends_with("/outgoing/"));
  EXPECT_FALSE(fs::exists(dir / "remote" / "outgoing"));
}

class ReadOnlyLiveDriveTest : public LiveDriveTest {
 protected:
  // The server starts with KT_DAV_READ_ONLY set to "1".
  ReadOnlyLiveDriveTest() : LiveDriveTest({{"KT_DAV_READ_ONLY", "1"}}) {}
};

TEST_F(ReadOnlyLiveDriveTest, ChangesAreRefusedWithoutAsking) {
  // The drive is started read-only as well.
  start(true);
  const fs::path file = remote_file("ro.txt", "read only");
  auto removed = driver::remove(file);
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().code, cf::kCloudFileAccessDenied);
  auto renamed = driver::rename(file, root / "other.txt");
  ASSERT_FALSE(renamed.has_value());
  EXPECT_EQ(renamed.error().code, cf::kCloudFileAccessDenied);
  EXPECT_TRUE(fs::exists(file));
  // Both refusals are given locally: neither a DELETE nor a MOVE is sent.
  EXPECT_TRUE(server_requests("DELETE").empty());
  EXPECT_TRUE(server_requests("MOVE").empty());
  // Ignored names are still let through.
  testing::write_file(root / "Thumbs.db", "x");
  EXPECT_TRUE(driver::remove(root / "Thumbs.db").has_value());
}

TEST_F(LiveDriveTest, WhileRemovingEveryDeleteAndRenameIsLetThrough) {
  start();
  const fs::path file = remote_file("stay.txt", "stay");
  const fs::path other = remote_file("other.txt", "other");
  // With `removing` set, local deletes and renames pass and the server keeps both files unchanged.
  drive->removing = true;
  ASSERT_TRUE(driver::remove(file).has_value());
  ASSERT_TRUE(driver::rename(other, root / "renamed.txt").has_value());
  EXPECT_TRUE(fs::exists(dir / "remote" / "stay.txt"));
  EXPECT_TRUE(fs::exists(dir / "remote" / "other.txt"));
  EXPECT_TRUE(server_requests("DELETE").empty());
  EXPECT_TRUE(server_requests("MOVE").empty());
}

TEST_F(LiveDriveTest, WhileStoppingNoDeleteReachesTheServer) {
  start();
  const fs::path file = remote_file("stay.txt", "stay");
  // With `stop` set, the delete is refused and no DELETE is sent.
  drive->stop = true;
  EXPECT_FALSE(driver::remove(file).has_value()) << "refused: the file stays where it is";
  EXPECT_TRUE(fs::exists(file));
  EXPECT_TRUE(fs::exists(dir / "remote" / "stay.txt"));
  EXPECT_TRUE(server_requests("DELETE").empty());
}

TEST_F(LiveDriveTest, SystemDehydrationIsAcknowledgedWithTheItemsIdentity) {
  start();
  const fs::path file = remote_file("cold.txt", "cold data");
  // The file is hydrated first, so there is something to dehydrate.
  ASSERT_TRUE(driver::read_file(file, 0, 9).has_value());
  driver::clear_call_log();
  // The platform, not a user, asks for the dehydration; the drive must acknowledge it exactly
  // once.
  ASSERT_TRUE(driver::dehydrate_by_system(file).has_value());
  const auto acks = calls("ACK_DEHYDRATE");
  ASSERT_EQ(acks.size(), 1u);
  auto on_disk = cf::ranges_on_disk(file);
  ASSERT_TRUE(on_disk.has_value());
  // Afterwards no range of the file remains on disk.
  EXPECT_TRUE(on_disk->empty());
}

}  // namespace
}  // namespace keltrove::cloud_drive
