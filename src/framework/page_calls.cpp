#include "framework/page_calls.hpp"

#include <malloc.h>
#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace keltrove::framework {
namespace {

// Two, so that a page's small call is read while another page's large one
// is still being parsed; a page's own calls are read one at a time.
constexpr int kReaders = 2;
// After this much message text the allocator is asked, once the queue is
// empty, to give back what it keeps: the reading threads' arenas hold on to
// a flood's freed blocks otherwise.
constexpr std::size_t kTrimAfterBytes = 8u << 20;

}  // namespace

struct PageCallQueue::State {
  struct Page {
    std::deque<Read> unread;
    std::deque<Run> ready;
    bool reading = false;
    bool idle() const { return unread.empty() && ready.empty() && !reading; }
  };

  Post post;
  OnUiThread on_ui_thread;
  mutable std::mutex mutex;
  std::condition_variable wake;
  std::map<std::string, Page> pages;
  // Pages with a call to read, and pages with a call to run, each listed
  // once; a page served goes to the back, which makes the turns.
  std::deque<std::string> to_read;
  std::deque<std::string> to_run;
  std::size_t waiting = 0;
  std::size_t bytes_since_trim = 0;
  bool run_posted = false;
  bool running = false;
  bool closed = false;
  std::vector<std::thread> readers;

  void forget_if_idle(const std::string& key) {
    if (auto it = pages.find(key); it != pages.end() && it->second.idle()) pages.erase(it);
  }

  // Called with the lock held; true when the caller must post `run_next`.
  bool claim_run_post() {
    if (run_posted || running || closed || to_run.empty()) return false;
    run_posted = true;
    return true;
  }

  static void post_run(const std::shared_ptr<State>& self) {
    self->post([self] { self->run_next(self); });
  }

  // One call per UI task, so that window events and scripts are handled
  // between calls, and a nested event loop inside a call runs no other call.
  void run_next(const std::shared_ptr<State>& self) {
    std::unique_lock<std::mutex> lock(mutex);
    run_posted = false;
    if (closed || running || to_run.empty()) return;
    const std::string key = std::move(to_run.front());
    to_run.pop_front();
    Page& page = pages[key];
    Run run = std::move(page.ready.front());
    page.ready.pop_front();
    if (!page.ready.empty()) to_run.push_back(key);
    running = true;
    lock.unlock();
    run();
    run = nullptr;
    lock.lock();
    finish_run(self, lock, &key);
  }

  void finish_run(const std::shared_ptr<State>& self, std::unique_lock<std::mutex>& lock, const std::string* queued) {
    running = false;
    if (queued != nullptr) {
      --waiting;
      forget_if_idle(*queued);
    }
    const bool again = claim_run_post();
    const bool trim = waiting == 0 && bytes_since_trim >= kTrimAfterBytes;
    if (trim) bytes_since_trim = 0;
    lock.unlock();
    if (again) post_run(self);
#if defined(__GLIBC__)
    if (trim) ::malloc_trim(0);
#endif
  }

  void read_loop(const std::shared_ptr<State>& self) {
    ::pthread_setname_np(::pthread_self(), "kt-ipc");
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      wake.wait(lock, [this] { return closed || !to_read.empty(); });
      if (closed) return;
      const std::string key = std::move(to_read.front());
      to_read.pop_front();
      Page& page = pages[key];
      Read read = std::move(page.unread.front());
      page.unread.pop_front();
      page.reading = true;
      lock.unlock();
      Run run = read();
      read = nullptr;
      lock.lock();
      if (closed) {
        lock.unlock();
        return;
      }
      page.reading = false;
      if (!page.unread.empty()) {
        to_read.push_back(key);
        wake.notify_one();
      }
      if (!run) {
        --waiting;
        forget_if_idle(key);
        continue;
      }
      page.ready.push_back(std::move(run));
      if (page.ready.size() == 1) to_run.push_back(key);
      if (claim_run_post()) {
        lock.unlock();
        post_run(self);
        lock.lock();
      }
    }
  }
};

PageCallQueue::PageCallQueue(Post post, OnUiThread on_ui_thread) : state_(std::make_shared<State>()) {
  state_->post = std::move(post);
  state_->on_ui_thread = std::move(on_ui_thread);
}

PageCallQueue::~PageCallQueue() {
  State& s = *state_;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.closed = true;
  }
  s.wake.notify_all();
  for (auto& reader : s.readers) reader.join();
  // What was never run is dropped here, outside the lock: a dropped call's
  // reply handle may hand its release to the UI thread.
  std::map<std::string, State::Page> dropped;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    dropped.swap(s.pages);
    s.to_read.clear();
    s.to_run.clear();
    s.waiting = 0;
  }
}

void PageCallQueue::submit(const std::string& page, Read read, std::size_t message_bytes) {
  State& s = *state_;
  std::unique_lock<std::mutex> lock(s.mutex);
  if (s.closed) {
    lock.unlock();
    return;
  }
  if (message_bytes <= kSmallMessage && s.on_ui_thread()) {
    auto it = s.pages.find(page);
    if (!s.running && (it == s.pages.end() || it->second.idle())) {
      s.running = true;
      lock.unlock();
      Run run = read();
      read = nullptr;
      if (run) run();
      run = nullptr;
      lock.lock();
      s.finish_run(state_, lock, nullptr);
      return;
    }
  }
  State::Page& entry = s.pages[page];
  entry.unread.push_back(std::move(read));
  s.bytes_since_trim += message_bytes;
  ++s.waiting;
  if (entry.unread.size() == 1 && !entry.reading) s.to_read.push_back(page);
  if (s.readers.empty()) {
    for (int i = 0; i < kReaders; ++i) s.readers.emplace_back([self = state_] { self->read_loop(self); });
  }
  lock.unlock();
  s.wake.notify_one();
}

std::size_t PageCallQueue::waiting() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->waiting;
}

}  // namespace keltrove::framework
