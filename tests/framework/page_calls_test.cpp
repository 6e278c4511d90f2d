#include "framework/page_calls.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace keltrove::framework {
namespace {

using Clock = std::chrono::steady_clock;

// A UI thread played by the test's own thread: posted tasks run only when
// the test pumps, so the order of the runs is the queue's alone.
class Harness {
 public:
  Harness()
      : ui_(std::this_thread::get_id()),
        queue_(std::make_unique<PageCallQueue>(
            [this](std::function<void()> task) {
              std::lock_guard<std::mutex> lock(mutex_);
              tasks_.push_back(std::move(task));
            },
            [this] { return std::this_thread::get_id() == ui_; })) {}

  PageCallQueue& queue() { return *queue_; }
  void close() { queue_.reset(); }

  // Submits a call that records its read and its run under `name`.
  void submit(const std::string& page, const std::string& name, bool light = false,
              std::function<bool()> read_hook = nullptr) {
    queue_->submit(
        page,
        [this, name, hook = std::move(read_hook)]() -> PageCallQueue::Run {
          const bool keep = hook ? hook() : true;
          {
            std::lock_guard<std::mutex> lock(mutex_);
            reads_.push_back(name);
          }
          if (!keep) return {};
          return [this, name] {
            EXPECT_EQ(std::this_thread::get_id(), ui_) << name << " ran off the UI thread";
            std::lock_guard<std::mutex> lock(mutex_);
            runs_.push_back(name);
          };
        },
        light ? 1 : PageCallQueue::kSmallMessage + 1);
  }

  // Runs posted tasks one at a time until `runs` calls have run or the
  // generous bound is reached.
  bool pump_until_runs(std::size_t runs) {
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < deadline) {
      std::function<void()> task;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (runs_.size() >= runs) return true;
        if (!tasks_.empty()) {
          task = std::move(tasks_.front());
          tasks_.pop_front();
        }
      }
      if (task) {
        task();
      } else {
        std::this_thread::yield();
      }
    }
    return false;
  }

  // Runs what is posted now, without waiting for more.
  void pump_posted() {
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      batch.swap(tasks_);
    }
    for (auto& task : batch) task();
  }

  bool wait_reads(std::size_t reads) {
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < deadline) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (reads_.size() >= reads) return true;
      }
      std::this_thread::yield();
    }
    return false;
  }

  std::vector<std::string> runs() {
    std::lock_guard<std::mutex> lock(mutex_);
    return runs_;
  }
  std::vector<std::string> reads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reads_;
  }

 private:
  std::thread::id ui_;
  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::string> reads_;
  std::vector<std::string> runs_;
  std::unique_ptr<PageCallQueue> queue_;
};

std::map<char, std::vector<int>> by_page(const std::vector<std::string>& names) {
  std::map<char, std::vector<int>> out;
  for (const auto& name : names) out[name[0]].push_back(std::stoi(name.substr(1)));
  return out;
}

std::size_t index_of(const std::vector<std::string>& names, const std::string& name) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return names.size();
}

// Each page's calls run in the order they came, exactly once, however the
// pages' calls interleave, whichever thread submits them, and whether they
// are light (read at once when the page is idle) or not.
TEST(PageCallQueue, KeepsEachPagesOrderUnderInterleaving) {
  struct Case {
    const char* name;
    bool from_other_threads;
    int light_every;  // 0: none light
  };
  const Case cases[] = {
      {"UI thread, queued", false, 0},
      {"UI thread, light and queued mixed", false, 3},
      {"one thread per page", true, 0},
  };
  constexpr int kCalls = 300;
  const std::string pages = "ABC";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    auto call_name = [](char page, int i) { return std::string(1, page) + std::to_string(i); };
    if (c.from_other_threads) {
      std::vector<std::thread> senders;
      for (char page : pages) {
        senders.emplace_back([&, page] {
          for (int i = 0; i < kCalls; ++i) h.submit(std::string(1, page), call_name(page, i));
        });
      }
      // The UI thread runs calls while they still arrive.
      ASSERT_TRUE(h.pump_until_runs(pages.size() * kCalls));
      for (auto& t : senders) t.join();
    } else {
      for (int i = 0; i < kCalls; ++i) {
        for (char page : pages) {
          const bool light = c.light_every != 0 && i % c.light_every == 0;
          h.submit(std::string(1, page), call_name(page, i), light);
        }
        // Some runs happen between submissions, so light calls meet both
        // idle and busy pages.
        if (i % 7 == 0) {
          h.pump_posted();
        }
      }
      ASSERT_TRUE(h.pump_until_runs(pages.size() * kCalls));
    }
    const auto runs = by_page(h.runs());
    std::vector<int> expected(kCalls);
    for (int i = 0; i < kCalls; ++i) expected[static_cast<std::size_t>(i)] = i;
    for (char page : pages) EXPECT_EQ(runs.at(page), expected) << "page " << page;
    EXPECT_EQ(h.runs().size(), pages.size() * kCalls);
    EXPECT_EQ(h.queue().waiting(), 0u);
  }
}

