#include "framework/runtime.hpp"

#include <pthread.h>

namespace keltrove::framework {

Runtime::Runtime(unsigned workers, unsigned max_blocking)
    : workers_("kt-runtime", workers, workers), blocking_("kt-blocking", 0, max_blocking) {}

Runtime::~Runtime() {
  workers_.stop();
  blocking_.stop();
  workers_.join();
  blocking_.join();
}

void Runtime::spawn(std::function<void()> task) { push(workers_, std::move(task)); }

void Runtime::push(Pool& pool, std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lock(outstanding_mutex_);
    ++outstanding_;
  }
  pool.push([this, job = std::move(job)]() mutable {
    job();
    job = nullptr;  // what it holds goes before it counts as done
    std::lock_guard<std::mutex> lock(outstanding_mutex_);
    if (--outstanding_ == 0) settled_.notify_all();
  });
}

void Runtime::wait_idle() {
  std::unique_lock<std::mutex> lock(outstanding_mutex_);
  settled_.wait(lock, [this] { return outstanding_ == 0; });
}

std::size_t Runtime::worker_threads() { return workers_.size(); }
std::size_t Runtime::blocking_threads() { return blocking_.size(); }

std::size_t Runtime::Pool::size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return threads_.size();
}

Runtime::Pool::Pool(const char* name, unsigned fixed, unsigned max) : name_(name), max_(max) {
  for (unsigned i = 0; i < fixed; ++i) {
    threads_.emplace_back([this] { work(); });
  }
}

Runtime::Pool::~Pool() {
  stop();
  join();
}

void Runtime::Pool::stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  stopping_ = true;
  ready_.notify_all();
}

void Runtime::Pool::join() {
  // Stopped, the pool starts no thread, so the list stays as it is.
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void Runtime::Pool::push(std::function<void()> job) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (stopping_) {
      // Its threads may be ending already: the job runs here instead.
      lock.unlock();
      job();
      return;
    }
    jobs_.push_back(std::move(job));
    // Grow while every thread is busy, up to the limit; a blocking job must
    // never wait behind another blocking job.
    if (idle_ < jobs_.size() && threads_.size() < max_) threads_.emplace_back([this] { work(); });
    // Under the lock: a pool being destroyed takes the lock before it ends
    // its threads and the condition, so a push just before that never
    // signals a condition that is gone.
    ready_.notify_one();
  }
}

void Runtime::Pool::work() {
  pthread_setname_np(pthread_self(), name_);
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    ++idle_;
    ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    --idle_;
    if (jobs_.empty()) return;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    lock.lock();
  }
}

}  // namespace keltrove::framework
