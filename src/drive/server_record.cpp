#include "drive/server_record.hpp"

#include <optional>

#include "base/file_write.hpp"
#include "base/json.hpp"
#include "lib/preferences.hpp"
#include "platform/process.hpp"
#include "platform/process_record.hpp"

namespace keltrove::drive {
namespace fs = std::filesystem;
using platform::still_running;
namespace {

// Once signalled with SIGKILL, how long they may take to be gone.
constexpr std::chrono::milliseconds kServerGoneWait{5000};
// The variable by which the server's helpers are known: the server hands
// its environment down, and this one holds no secret.
constexpr char kLocalRootVariable[] = "KT_DAV_LOCAL_ROOT";

}  // namespace

fs::path server_record_path() { return lib::app_data_dir() / kServerRecordName; }

void record_drive_server(pid_t pid, const std::string& script, const fs::path& local_root) {
  auto record = platform::child_record(pid);
  if (!record) return;
  (*record)["localRoot"] = local_root.string();
  (*record)["script"] = script;
  std::error_code ec;
  fs::create_directories(lib::app_data_dir(), ec);
  (void)base::write_file_atomically(server_record_path(), base::to_pretty(*record), base::FileAccess::OwnerOnly);
}

void forget_drive_server_record() {
  std::error_code ec;
  fs::remove(server_record_path(), ec);
}

void end_leftover_drive_server() {
  const fs::path path = server_record_path();
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return;
  const auto recorded = platform::read_child_record(path);
  const auto script = recorded ? platform::record_string(recorded->record, "script") : std::nullopt;
  const auto local_root = recorded ? platform::record_string(recorded->record, "localRoot") : std::nullopt;
  if (!script || !local_root) {
    forget_drive_server_record();
    return;
  }
  // Its client still runs (a second launch that hands over to it): that
  // client supervises its server.
  if (platform::supervised_elsewhere(*recorded)) return;
  const platform::RecordedProcess& server = recorded->child;
  if (still_running(server)) {
    const auto args = platform::read_process_arguments(server.pid);
    if (args.size() < 2 || args[1] != *script) {
      // The same process, but no longer the server: nothing of ours to end.
      forget_drive_server_record();
      return;
    }
    if (!platform::end_foreign_group(server.pid, server.start_time, kServerRecordGrace, kServerGoneWait)) return;
  }
  // Its helpers, in its group or not: a helper in a session of its own
  // still carries the local root the server handed down.
  if (!end_what_the_server_left({}, server.start_time, *local_root, kServerRecordGrace)) return;
  forget_drive_server_record();
}

bool end_what_the_server_left(const std::vector<platform::ProcessId>& below, unsigned long long server_start,
                              const fs::path& local_root, std::chrono::milliseconds grace) {
  const bool tree = platform::end_processes(below, grace, kServerGoneWait);
  return platform::end_processes_carrying(kLocalRootVariable, local_root.string(), server_start, grace,
                                          kServerGoneWait) &&
         tree;
}

}  // namespace keltrove::drive
