#include "sync_runtime/daemon_record.hpp"

#include <unistd.h>

#include <initializer_list>
#include <optional>
#include <string>

#include "base/file_write.hpp"
#include "base/json.hpp"
#include "platform/process.hpp"
#include "platform/process_record.hpp"
#include "sync_runtime/data_files.hpp"

namespace keltrove::sync_runtime {
namespace fs = std::filesystem;
namespace {

// Once signalled with SIGKILL, how long the daemon may take to be gone.
constexpr std::chrono::milliseconds kGoneWait{5000};

bool runs_command_of(pid_t pid, const std::string& script, std::string_view command) {
  const auto args = platform::read_process_arguments(pid);
  return args.size() >= 3 && args[1] == script && args[2] == command;
}

// What a run leaves in its group is known by the token it was handed down.
bool holds_a_token(pid_t pid) {
  const auto token = platform::read_process_variable(pid, "KT_SYNC_TOKEN");
  return token && !token->empty();
}

// Records the runtime's child `pid` at `path`, with its script and `fields`,
// for the user alone.
void write_run_record(const fs::path& path, pid_t pid, const fs::path& script,
                      std::initializer_list<std::pair<const char*, std::string>> fields) {
  auto record = platform::child_record(pid);
  if (!record) return;
  (*record)["script"] = script.string();
  for (const auto& [key, value] : fields) (*record)[key] = value;
  (void)make_sync_data_dir_private(true);
  (void)base::write_file_atomically(path, base::to_pretty(*record), base::FileAccess::OwnerOnly);
}

void remove_record(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// Ends the child a record at `path` names when its client is gone and it
// still runs `script` `command` (the record's own "command" when none is
// given). Returns the child, or none when there is nothing more to do: no
// record, an unreadable one (removed), a client that still supervises it, or
// a child that could not be ended (the record stays for the next start).
std::optional<platform::RecordedProcess> end_recorded_child(const fs::path& path,
                                                            std::optional<std::string_view> command) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  const auto recorded = platform::read_child_record(path);
  const auto script = recorded ? platform::record_string(recorded->record, "script") : std::nullopt;
  const auto recorded_command = recorded ? platform::record_string(recorded->record, "command") : std::nullopt;
  if (!script || (!command && !recorded_command)) {
    remove_record(path);
    return std::nullopt;
  }
  // Its client still runs (a second launch that hands over to it): the
  // child is supervised.
  if (platform::supervised_elsewhere(*recorded)) return std::nullopt;
  const platform::RecordedProcess& child = recorded->child;
  if (platform::still_running(child) && runs_command_of(child.pid, *script, command ? *command : *recorded_command)) {
    if (!platform::end_foreign_group(child.pid, child.start_time, kDaemonStopGrace, kGoneWait)) return std::nullopt;
  }
  return child;
}

}  // namespace

fs::path daemon_record_path() { return sync_data_dir() / kDaemonRecordName; }

void record_daemon(pid_t pid, const fs::path& script) { write_run_record(daemon_record_path(), pid, script, {}); }

void forget_daemon_record() { remove_record(daemon_record_path()); }

void end_leftover_daemon() {
  if (end_recorded_child(daemon_record_path(), "daemon")) forget_daemon_record();
}

}  // namespace keltrove::sync_runtime

namespace keltrove::sync_runtime {

fs::path run_record_path() { return sync_data_dir() / kRunRecordName; }

void record_sync_run(pid_t pid, const fs::path& script, std::string_view command) {
  write_run_record(run_record_path(), pid, script, {{"command", std::string(command)}});
}

void forget_sync_run_record() { remove_record(run_record_path()); }

void end_leftover_sync_run() {
  const auto run = end_recorded_child(run_record_path(), std::nullopt);
  if (!run) return;
  // The run leads its group: what it started there and left behind goes too.
  if (!platform::end_group_remnants(run->pid, run->start_time, holds_a_token, kDaemonStopGrace, kGoneWait)) return;
  forget_sync_run_record();
}

}  // namespace keltrove::sync_runtime
