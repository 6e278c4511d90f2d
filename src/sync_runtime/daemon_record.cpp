#include "sync_runtime/daemon_record.hpp"

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "base/file_write.hpp"
#include "base/json.hpp"
#include "platform/process.hpp"
#include "sync_runtime/data_files.hpp"

namespace keltrove::sync_runtime {
namespace fs = std::filesystem;
namespace {

// Once signalled with SIGKILL, how long the daemon may take to be gone.
constexpr std::chrono::milliseconds kGoneWait{5000};

struct Identity {
  pid_t pid = 0;
  unsigned long long start_time = 0;
};

std::optional<Identity> identity_of(const base::Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto pid = value.find("pid");
  auto start = value.find("startTime");
  if (pid == value.end() || start == value.end() || !pid->is_number_unsigned() || !start->is_number_unsigned()) {
    return std::nullopt;
  }
  const auto number = pid->get<unsigned long long>();
  if (number < 2 || number > 0x3fffffff) return std::nullopt;
  return Identity{static_cast<pid_t>(number), start->get<unsigned long long>()};
}

// Alive (not a zombie) and still the process that started at that time.
bool still_running(const Identity& who) {
  auto stat = platform::read_process_stat(who.pid);
  return stat && stat->start_time == who.start_time && stat->state != 'Z';
}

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
  const auto daemon = identity_of(record);
  const auto client = record.is_object() ? identity_of(record.value("client", base::Json())) : std::nullopt;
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
