#include "sync_runtime/relay.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <utility>
#include <vector>
#include <mutex>
#include <thread>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "shell/main_window.hpp"

namespace keltrove::sync_runtime {
namespace {

constexpr std::string_view kProgressPrefix = "progress=";
constexpr std::size_t kReadBuffer = 8 * 1024;

std::atomic<std::size_t> g_live_readers{0};

// Set while a thread reads a child's pipe: only such a thread may wait for
// the page, because waiting there only stops the reading, and the child then
// blocks on its own write.
thread_local bool t_reading_pipe = false;

class ReadingPipe {
 public:
  ReadingPipe() : was_(std::exchange(t_reading_pipe, true)) {}
  ~ReadingPipe() { t_reading_pipe = was_; }
  ReadingPipe(const ReadingPipe&) = delete;
  ReadingPipe& operator=(const ReadingPipe&) = delete;

 private:
  bool was_;
};

// What one queued record counts for, beyond its text.
constexpr std::size_t kRecordOverhead = 64;

RelayLimits g_limits;

std::string dropped_notice(std::size_t count) {
  return runtime_log_record("warning", std::to_string(count) +
                                           " sync output records were dropped while the window was busy.");
}

// The records on their way to one main window, in the order they were
// pushed. The UI thread hands them to the web view one record to a script,
// which runs them in the order they were handed over. Several scripts may be
// with the engine at once, so a record need not wait for the one before it
// to come back, but only a bounded number and size of them, so the engine's
// own queue stays small; what waits behind them is bounded here. A reader waits
// while the queue is full and the UI thread is taking from it. While the UI
// thread is held (a manual sync waits there for its child, which waits for
// its pipe to be read), waiting would never end: readers then go on queuing
// up to a larger bound, and past it records are dropped and counted, and
// the page is told how many before the next record.
class PageQueue : public std::enable_shared_from_this<PageQueue> {
 public:
  PageQueue(framework::App& app, const std::shared_ptr<framework::Window>& window) : app_(app), window_(window) {}

  bool serves(const framework::Window* window) const { return window_.lock().get() == window; }
  bool gone() const { return window_.expired(); }

  void push(std::string record, bool may_wait) {
    const std::size_t cost = record.size() + kRecordOverhead;
    bool schedule = false;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (may_wait) wait_for_room(lock, cost);
      if (!queued_.empty() && queued_cost_ + cost > g_limits.held_queue_bytes) {
        ++dropped_;
        return;
      }
      add_drop_notice();
      add(std::move(record));
      if (!flush_posted_ && has_room_in_flight()) {
        flush_posted_ = true;
        schedule = true;
      }
    }
    if (schedule) app_.run_on_ui([self = shared_from_this()] { self->flush(); });
  }

  RelayQueueState state() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return RelayQueueState{queued_.size(), queued_cost_, in_flight_, in_flight_cost_, waiting_, withheld_};
  }

 private:
  static std::size_t cost_of(const std::string& record) { return record.size() + kRecordOverhead; }

  // Whether the front record may go to the engine now. Lock held.
  bool has_room_in_flight() const {
    if (queued_.empty()) return false;
    if (in_flight_ == 0) return true;
    return in_flight_ < g_limits.in_flight_scripts &&
           in_flight_cost_ + cost_of(queued_.front()) <= g_limits.in_flight_bytes;
  }

  void add(std::string record) {
    queued_cost_ += cost_of(record);
    queued_.push_back(std::move(record));
  }

  // Where records were dropped, the page hears how many: after what was
  // queued when they went, before anything newer.
  void add_drop_notice() {
    if (dropped_ > 0) add(dropped_notice(std::exchange(dropped_, 0)));
  }

  // A waiting reader is woken only once the queue has drained to half its
  // bound (see `wake_readers`), not for every record taken, so a flood does
  // not cost a thread switch per line; it looks at the UI thread's turns
  // when its wait times out.
  void wait_for_room(std::unique_lock<std::mutex>& lock, std::size_t cost) {
    auto room = [&] { return queued_.empty() || queued_cost_ + cost <= g_limits.queue_bytes; };
    while (!room()) {
      // Found held before, and the UI thread has not come back since.
      if (held_at_ == ui_turns_) return;
      const std::uint64_t turns = ui_turns_;
      const std::uint64_t taken = taken_;
      if (!probe_posted_) {
        probe_posted_ = true;
        app_.backend().post([self = shared_from_this()] {
          std::lock_guard<std::mutex> inner(self->mutex_);
          self->probe_posted_ = false;
          ++self->ui_turns_;
        });
      }
      ++waiting_;
      const bool roomy = changed_.wait_for(lock, g_limits.ui_turn_wait, room);
      --waiting_;
      if (!roomy && ui_turns_ == turns && taken_ == taken) held_at_ = turns;
    }
  }

