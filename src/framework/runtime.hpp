#pragma once
// The asynchronous runtime: a few worker threads for tasks and a separate,
// growing pool for blocking work (native dialogs, desktop-service calls, the
// update hand-over). Created lazily by the application on first use.
//
// A worker never waits for blocking work: a task hands the blocking part to
// the pool together with a continuation, and the continuation runs as a new
// task once the blocking part has returned. So any number of open dialogs
// leave the workers free for every other task.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace keltrove::framework {

class Runtime {
 public:
  static constexpr unsigned kWorkers = 2;
  // Each open dialog holds one blocking thread until it closes.
  static constexpr unsigned kMaxBlocking = 64;

  explicit Runtime(unsigned workers = kWorkers, unsigned max_blocking = kMaxBlocking);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  void spawn(std::function<void()> task);

  // Runs `fn` on the blocking pool; nothing waits for it.
  void spawn_blocking(std::function<void()> fn) { push(blocking_, std::move(fn)); }

  // Runs `fn` on the blocking pool, then `then(result)` as a task on a worker.
  template <class F, class Then>
  void spawn_blocking(F fn, Then then) {
    using R = std::invoke_result_t<F&>;
    static_assert(!std::is_void_v<R>, "a blocking job with a continuation returns its result");
    push(blocking_, [this, fn = std::move(fn), then = std::move(then)]() mutable {
      auto result = std::make_shared<R>(fn());
      spawn([then = std::move(then), result]() mutable { then(std::move(*result)); });
    });
  }

  // Returns once no task and no blocking job is queued or running, including
  // the continuations they spawned. For tests: an open dialog holds it.
  void wait_idle();

  // Threads now in each pool (for tests and diagnostics).
  std::size_t worker_threads();
  std::size_t blocking_threads();

 private:
  class Pool;
  // Counts the job as outstanding until it has run.
  void push(Pool& pool, std::function<void()> job);

  // Every job pushed runs: on one of the pool's threads while it takes work,
  // on the pushing thread once it has stopped. Jobs queued before the stop
  // still run on its threads, which end when none is left.
  class Pool {
   public:
    Pool(const char* name, unsigned fixed, unsigned max);
    ~Pool();
    void push(std::function<void()> job);
    std::size_t size();
    // Takes no more work onto its threads and wakes them to finish the queue.
    void stop();
    // Waits for its threads to end; after stop().
    void join();

   private:
    void work();
    const char* name_;
    unsigned max_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    unsigned idle_ = 0;
    bool stopping_ = false;
  };
  // Jobs queued or running in either pool. A continuation is queued before
  // the job that spawned it ends, so the count never touches zero between.
  std::mutex outstanding_mutex_;
  std::condition_variable settled_;
  std::size_t outstanding_ = 0;
  // The count outlives both pools. A job of either pool may push into the
  // other until its threads have ended, so both stop taking work before
  // either is joined: a push from then on runs on its own thread, never into
  // a pool whose threads are being joined.
  Pool workers_;
  Pool blocking_;
};

}  // namespace keltrove::framework
