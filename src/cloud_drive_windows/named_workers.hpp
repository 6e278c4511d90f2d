#pragma once
// Threads that serve one platform request each. They are never joined: a
// worker owns what it needs and ends after its one answer.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

namespace keltrove::cloud_drive {

// What a job's thread does when the job throws, given the cause: it answers
// what the job served (its request as failed, its path recorded again). A
// throw never ends the process.
using WorkerFailure = std::function<void(const std::string& cause)>;

// Starts a detached thread with a fixed name (at most 15 bytes). False when
// the system refuses a new thread; the job has not run then.
bool start_named_worker(const char* name, std::function<void()> job, WorkerFailure failed = {});

// Workers that hold large buffers or long transfers: at most `cap` threads
// run at once, and further jobs wait in order for a running thread to take
// them. Threads end when nothing is waiting, or, with a `linger`, once no job
// came for that long: jobs that come one after another then find a thread
// that is already running and waiting, where a new thread would first have
// to be given a turn, which on a busy machine takes a few times as long as
// waking one. Instances live as long as the process (workers are not
// joined), so they are created once and never freed.
class BoundedWorkers {
 public:
  BoundedWorkers(const char* name, std::size_t cap,
                 std::chrono::milliseconds linger = std::chrono::milliseconds(0));
  BoundedWorkers(const BoundedWorkers&) = delete;
  BoundedWorkers& operator=(const BoundedWorkers&) = delete;

  // False only when no thread runs and none can be started: the job is
  // dropped and its caller must answer the request itself.
  bool submit(std::function<void()> job, WorkerFailure failed = {});

  std::size_t running() const;
  std::size_t waiting() const;
  // Threads that wait for a job (with a linger).
  std::size_t lingering() const;

  // While one lives on a worker's thread, that thread no longer counts
  // against its pool's cap, so a waiting job can start: a transfer held up by
  // a server that went quiet must not hold up the requests queued behind it.
  // Its end counts the thread again (the pool may be over its cap for a
  // while; no new thread starts until it is below). Does nothing on a thread
  // that is not a pool's worker.
  //
  // At most `at_most` threads of a pool stand aside at once: past that, the
  // thread keeps counting (stepped() is false) and may try again later.
  class StepAside {
   public:
    explicit StepAside(std::size_t at_most = static_cast<std::size_t>(-1));
    ~StepAside();
    StepAside(const StepAside&) = delete;
    StepAside& operator=(const StepAside&) = delete;

    bool stepped() const { return pool_ != nullptr; }

   private:
    BoundedWorkers* pool_;
  };

 private:
  void drain();
  // A thread for a waiting job when the pool is below its cap. Lock held.
  void start_if_room();

  const char* name_;
  std::size_t cap_;
  mutable std::mutex mutex_;
  struct Job {
    std::function<void()> run;
    WorkerFailure failed;
  };
  std::deque<Job> jobs_;
  std::size_t running_ = 0;
  // Threads standing aside now.
  std::size_t aside_ = 0;
  std::chrono::milliseconds linger_;
  // Threads waiting for a job, and their signal.
  std::size_t idle_ = 0;
  std::condition_variable job_came_;
};

}  // namespace keltrove::cloud_drive
