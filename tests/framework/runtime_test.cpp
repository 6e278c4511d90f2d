#include "framework/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

namespace keltrove::framework {
namespace {

// A task keeps handing blocking jobs (each with a continuation back onto the
// workers) to the other pool while the runtime is destroyed. No push may
// reach a pool whose threads are being joined, and every job and every
// continuation pushed still runs.
TEST(Runtime, PushesBetweenThePoolsWhileTheRuntimeGoesAllRun) {
  for (int round = 0; round < 20; ++round) {
    auto runtime = std::make_unique<Runtime>();
    std::atomic<int> pushed{0};
    std::atomic<int> ran{0};
    std::atomic<int> continued{0};
    std::atomic<bool> destroying{false};
    std::atomic<bool> ran_on_pusher{false};
    Runtime* rt = runtime.get();
    rt->spawn([&, rt] {
      const auto pusher = std::this_thread::get_id();
      // Until a job runs on this thread, the blocking pool still takes work;
      // the bound only keeps a broken teardown from spinning for ever.
      for (int i = 0; i < 1'000'000 && !(destroying && ran_on_pusher); ++i) {
        ++pushed;
        rt->spawn_blocking(
            [&, pusher] {
              if (std::this_thread::get_id() == pusher) ran_on_pusher = true;
              ++ran;
              return 1;
            },
            [&](int) { ++continued; });
      }
    });
    while (pushed == 0) std::this_thread::yield();
    destroying = true;
    runtime.reset();
    EXPECT_TRUE(ran_on_pusher) << "round " << round;
    EXPECT_EQ(ran, pushed) << "round " << round;
    EXPECT_EQ(continued, pushed) << "round " << round;
  }
}

}  // namespace
}  // namespace keltrove::framework
