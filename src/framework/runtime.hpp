#pragma once
// The asynchronous runtime: a few worker threads for tasks and a growing pool
// for blocking work (native dialogs, the update hand-over). Created lazily by
// the application on first use.
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace keltrove::framework {

class Runtime {
 public:
  explicit Runtime(unsigned workers = 2, unsigned max_blocking = 16);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  void spawn(std::function<void()> task);

  // Runs `fn` on the blocking pool; the caller waits on the future.
  template <class F>
  auto spawn_blocking(F fn) -> std::future<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto job = std::make_shared<std::packaged_task<R()>>(std::move(fn));
    auto future = job->get_future();
    blocking_.push([job] { (*job)(); });
    return future;
  }

 private:
  class Pool {
   public:
    Pool(const char* name, unsigned fixed, unsigned max);
    ~Pool();
    void push(std::function<void()> job);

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
  Pool workers_;
  Pool blocking_;
};

}  // namespace keltrove::framework
