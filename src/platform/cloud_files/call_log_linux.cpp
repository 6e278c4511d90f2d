// The log of the layer's calls and requests, and the pause hook tests stop
// them with.
#include <unistd.h>

#include <deque>
#include <memory>

#include "platform/cloud_files/requests_internal.hpp"

namespace keltrove::platform::cloud_files::requests {

namespace {

// Beyond this many entries the oldest one is dropped, so a kind seen long ago may no longer be
// found by wait_for_call.
constexpr std::size_t kLogLimit = 20000;

struct Log {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<driver::LoggedCall> calls;
  std::shared_ptr<driver::PauseHook> hook;
};

Log& log_state() {
  // Allocated once and never freed, so it stays usable for calls made while the process exits.
  static Log* l = new Log;
  return *l;
}

}  // namespace

driver::LoggedCall record_call(std::string kind, std::string path, std::string detail) {
  driver::LoggedCall call{std::move(kind), std::move(path), std::move(detail), static_cast<std::uint32_t>(::gettid())};
  Log& l = log_state();
  {
    std::lock_guard<std::mutex> guard(l.mu);
    l.calls.push_back(call);
    // A long-running client keeps only the recent calls.
    if (l.calls.size() > kLogLimit) l.calls.pop_front();
  }
  // Notified after the lock is released, which wakes every wait_for_call to scan the log again.
  l.cv.notify_all();
  return call;
}

void run_pause_hook(const driver::LoggedCall& call) {
  // The hook is copied out under the lock and run without it, so a hook that blocks to pause a
  // caller holds up neither logging nor set_pause_hook.
  std::shared_ptr<driver::PauseHook> hook;
  {
    std::lock_guard<std::mutex> guard(log_state().mu);
    hook = log_state().hook;
  }
  if (hook && *hook) (*hook)(call);
}

}  // namespace keltrove::platform::cloud_files::requests

namespace keltrove::platform::cloud_files {

namespace fs = std::filesystem;

namespace detail {

void log_call(std::string kind, std::string path, std::string detail) {
  using namespace requests;
  run_pause_hook(record_call(std::move(kind), std::move(path), std::move(detail)));
}

}  // namespace detail

namespace driver {

std::vector<LoggedCall> call_log() {
  using namespace requests;
  std::lock_guard<std::mutex> guard(log_state().mu);
  return {log_state().calls.begin(), log_state().calls.end()};
}

void clear_call_log() {
  using namespace requests;
  std::lock_guard<std::mutex> guard(log_state().mu);
  log_state().calls.clear();
}

bool wait_for_call(std::string_view kind, std::chrono::milliseconds give_up_after) {
  using namespace requests;
  Log& l = log_state();
  std::unique_lock<std::mutex> lock(l.mu);
  // Any matching entry counts, including one logged before the wait began, unless the log was
  // cleared since. False means the time ran out with no match.
  return l.cv.wait_for(lock, give_up_after, [&] {
    for (const LoggedCall& c : l.calls)
      if (c.kind == kind) return true;
    return false;
  });
}

void set_pause_hook(PauseHook hook) {
  using namespace requests;
  // An empty hook is stored as null, which run_pause_hook skips.
  auto shared = hook ? std::make_shared<PauseHook>(std::move(hook)) : nullptr;
  std::lock_guard<std::mutex> guard(log_state().mu);
  log_state().hook = std::move(shared);
}

}  // namespace driver

}  // namespace keltrove::platform::cloud_files
