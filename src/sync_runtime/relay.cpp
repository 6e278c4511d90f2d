#include "sync_runtime/relay.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/json.hpp"
#include "base/text.hpp"
#include "shell/main_window.hpp"

namespace keltrove::sync_runtime {
namespace {

constexpr std::string_view kProgressPrefix = "progress=";
constexpr std::size_t kReadBuffer = 8 * 1024;

std::atomic<std::size_t> g_live_readers{0};

// Flow control between the readers and the UI thread. A child that prints
// faster than the page takes its records would otherwise pile them up in the
// UI queue without bound; a reader waits while too many are queued. While the
// UI thread is held (a manual sync run waits for its child there), nothing is
// taken from the queue: a reader then stops waiting, so the child is never
// blocked on a full pipe by a client that waits for it to end.
constexpr std::size_t kMaxQueuedScripts = 256;
constexpr auto kStallWait = std::chrono::milliseconds(100);

struct FlowControl {
  std::mutex mutex;
  std::condition_variable taken;
  std::size_t queued = 0;
  std::uint64_t done = 0;
  // `done` when a wait last saw no progress; no waiting until it moves.
  std::optional<std::uint64_t> stalled_at;
};
FlowControl g_flow;

void deliver(framework::App& app, std::shared_ptr<framework::Window> window, std::string script) {
  if (app.backend().is_ui_thread()) {
    (void)shell::eval_in_main_webview(*window, script);
    return;
  }
  {
    std::unique_lock<std::mutex> lock(g_flow.mutex);
    while (g_flow.queued >= kMaxQueuedScripts && g_flow.stalled_at != g_flow.done) {
      const std::uint64_t seen = g_flow.done;
      if (!g_flow.taken.wait_for(lock, kStallWait, [&] { return g_flow.done != seen; })) g_flow.stalled_at = seen;
    }
    ++g_flow.queued;
  }
  app.run_on_ui([window = std::move(window), script = std::move(script)] {
    (void)shell::eval_in_main_webview(*window, script);
    {
      std::lock_guard<std::mutex> lock(g_flow.mutex);
      --g_flow.queued;
      ++g_flow.done;
    }
    g_flow.taken.notify_all();
  });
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
  deliver(app, std::move(window), receiver_script(text));
}

void emit_runtime_log(framework::App& app, std::string_view level, std::string_view message) {
  const std::string_view text = base::trim_view(message);
  if (text.empty()) return;
  push_sync_progress(app, runtime_log_record(level, text));
}

void read_relay_lines(int fd, const std::function<void(std::string_view)>& on_line) {
  std::string line;
  bool skipping = false;  // inside a line that grew past kMaxRelayLine
  char buf[kReadBuffer];
  auto finish_line = [&]() -> bool {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!base::is_valid_utf8(line)) return false;
    on_line(base::trim_view(line));
    line.clear();
    return true;
  };
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) {
      // The last line counts even without a line feed.
      if (!skipping && !line.empty()) (void)finish_line();
      break;
    }
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    bool failed = false;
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
      if (!finish_line()) {
        failed = true;
        break;
      }
    }
    if (failed) break;
  }
  ::close(fd);
}

void sync_stdout_reader(framework::App& app, int fd) {
  read_relay_lines(fd, [&app](std::string_view line) { (void)take_progress(app, line); });
}

void sync_stderr_reader(framework::App& app, int fd) {
  read_relay_lines(fd, [&app](std::string_view line) {
    if (take_progress(app, line)) return;
    emit_runtime_log(app, classify_stderr_line(line), line);
  });
}

void spawn_sync_output_readers(framework::App& app, platform::ChildProcess& child) {
  start_reader(app, child.take_stdout(), sync_stdout_reader);
  start_reader(app, child.take_stderr(), sync_stderr_reader);
}

std::size_t live_output_readers() { return g_live_readers.load(); }

}  // namespace keltrove::sync_runtime
