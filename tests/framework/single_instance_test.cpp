#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "framework/single_instance.hpp"
#include "support/test_support.hpp"

namespace keltrove::framework {
namespace {

struct Received {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> args;
  std::string cwd;
  int count = 0;
};

TEST(SingleInstance, SecondLaunchHandsOverUntilTheFirstReleases) {
  testing::TempDir dir;
  ::chmod(dir.path().c_str(), 0700);
  testing::EnvGuard runtime("XDG_RUNTIME_DIR", dir.path().string());
  Received received;
  auto first = SingleInstance::acquire("com.keltrove.test", {"first"}, "/", [&](auto args, auto cwd) {
    std::lock_guard<std::mutex> lock(received.mutex);
    received.args = std::move(args);
    received.cwd = std::move(cwd);
    ++received.count;
    received.cv.notify_all();
  });
  ASSERT_TRUE(first);

  auto second = SingleInstance::acquire("com.keltrove.test", {"/bin/x", "--flag", "a b"}, "/work/here",
                                        [](auto, auto) {});
  EXPECT_FALSE(second) << "a running instance takes the launch over";
  {
    std::unique_lock<std::mutex> lock(received.mutex);
    ASSERT_TRUE(received.cv.wait_for(lock, std::chrono::seconds(5), [&] { return received.count == 1; }));
    EXPECT_EQ(received.args, (std::vector<std::string>{"/bin/x", "--flag", "a b"}));
    EXPECT_EQ(received.cwd, "/work/here");
  }

  // Giving up ownership (as a restart does first) lets the next launch run.
  (*first)->release();
  auto third = SingleInstance::acquire("com.keltrove.test", {}, "/", [](auto, auto) {});
  EXPECT_TRUE(third);
}

}  // namespace
}  // namespace keltrove::framework
