/*
 * Tests the functions that turn a server answer into a status, a warning and a refresh flag, then
 * the worker pools that run jobs on named threads. Verdict tests walk tables of answers built by
 * small helpers. Pool tests share Gate, whose jobs block under one mutex until released, so the
 * test can catch a pool mid-run and count threads, queued jobs and idle lingering threads. Each
 * lingering test gets its own pool, so threads left from an earlier run cannot skew the counts.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "cloud_drive_windows/named_workers.hpp"
#include "cloud_drive_windows/request_verdicts.hpp"

namespace keltrove::cloud_drive {
namespace {

namespace cf = platform::cloud_files;

// An empty answer is success; the other two wrap an HTTP status or a transport message as the
// error side of the expected.
ServerAnswer ok() { return {}; }
ServerAnswer http(std::uint16_t code) { return std::unexpected(DavError::status(code)); }
ServerAnswer transport(std::string text) { return std::unexpected(DavError::transport(std::move(text))); }

// A 404 maps to success with no warning, like a plain success, and no delete answer asks for a
// refresh.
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
    // The case's warning is printed so a failing row can be told apart.
    EXPECT_EQ(verdict.status, c.status) << c.warning;
    EXPECT_EQ(verdict.warning, c.warning);
    EXPECT_FALSE(verdict.refresh);
  }
}

// Only success and 404 ask for a refresh; 412 is the one error given access denied and the
// name-taken warning.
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
  // 16 bytes fits a Linux thread name of at most 15 characters plus its terminator.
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

  // Each job records its thread name and raises running and peak under the lock, then notifies so
  // wait_for sees the new count. It blocks until open, and the wait releases the mutex meanwhile,
  // so other jobs can enter.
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
  // The predicate runs with the mutex held, so callers' lambdas may read running and finished
  // without locking.
  void wait_for(const std::function<bool()>& condition) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, condition);
  }
  // open is never reset, so jobs submitted after release pass straight through; the lingering
  // tests rely on this.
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
  // With a cap of 2 and six jobs, two block here and the other 6 − 2 = 4 stay queued.
  gate.wait_for([&] { return gate.running == 2; });
  EXPECT_EQ(workers->running(), 2u);
  EXPECT_EQ(workers->waiting(), 4u);
  gate.release();
  gate.wait_for([&] { return gate.finished == 6; });
  EXPECT_EQ(gate.peak, 2);
  for (const auto& name : gate.names) EXPECT_EQ(name, "kt-hydrate");
}

// Waits within a bound for a pool's count to reach `want`.
bool reaches(const std::function<std::size_t()>& count, std::size_t want) {
  // The count is checked once more after the loop, so reaching want right at the deadline still
  // passes.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (count() != want && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return count() == want;
}

// A pool of its own for each run of a test, whatever threads an earlier run
// left waiting; like the drive's, it outlives its threads, and stays
// reachable so it is not a leak.
BoundedWorkers* fresh_pool(std::size_t cap, std::chrono::milliseconds linger) {
  static std::vector<std::unique_ptr<BoundedWorkers>>* pools = new std::vector<std::unique_ptr<BoundedWorkers>>;
  return pools->emplace_back(std::make_unique<BoundedWorkers>("kt-populate", cap, linger)).get();
}

TEST(NamedWorkers, ALingeringThreadTakesTheNextJobAndNeverHoldsUpOneThatComesBesideIt) {
  // A 30-second linger keeps an idle thread alive for the whole test.
  auto* workers = fresh_pool(8, std::chrono::seconds(30));
  std::mutex mutex;
  std::vector<std::thread::id> ran_on;
  auto record = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    ran_on.push_back(std::this_thread::get_id());
  };
  Gate first;
  first.release();
  ASSERT_TRUE(workers->submit([&] {
    record();
    first.job()();
  }));
  first.wait_for([&] { return first.finished == 1; });
  // The thread that ran it waits for the next job, which it then takes.
  ASSERT_TRUE(reaches([&] { return workers->lingering(); }, 1));
  Gate next;
  next.release();
  ASSERT_TRUE(workers->submit([&] {
    record();
    next.job()();
  }));
  next.wait_for([&] { return next.finished == 1; });
  {
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(ran_on.size(), 2u);
    // Equal thread ids show the lingering thread took the second job instead of a new thread.
    EXPECT_EQ(ran_on[0], ran_on[1]);
  }
  ASSERT_TRUE(reaches([&] { return workers->lingering(); }, 1));
  // The idle lingering thread still counts as running.
  EXPECT_EQ(workers->running(), 1u);
  // Two jobs at once with one thread waiting: each gets a thread, neither
  // waits for the other to end.
  Gate both;
  ASSERT_TRUE(workers->submit(both.job()));
  ASSERT_TRUE(workers->submit(both.job()));
  both.wait_for([&] { return both.running == 2; });
  // Nothing queued: the second job got its own thread rather than waiting behind the first.
  EXPECT_EQ(workers->waiting(), 0u);
  both.release();
  both.wait_for([&] { return both.finished == 2; });
  for (const auto& name : both.names) EXPECT_EQ(name, "kt-populate");
}

TEST(NamedWorkers, ALingeringThreadEndsOnceNoJobCame) {
  // Cap 2 with three jobs: the third waits for a free thread. Once all finish, a 20 ms linger lets
  // both threads end.
  auto* workers = fresh_pool(2, std::chrono::milliseconds(20));
  Gate gate;
  gate.release();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(workers->submit(gate.job()));
  gate.wait_for([&] { return gate.finished == 3; });
  EXPECT_TRUE(reaches([&] { return workers->running(); }, 0));
  EXPECT_EQ(workers->lingering(), 0u);
}

TEST(NamedWorkers, OneThreadPerJobCarriesItsName) {
  Gate gate;
  ASSERT_TRUE(start_named_worker("kt-delete", gate.job()));
  ASSERT_TRUE(start_named_worker("kt-rename", gate.job()));
  gate.wait_for([&] { return gate.running == 2; });
  gate.release();
  gate.wait_for([&] { return gate.finished == 2; });
  // Thread start order is not fixed, so names are sorted before comparing.
  std::sort(gate.names.begin(), gate.names.end());
  EXPECT_EQ(gate.names, (std::vector<std::string>{"kt-delete", "kt-rename"}));
}

}  // namespace
}  // namespace keltrove::cloud_drive
