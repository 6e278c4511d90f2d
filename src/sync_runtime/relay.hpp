#pragma once
// The output relay: lines of a sync runtime child's streams become progress
// records and runtime-log records for the page's receiver
// `__ktDesktopShellReceiveSyncProgress`. Nothing here waits for the page,
// stores a record or fails a command; what cannot be delivered is dropped.
// Records reach the page in the order they were pushed, one evaluation per
// record, several evaluations with the engine at once; a reader whose page
// falls behind stops reading until the page has caught up.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "framework/app.hpp"
#include "platform/process.hpp"

namespace keltrove::sync_runtime {

// The longest line a reader keeps. A longer one is skipped up to its line
// feed, so a child that never ends a line cannot grow the client without bound.
inline constexpr std::size_t kMaxRelayLine = 8u << 20;

// A reader waits while `queue_bytes` are queued for the page (texts plus a
// small allowance per record). When the UI thread takes no turn within
// `ui_turn_wait` it counts as held: records then queue up to
// `held_queue_bytes`, and beyond that they are dropped and counted.
// At most `in_flight_scripts` evaluations, together costing at most
// `in_flight_bytes`, are with the engine and not yet finished; one record
// larger than that still goes, alone.
struct RelayLimits {
  std::size_t queue_bytes = 4u << 20;
  std::size_t held_queue_bytes = 64u << 20;
  std::chrono::milliseconds ui_turn_wait{100};
  std::size_t in_flight_scripts = 256;
  std::size_t in_flight_bytes = 1u << 20;
};
// For tests; set while no reader runs.
void set_relay_limits(const RelayLimits& limits);

// {"level":…,"message":…,"progress":100,"type":"runtime-log"}, compact.
std::string runtime_log_record(std::string_view level, std::string_view message);
// The script that hands one JSON text to the page's receiver, if it has one.
std::string receiver_script(std::string_view json_text);
// "warning" for a line whose first eight characters are "warning:" in any
// ASCII letter case, else "error".
std::string classify_stderr_line(std::string_view trimmed_line);

// Delivers `json_text` (trimmed) when it is exactly one JSON value and the
// main window exists.
void push_sync_progress(framework::App& app, std::string_view json_text);
// Builds a runtime-log record and delivers it; a blank message gives nothing.
// Any thread.
void emit_runtime_log(framework::App& app, std::string_view level, std::string_view message);

// Reads `fd` line by line until its end or the first read failure: each line
// without its LF and a CR before it, trimmed, goes to `on_line`. A line that
// is not UTF-8 is dropped and counted, and reading goes on: the child's next
// write must not fail because of one stray byte. `on_invalid` hears how many
// were dropped since it was last told, before the next line and at the end.
// Closes `fd` when done.
void read_relay_lines(int fd, const std::function<void(std::string_view)>& on_line,
                      const std::function<void(std::size_t)>& on_invalid = {});
// The warning for `count` dropped lines of `source` ("sync runtime", ...).
std::string invalid_lines_notice(std::size_t count, std::string_view source);

// The two reader bodies.
void sync_stdout_reader(framework::App& app, int fd);
void sync_stderr_reader(framework::App& app, int fd);

// Starts one unnamed thread per piped stream of `child` (output, error), taking
// the pipes out of it, and returns at once. The threads end with their streams.
void spawn_sync_output_readers(framework::App& app, platform::ChildProcess& child);

// Reader threads still running, for tests that must not end their application
// before the readers that reach it are done.
std::size_t live_output_readers();

// The main window's queue, for tests.
struct RelayQueueState {
  std::size_t records = 0;
  std::size_t cost = 0;  // what counts against the bounds
  std::size_t in_flight = 0;  // evaluations the engine has not finished
  std::size_t in_flight_cost = 0;
  std::size_t waiting_readers = 0;
  // Records dropped because the main window showed a page of another origin.
  std::size_t withheld = 0;
};
RelayQueueState relay_queue_state(framework::App& app);

}  // namespace keltrove::sync_runtime