  // Whether waiting readers should look again now. Lock held.
  bool wake_readers() const {
    return waiting_ > 0 && (queued_.empty() || queued_cost_ <= g_limits.queue_bytes / 2);
  }

  // UI thread. A completion reported from inside the evaluation call comes
  // back here; the loop then carries on instead of recursing.
  void flush() {
    if (flushing_) {
      again_ = true;
      return;
    }
    flushing_ = true;
    do {
      again_ = false;
      while (send_next()) {
      }
    } while (again_);
    flushing_ = false;
  }

  // Hands the front record to the engine if there is room; false when
  // nothing was sent.
  bool send_next() {
    std::string record;
    std::size_t cost = 0;
    bool wake = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      flush_posted_ = false;
      ++ui_turns_;
      if (!has_room_in_flight()) return false;
      record = std::move(queued_.front());
      queued_.pop_front();
      cost = cost_of(record);
      queued_cost_ -= cost;
      add_drop_notice();
      ++taken_;
      ++in_flight_;
      in_flight_cost_ += cost;
      wake = wake_readers();
    }
    if (wake) changed_.notify_all();

    // One evaluation per record: a record the engine cannot run is lost
    // alone, as a failed evaluation is.
    auto window = window_.lock();
    auto done = [self = shared_from_this(), cost](bool) { self->finished(cost); };
    // A page of another origin gets no record: it is dropped and counted.
    auto refused = [self = shared_from_this()] {
      std::lock_guard<std::mutex> lock(self->mutex_);
      ++self->withheld_;
    };
    if (!window ||
        !shell::eval_in_main_webview(app_, *window, receiver_script(record), std::move(done), std::move(refused))) {
      // Not handed over: dropped, as a failed evaluation is.
      std::lock_guard<std::mutex> lock(mutex_);
      --in_flight_;
      in_flight_cost_ -= cost;
      if (!window) {
        queued_.clear();
        queued_cost_ = 0;
        wake = wake_readers();
      }
    }
    if (wake) changed_.notify_all();
    return true;
  }

  // UI thread.
  void finished(std::size_t cost) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      --in_flight_;
      in_flight_cost_ -= cost;
      ++taken_;
    }
    flush();
  }

  framework::App& app_;
  std::weak_ptr<framework::Window> window_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> queued_;
  std::size_t queued_cost_ = 0;
  std::size_t dropped_ = 0;
  std::size_t withheld_ = 0;  // records the page then shown was not granted
  std::size_t in_flight_ = 0;
  std::size_t in_flight_cost_ = 0;
  bool flush_posted_ = false;
  bool probe_posted_ = false;
  std::size_t waiting_ = 0;
  std::uint64_t ui_turns_ = 0;  // times the UI thread ran our work
  std::uint64_t taken_ = 0;     // times records left the queue or a script finished
  std::optional<std::uint64_t> held_at_;

  // UI thread only.
  bool flushing_ = false;
  bool again_ = false;
};

std::shared_ptr<PageQueue> page_queue(framework::App& app, const std::shared_ptr<framework::Window>& window,
                                      bool create = true) {
  static std::mutex mutex;
  static std::vector<std::shared_ptr<PageQueue>> queues;
  std::lock_guard<std::mutex> lock(mutex);
  std::erase_if(queues, [](const auto& queue) { return queue->gone(); });
  for (const auto& queue : queues) {
    if (queue->serves(window.get())) return queue;
  }
  if (!create) return nullptr;
  return queues.emplace_back(std::make_shared<PageQueue>(app, window));
}

void deliver(framework::App& app, const std::shared_ptr<framework::Window>& window, std::string_view text) {
  const bool may_wait = t_reading_pipe && !app.backend().is_ui_thread();
  page_queue(app, window)->push(std::string(text), may_wait);
}

// Counts a reader thread from before it starts until its body has returned.
class LiveReader {
 public:
  LiveReader() { g_live_readers.fetch_add(1); }
  ~LiveReader() { g_live_readers.fetch_sub(1); }
  LiveReader(const LiveReader&) = delete;
  LiveReader& operator=(const LiveReader&) = delete;
};

bool take_progress(framework::App& app, std::string_view line) {
  if (!line.starts_with(kProgressPrefix)) return false;
  push_sync_progress(app, line.substr(kProgressPrefix.size()));
  return true;
}

void start_reader(framework::App& app, int fd, void (*body)(framework::App&, int)) {
  if (fd < 0) return;
  auto live = std::make_shared<LiveReader>();
  try {
    std::thread([&app, fd, body, live] { body(app, fd); }).detach();
  } catch (...) {
    // Without a reader nobody drains the pipe: close it, so the child's
    // writes fail at once instead of blocking it forever.
    ::close(fd);
  }
}

}  // namespace