// A page whose calls are all read and waiting does not make a second page's
// call wait for all of them: pages take turns, one call each.
TEST(PageCallQueue, ASecondPageIsServedBeforeTheRestOfALongQueue) {
  Harness h;
  constexpr int kFlood = 200;
  for (int i = 0; i < kFlood; ++i) h.submit("flood", "F" + std::to_string(i));
  h.submit("other", "O0");
  h.submit("other", "O1");
  ASSERT_TRUE(h.wait_reads(kFlood + 2));
  ASSERT_TRUE(h.pump_until_runs(kFlood + 2));
  const auto runs = h.runs();
  EXPECT_LE(index_of(runs, "O0"), 1u);
  EXPECT_LE(index_of(runs, "O1"), 3u);
  EXPECT_EQ(by_page(runs)['F'].size(), static_cast<std::size_t>(kFlood));
}

// A page's call is read while another page's large call is still being
// parsed: it does not wait for that parse, nor for the rest of the flood.
TEST(PageCallQueue, ASecondPagesCallIsReadWhileTheFloodIsParsed) {
  Harness h;
  std::atomic<bool> entered{false};
  std::atomic<bool> open{false};
  h.submit("flood", "F0", false, [&] {
    entered = true;
    while (!open) std::this_thread::yield();
    return true;
  });
  for (int i = 1; i < 50; ++i) h.submit("flood", "F" + std::to_string(i));
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (!entered && Clock::now() < deadline) std::this_thread::yield();
  ASSERT_TRUE(entered);
  h.submit("other", "O0");
  const bool read_meanwhile = h.wait_reads(1);
  open = true;
  ASSERT_TRUE(read_meanwhile);
  EXPECT_EQ(h.reads().front(), "O0");
  ASSERT_TRUE(h.pump_until_runs(51));
}

// A light call from an idle page runs before submit returns; one from a page
// that still has a call waiting goes behind it, and a call whose message is
// refused is dropped without holding up its page.
TEST(PageCallQueue, LightCallsRunAtOnceOnlyWhenTheirPageIsIdle) {
  Harness h;
  h.submit("A", "A0", true);
  EXPECT_EQ(h.runs(), std::vector<std::string>{"A0"});

  h.submit("A", "A1");
  h.submit("A", "A2", true);
  h.submit("B", "B0", true);
  EXPECT_EQ(h.runs(), (std::vector<std::string>{"A0", "B0"})) << "B is idle, A is not";
  h.submit("A", "A3", false, [] { return false; });
  h.submit("A", "A4");
  ASSERT_TRUE(h.pump_until_runs(5));
  EXPECT_EQ(h.runs(), (std::vector<std::string>{"A0", "B0", "A1", "A2", "A4"}));
  EXPECT_EQ(h.reads().size(), 6u) << "the refused call was read";
  EXPECT_EQ(h.queue().waiting(), 0u);
}

// Closing with calls still queued runs none of them and frees them all,
// including one that is being read at that moment.
TEST(PageCallQueue, ClosingDropsWhatIsStillQueued) {
  Harness h;
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
  auto held = std::make_shared<int>(0);
  h.submit("A", "A0", false, [&, held] {
    entered = true;
    while (!release) std::this_thread::yield();
    return true;
  });
  for (int i = 1; i < 20; ++i) h.submit("A", "A" + std::to_string(i), false, [held] { return true; });
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (!entered && Clock::now() < deadline) std::this_thread::yield();
  ASSERT_TRUE(entered);
  // The close may come before or after the read ends; both must free all.
  std::thread closer([&] { h.close(); });
  release = true;
  closer.join();
  EXPECT_EQ(held.use_count(), 1) << "every queued call was freed";
  EXPECT_TRUE(h.runs().empty());
}

}  // namespace
}  // namespace keltrove::framework
