#include <gtest/gtest.h>
#include <pthread.h>

#include <condition_variable>
#include <mutex>

#include "cloud_drive_windows/named_workers.hpp"
#include "cloud_drive_windows/request_verdicts.hpp"

namespace keltrove::cloud_drive {
namespace {

namespace cf = platform::cloud_files;

ServerAnswer ok() { return {}; }
ServerAnswer http(std::uint16_t code) { return std::unexpected(DavError::status(code)); }
ServerAnswer transport(std::string text) { return std::unexpected(DavError::transport(std::move(text))); }

TEST(RequestVerdicts, DeleteTable) {
  struct Case {
    ServerAnswer answer;
    cf::NtStatus status;
    std::string warning;
  };
  const Case cases[] = {
      {ok(), cf::kStatusSuccess, ""},
      {http(404), cf::kStatusSuccess, ""},
      {http(403), cf::kStatusCloudFileAccessDenied, kDeleteLimitWarning},
      {http(500), cf::kStatusCloudFileUnsuccessful, "warning: delete failed on the server: HTTP 500"},
      {http(412), cf::kStatusCloudFileUnsuccessful, "warning: delete failed on the server: HTTP 412"},
      {transport("couldn't connect: Connection refused"), cf::kStatusCloudFileUnsuccessful,
       "warning: delete failed on the server: couldn't connect: Connection refused"},
  };
  for (const auto& c : cases) {
    const auto verdict = delete_verdict(c.answer);
    EXPECT_EQ(verdict.status, c.status) << c.warning;
    EXPECT_EQ(verdict.warning, c.warning);
    EXPECT_FALSE(verdict.refresh);
  }
}

TEST(RequestVerdicts, MoveTable) {
  struct Case {
    ServerAnswer answer;
    cf::NtStatus status;
    std::string warning;
    bool refresh;
  };
  const Case cases[] = {
      {ok(), cf::kStatusSuccess, "", true},
      {http(404), cf::kStatusSuccess, "", true},
      {http(412), cf::kStatusCloudFileAccessDenied, kNameTakenWarning, false},
      {http(403), cf::kStatusCloudFileUnsuccessful, "warning: rename/move failed on the server: HTTP 403", false},
      {transport("timed out"), cf::kStatusCloudFileUnsuccessful, "warning: rename/move failed on the server: timed out", false},
  };
  for (const auto& c : cases) {
    const auto verdict = move_verdict(c.answer);
    EXPECT_EQ(verdict.status, c.status) << c.warning;
    EXPECT_EQ(verdict.warning, c.warning);
    EXPECT_EQ(verdict.refresh, c.refresh) << c.warning;
  }
}

std::string own_thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// Jobs that wait until the test lets them go, counting how many run at once.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  int running = 0, peak = 0, finished = 0;
  std::vector<std::string> names;

  std::function<void()> job() {
    return [this] {
      std::unique_lock<std::mutex> lock(mutex);
      names.push_back(own_thread_name());
      peak = std::max(peak, ++running);
      changed.notify_all();
      changed.wait(lock, [this] { return open; });
      --running;
      ++finished;
      changed.notify_all();
    };
  }
  void wait_for(const std::function<bool()>& condition) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, condition);
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex);
    open = true;
    changed.notify_all();
  }
};

TEST(NamedWorkers, BoundedWorkersRunAtMostTheCapAndEveryJobInTheEnd) {
  // Outlives its threads, as in the drive; kept reachable so it is not a leak.
  static auto* workers = new BoundedWorkers("kt-hydrate", 2);
  Gate gate;
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(workers->submit(gate.job()));
  gate.wait_for([&] { return gate.running == 2; });
  EXPECT_EQ(workers->running(), 2u);
  EXPECT_EQ(workers->waiting(), 4u);
  gate.release();
  gate.wait_for([&] { return gate.finished == 6; });
  EXPECT_EQ(gate.peak, 2);
  for (const auto& name : gate.names) EXPECT_EQ(name, "kt-hydrate");
}

TEST(NamedWorkers, OneThreadPerJobCarriesItsName) {
  Gate gate;
  ASSERT_TRUE(start_named_worker("kt-delete", gate.job()));
  ASSERT_TRUE(start_named_worker("kt-rename", gate.job()));
  gate.wait_for([&] { return gate.running == 2; });
  gate.release();
  gate.wait_for([&] { return gate.finished == 2; });
  std::sort(gate.names.begin(), gate.names.end());
  EXPECT_EQ(gate.names, (std::vector<std::string>{"kt-delete", "kt-rename"}));
}

}  // namespace
}  // namespace keltrove::cloud_drive
