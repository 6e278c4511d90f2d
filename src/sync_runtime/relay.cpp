#include "sync_runtime/relay.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "base/json.hpp"
#include "base/text.hpp"
#include "shell/main_window.hpp"

namespace keltrove::sync_runtime {
namespace {

constexpr std::string_view kProgressPrefix = "progress=";
constexpr std::size_t kReadBuffer = 8 * 1024;

std::atomic<std::size_t> g_live_readers{0};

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
  (void)shell::eval_in_main_webview(*window, receiver_script(text));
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
