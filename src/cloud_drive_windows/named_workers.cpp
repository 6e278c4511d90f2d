#include "cloud_drive_windows/named_workers.hpp"

#include <pthread.h>

#include <system_error>
#include <thread>

namespace keltrove::cloud_drive {

namespace {
thread_local BoundedWorkers* t_pool = nullptr;

// Runs the job; a throw is handed to `failed`, whose own throw is dropped:
// an exception leaving a worker's thread would end the process.
void run_caught(const std::function<void()>& job, const WorkerFailure& failed) {
  std::string cause;
  try {
    job();
    return;
  } catch (const std::exception& e) {
    cause = e.what();
  } catch (...) {
    cause = "an unknown exception";
  }
  if (!failed) return;
  try {
    failed(cause);
  } catch (...) {
  }
}

}  // namespace

bool start_named_worker(const char* name, std::function<void()> job, WorkerFailure failed) {
  try {
    std::thread([name, job = std::move(job), failed = std::move(failed)] {
      pthread_setname_np(pthread_self(), name);
      run_caught(job, failed);
    }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

BoundedWorkers::BoundedWorkers(const char* name, std::size_t cap, std::chrono::milliseconds linger)
    : name_(name), cap_(cap == 0 ? 1 : cap), linger_(linger) {}

bool BoundedWorkers::submit(std::function<void()> job, WorkerFailure failed) {
  // The lock is held while a thread starts, so no worker can take or finish
  // jobs in between and the job to drop on failure is still the last one.
  std::lock_guard<std::mutex> lock(mutex_);
  jobs_.push_back(Job{std::move(job), std::move(failed)});
  // A waiting thread takes it, unless the jobs already waiting have taken
  // every such thread.
  if (jobs_.size() <= idle_) {
    job_came_.notify_one();
    return true;
  }
  if (running_ >= cap_) return true;
  if (start_named_worker(name_, [this] { drain(); })) {
    ++running_;
    return true;
  }
  // A running thread takes the job later; with none, it would wait forever.
  if (running_ > 0) return true;
  jobs_.pop_back();
  return false;
}

void BoundedWorkers::drain() {
  t_pool = this;
  std::unique_lock<std::mutex> lock(mutex_);
  // A pool over its cap (threads that stepped aside came back) shrinks as
  // its threads finish their jobs.
  for (;;) {
    while (!jobs_.empty() && running_ <= cap_) {
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      run_caught(job.run, job.failed);
      job = Job{};
      lock.lock();
    }
    if (linger_.count() == 0 || running_ > cap_) break;
    ++idle_;
    const bool came = job_came_.wait_for(lock, linger_, [this] { return !jobs_.empty() || running_ > cap_; });
    --idle_;
    if (!came) break;
  }
  --running_;
}

void BoundedWorkers::start_if_room() {
  if (jobs_.empty()) return;
  if (jobs_.size() <= idle_) {
    job_came_.notify_one();
    return;
  }
  if (running_ >= cap_) return;
  if (start_named_worker(name_, [this] { drain(); })) ++running_;
}

BoundedWorkers::StepAside::StepAside(std::size_t at_most) : pool_(t_pool) {
  if (pool_ == nullptr) return;
  std::lock_guard<std::mutex> lock(pool_->mutex_);
  if (pool_->aside_ >= at_most) {
    pool_ = nullptr;
    return;
  }
  ++pool_->aside_;
  --pool_->running_;
  pool_->start_if_room();
}

BoundedWorkers::StepAside::~StepAside() {
  if (pool_ == nullptr) return;
  std::lock_guard<std::mutex> lock(pool_->mutex_);
  --pool_->aside_;
  ++pool_->running_;
}

std::size_t BoundedWorkers::running() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_;
}

std::size_t BoundedWorkers::waiting() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return jobs_.size();
}

std::size_t BoundedWorkers::lingering() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return idle_;
}

}  // namespace keltrove::cloud_drive
