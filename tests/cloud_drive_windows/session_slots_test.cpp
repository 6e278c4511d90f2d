// The session slot, the current-drive slot, the stop order and the status.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "cloud_drive_windows/session_slots.hpp"
#include "platform/cloud_files/cloud_files.hpp"
#include "support/test_support.hpp"

namespace keltrove::cloud_drive {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Each call makes a new drive that gets the given root for both of its path arguments and a log
// function that discards every message.
std::shared_ptr<CloudDrive> test_drive(const std::string& root = "/tmp/kt-drive") {
  return std::make_shared<CloudDrive>(root, root, make_dav_client(9, "secret"),
                                      std::make_shared<const DriveLogFunction>([](auto&, auto&) {}), 1, false);
}

// Two threads standing in for kt-watch and kt-sync: they run until the stop
// flag, and note the order in which they saw it. Each test stops its session
// before `ended` and `mutex` go.
CloudDriveSession running_session(const std::shared_ptr<CloudDrive>& drive, std::vector<int>& ended,
                                  std::mutex& mutex, bool expect_current = true) {
  CloudDriveSession session{"Keltrove!S-1!default", {}, drive, 7};
  for (int n = 0; n < 2; ++n) {
    // The thread copies the shared pointer to the drive, so the drive lives until the thread is
    // joined. `ended` and `mutex` are captured by reference, which is why they must outlast the
    // stop.
    session.threads.emplace_back([drive, n, &ended, &mutex, expect_current] {
      while (!drive->stop) std::this_thread::sleep_for(5ms);
      // The current drive is still there while the loops finish.
      if (expect_current) {
        EXPECT_NE(current_drive(), nullptr);
      }
      // Both threads append to the same vector, so the mutex keeps the two push_backs from racing.
      std::lock_guard<std::mutex> lock(mutex);
      ended.push_back(n);
    });
  }
  return session;
}

void store(CloudDriveSession session) {
  // An empty optional means the slot's lock is unusable, and the store then fails the test.
  auto slot = cloud_drive_session().lock();
  ASSERT_TRUE(slot.has_value());
  **slot = std::move(session);
}

class SessionSlotsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The failed marks are cleared first so that the stop can reach both slots. The stop then
    // joins any threads a failed test left running, and only after that is the current slot
    // emptied.
    cloud_drive_session().clear_failed();
    current_cloud_drive().clear_failed();
    stop_cloud_drive();
    current_cloud_drive().set(nullptr);
  }
};

TEST_F(SessionSlotsTest, WithoutSessionTheStatusIsOnlyNotConnected) {
  // With no session, the status object holds the single key `connected`.
  EXPECT_EQ(cloud_drive_status().dump(), R"({"connected":false})");
  EXPECT_FALSE(cloud_drive_active());
  // Stopping with no session does nothing and leaves the current drive empty.
  stop_cloud_drive();
  EXPECT_EQ(current_drive(), nullptr);
}

TEST_F(SessionSlotsTest, StatusOfARunningSession) {
  // The byte 0xFF is not valid UTF-8, so the status must report the path with the replacement
  // character in its place.
  auto drive = test_drive("/home/u/Keltrove \xFF");
  std::vector<int> ended;
  std::mutex mutex;
  store(running_session(drive, ended, mutex));
  ASSERT_TRUE(current_cloud_drive().set(drive));
  {
    auto changed = drive->changed.lock();
    // Three changed paths give `pending` the value 3.
    for (const char* p : {"/a", "/b", "/c"}) (**changed)[p] = drive->clock.monotonic();
  }
  drive->uploading = 2;
  drive->hydrating = 1;
  EXPECT_TRUE(cloud_drive_active());
  // nlohmann::json keeps object keys sorted, which fixes this order. `lastError` is empty because
  // no warning has been set yet.
  EXPECT_EQ(cloud_drive_status().dump(),
            "{\"connected\":true,\"hydrating\":1,\"lastError\":\"\",\"path\":\"/home/u/Keltrove \xEF\xBF\xBD\",\"pending\":3,\"uploading\":2}");

  **drive->last_warning.lock() = "warning: x";
  EXPECT_EQ(cloud_drive_status()["lastError"], "warning: x");
  // Unusable locks of the drive's own members count as nothing to report.
  drive->changed.mark_failed();
  drive->last_warning.mark_failed();
  const json status = cloud_drive_status();
  EXPECT_EQ(status["pending"], 0);
  EXPECT_EQ(status["lastError"], "");
  stop_cloud_drive();
}

