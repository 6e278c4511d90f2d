#include "sync_runtime/daemon_record.hpp"

#include <unistd.h>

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

}  // namespace

fs::path daemon_record_path() { return sync_data_dir() / kDaemonRecordName; }

void record_daemon(pid_t pid, const fs::path& script) {
  auto record = platform::child_record(pid);
  if (!record) return;
  (*record)["script"] = script.string();
  (void)make_sync_data_dir_private(true);
  (void)base::write_file_atomically(daemon_record_path(), base::to_pretty(*record), base::FileAccess::OwnerOnly);
}

void forget_daemon_record() {
  std::error_code ec;
  fs::remove(daemon_record_path(), ec);
}

void end_leftover_daemon() {
  const fs::path path = daemon_record_path();
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return;
  const auto recorded = platform::read_child_record(path);
  const auto script = recorded ? platform::record_string(recorded->record, "script") : std::nullopt;
  if (!script) {
    forget_daemon_record();
    return;
  }
  // Its client still runs (a second launch that hands over to it): its
  // daemon is supervised.
  if (platform::supervised_elsewhere(*recorded)) return;
  const platform::RecordedProcess& daemon = recorded->child;
  if (platform::still_running(daemon) && runs_command_of(daemon.pid, *script, "daemon")) {
    if (!platform::end_foreign_group(daemon.pid, daemon.start_time, kDaemonStopGrace, kGoneWait)) return;
  }
  forget_daemon_record();
}

}  // namespace keltrove::sync_runtime

namespace keltrove::sync_runtime {

fs::path run_record_path() { return sync_data_dir() / kRunRecordName; }

void record_sync_run(pid_t pid, const fs::path& script, std::string_view command) {
  auto record = platform::child_record(pid);
  if (!record) return;
  (*record)["script"] = script.string();
  (*record)["command"] = std::string(command);
  (void)make_sync_data_dir_private(true);
  (void)base::write_file_atomically(run_record_path(), base::to_pretty(*record), base::FileAccess::OwnerOnly);
}

void forget_sync_run_record() {
  std::error_code ec;
  fs::remove(run_record_path(), ec);
}

void end_leftover_sync_run() {
  const fs::path path = run_record_path();
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return;
  const auto recorded = platform::read_child_record(path);
  const auto script = recorded ? platform::record_string(recorded->record, "script") : std::nullopt;
  const auto command = recorded ? platform::record_string(recorded->record, "command") : std::nullopt;
  if (!script || !command) {
    forget_sync_run_record();
    return;
  }
  // A client that still runs waits for its own run.
  if (platform::supervised_elsewhere(*recorded)) return;
  const platform::RecordedProcess& run = recorded->child;
  if (platform::still_running(run) && runs_command_of(run.pid, *script, *command)) {
    if (!platform::end_foreign_group(run.pid, run.start_time, kDaemonStopGrace, kGoneWait)) return;
  }
  // The run leads its group: what it started there and left behind goes too.
  if (!platform::end_group_remnants(run.pid, run.start_time, holds_a_token, kDaemonStopGrace, kGoneWait)) return;
  forget_sync_run_record();
}

}  // namespace keltrove::sync_runtime
