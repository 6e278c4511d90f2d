#include "sync_runtime/daemon_record.hpp"

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "base/file_write.hpp"
#include "base/json.hpp"
#include "platform/process.hpp"
#include "platform/process_record.hpp"
#include "sync_runtime/data_files.hpp"

namespace keltrove::sync_runtime {
namespace fs = std::filesystem;
using platform::recorded_process;
using platform::still_running;
namespace {

// Once signalled with SIGKILL, how long the daemon may take to be gone.
constexpr std::chrono::milliseconds kGoneWait{5000};

bool runs_daemon_of(pid_t pid, const std::string& script) {
  const auto args = platform::read_process_arguments(pid);
  return args.size() >= 3 && args[1] == script && args[2] == "daemon";
}

}  // namespace

fs::path daemon_record_path() { return sync_data_dir() / kDaemonRecordName; }

void record_daemon(pid_t pid, const fs::path& script) {
  const auto daemon = platform::read_process_stat(pid);
  const auto self = platform::read_process_stat(::getpid());
  if (!daemon || !self) return;
  const base::Json record = {
      {"client", {{"pid", ::getpid()}, {"startTime", self->start_time}}},
      {"pid", pid},
      {"script", script.string()},
      {"startTime", daemon->start_time},
  };
  (void)make_sync_data_dir_private(true);
  (void)base::write_file_atomically(daemon_record_path(), base::to_pretty(record), base::FileAccess::OwnerOnly);
}

void forget_daemon_record() {
  std::error_code ec;
  fs::remove(daemon_record_path(), ec);
}

void end_leftover_daemon() {
  const fs::path path = daemon_record_path();
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return;
  std::ifstream in(path, std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const base::Json record = base::Json::parse(text, nullptr, false);
  const auto daemon = recorded_process(record);
  const auto client = record.is_object() ? recorded_process(record.value("client", base::Json())) : std::nullopt;
  const auto script = record.is_object() ? record.find("script") : record.end();
  if (!daemon || !client || script == record.end() || !script->is_string()) {
    forget_daemon_record();
    return;
  }
  // Its client still runs (a second launch that hands over to it): its
  // daemon is supervised.
  if (client->pid != ::getpid() && still_running(*client)) return;
  if (still_running(*daemon) && runs_daemon_of(daemon->pid, script->get<std::string>())) {
    if (!platform::end_foreign_group(daemon->pid, daemon->start_time, kDaemonStopGrace, kGoneWait)) return;
  }
  forget_daemon_record();
}

}  // namespace keltrove::sync_runtime