TEST_F(SessionSlotsTest, StopFlagsJoinsThenEmptiesBothSlots) {
  auto drive = test_drive();
  std::weak_ptr<CloudDrive> weak = drive;
  std::vector<int> ended;
  std::mutex mutex;
  store(running_session(drive, ended, mutex));
  ASSERT_TRUE(current_cloud_drive().set(drive));
  // A request worker's own share outlives the session.
  std::shared_ptr<CloudDrive> worker_share = current_drive();
  // Once the test's own pointer is dropped, the session, its threads and `worker_share` are the
  // only holders left.
  drive.reset();

  stop_cloud_drive();
  EXPECT_TRUE(worker_share->stop);
  // Both threads push only after they see the stop flag, so a size of 2 here shows they were
  // joined.
  EXPECT_EQ(ended.size(), 2u) << "both threads were joined before the stop returned";
  EXPECT_FALSE(cloud_drive_active());
  EXPECT_EQ(current_drive(), nullptr) << "a callback after the stop finds no drive";
  EXPECT_EQ(cloud_drive_status(), (json{{"connected", false}}));
  // `worker_share` still holds the drive after the session has released it.
  EXPECT_FALSE(weak.expired());
  worker_share.reset();
  EXPECT_TRUE(weak.expired()) << "the last share frees the drive";

  stop_cloud_drive();  // again: nothing to do
  EXPECT_FALSE(cloud_drive_active());
}

TEST_F(SessionSlotsTest, StopDisconnectsTheFolder) {
  namespace cf = platform::cloud_files;
  keltrove::testing::TempDir dir;
  // The registry file is set to one inside the temporary directory for the length of the test.
  keltrove::testing::EnvGuard registry("KELTROVE_CLOUD_FILES_REGISTRY", (dir / "roots.json").string());
  std::filesystem::create_directories(dir / "root");
  cf::SyncRootInfo info;
  info.id = "Keltrove!S-1!default";
  info.path = dir / "root";
  ASSERT_TRUE(cf::register_sync_root(info).has_value());
  auto key = cf::connect_sync_root(dir / "root", {}, 0);
  ASSERT_TRUE(key.has_value()) << key.error().text();
  store(CloudDriveSession{info.id, {}, test_drive(), *key});

  stop_cloud_drive();
  // A second disconnect fails, which shows the stop already disconnected this key.
  auto again = cf::disconnect_sync_root(*key);
  ASSERT_FALSE(again.has_value()) << "the connection had already ended";
  EXPECT_EQ(again.error().code, cf::kInvalidArgument);
  EXPECT_TRUE(cf::sync_root_info_for_id(info.id).has_value()) << "the registration stays";
}

TEST_F(SessionSlotsTest, UnusableLocks) {
  auto drive = test_drive();
  std::vector<int> ended;
  std::mutex mutex;
  // The current slot is marked failed later in this test, so the threads must not expect to find a
  // drive.
  store(running_session(drive, ended, mutex, false));
  ASSERT_TRUE(current_cloud_drive().set(drive));

  cloud_drive_session().mark_failed();
  EXPECT_FALSE(cloud_drive_active());
  EXPECT_EQ(cloud_drive_status(), (json{{"connected", false}}));
  stop_cloud_drive();
  // The threads are still running at this point. The later stop joins them.
  EXPECT_FALSE(drive->stop) << "an unusable session lock stops nothing";
  cloud_drive_session().clear_failed();

  current_cloud_drive().mark_failed();
  EXPECT_EQ(current_drive(), nullptr);
  // `set` reports false while the slot is marked failed.
  EXPECT_FALSE(current_cloud_drive().set(nullptr));
  // The stop still flags and joins through the session slot, even though the current slot is
  // unusable.
  stop_cloud_drive();
  EXPECT_TRUE(drive->stop);
  EXPECT_EQ(ended.size(), 2u);
  current_cloud_drive().clear_failed();
  // The stop could not empty the failed slot, so the drive is still there once the mark is
  // cleared.
  EXPECT_EQ(current_drive(), drive) << "the current-drive slot was left as it was";
}

}  // namespace
}  // namespace keltrove::cloud_drive