std::string runtime_log_record(std::string_view level, std::string_view message) {
  base::OrderedJson record = base::OrderedJson::object();
  record["level"] = std::string(level);
  record["message"] = std::string(message);
  record["progress"] = 100;
  record["type"] = "runtime-log";
  return base::to_compact(record);
}

std::string receiver_script(std::string_view json_text) {
  std::string script =
      "(function(){try{window.__ktDesktopShellReceiveSyncProgress&&window.__ktDesktopShellReceiveSyncProgress(";
  script += json_text;
  script += ");}catch(_){}})();";
  return script;
}

std::string classify_stderr_line(std::string_view trimmed_line) {
  if (trimmed_line.size() >= 8 && base::ascii_lower(trimmed_line.substr(0, 8)) == "warning:") return "warning";
  return "error";
}

void push_sync_progress(framework::App& app, std::string_view json_text) {
  const std::string_view text = base::trim_view(json_text);
  if (text.empty()) return;
  // Only one well-formed JSON value may reach page script: anything else
  // could be script of its own.
  if (!base::parse_json_strict(text)) return;
  auto window = shell::main_window(app);
  if (!window) return;
  deliver(app, window, text);
}

void emit_runtime_log(framework::App& app, std::string_view level, std::string_view message) {
  const std::string_view text = base::trim_view(message);
  if (text.empty()) return;
  // Also kept where no page is loaded to receive it.
  base::log::debug("runtime log, " + std::string(level) + ": " + std::string(text));
  push_sync_progress(app, runtime_log_record(level, text));
}

void read_relay_lines(int fd, const std::function<void(std::string_view)>& on_line,
                      const std::function<void(std::size_t)>& on_invalid) {
  ReadingPipe reading;
  std::string line;
  bool skipping = false;  // inside a line that grew past kMaxRelayLine
  std::size_t invalid = 0;  // dropped since `on_invalid` was last told
  char buf[kReadBuffer];
  auto tell_invalid = [&] {
    if (invalid > 0 && on_invalid) on_invalid(invalid);
    invalid = 0;
  };
  auto finish_line = [&] {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (base::is_valid_utf8(line)) {
      tell_invalid();
      on_line(base::trim_view(line));
    } else {
      ++invalid;
    }
    line.clear();
  };
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) {
      // The last line counts even without a line feed.
      if (!skipping && !line.empty()) finish_line();
      break;
    }
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      const auto lf = chunk.find('\n');
      const std::string_view part = chunk.substr(0, lf);
      if (!skipping) {
        if (line.size() + part.size() > kMaxRelayLine) {
          skipping = true;
          line.clear();
          line.shrink_to_fit();
        } else {
          line.append(part);
        }
      }
      if (lf == std::string_view::npos) break;
      chunk.remove_prefix(lf + 1);
      if (skipping) {
        skipping = false;
        continue;
      }
      finish_line();
    }
  }
  tell_invalid();
  ::close(fd);
}

std::string invalid_lines_notice(std::size_t count, std::string_view source) {
  return "warning: " + std::to_string(count) + (count == 1 ? " line" : " lines") + " of " + std::string(source) +
         " output " + (count == 1 ? "was" : "were") + " not valid UTF-8 and " + (count == 1 ? "was" : "were") +
         " dropped.";
}

void sync_stdout_reader(framework::App& app, int fd) {
  read_relay_lines(
      fd, [&app](std::string_view line) { (void)take_progress(app, line); },
      [&app](std::size_t count) { emit_runtime_log(app, "warning", invalid_lines_notice(count, "sync runtime")); });
}

void sync_stderr_reader(framework::App& app, int fd) {
  read_relay_lines(
      fd,
      [&app](std::string_view line) {
        if (take_progress(app, line)) return;
        emit_runtime_log(app, classify_stderr_line(line), line);
      },
      [&app](std::size_t count) { emit_runtime_log(app, "warning", invalid_lines_notice(count, "sync runtime")); });
}

void spawn_sync_output_readers(framework::App& app, platform::ChildProcess& child) {
  start_reader(app, child.take_stdout(), sync_stdout_reader);
  start_reader(app, child.take_stderr(), sync_stderr_reader);
}

std::size_t live_output_readers() { return g_live_readers.load(); }

void set_relay_limits(const RelayLimits& limits) { g_limits = limits; }

RelayQueueState relay_queue_state(framework::App& app) {
  auto window = shell::main_window(app);
  if (!window) return {};
  auto queue = page_queue(app, window, false);
  return queue ? queue->state() : RelayQueueState{};
}

}  // namespace keltrove::sync_runtime
