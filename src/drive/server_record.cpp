#include "drive/server_record.hpp"

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <optional>

#include "base/file_write.hpp"
#include "base/json.hpp"
#include "lib/preferences.hpp"
#include "platform/process.hpp"
#include "platform/process_record.hpp"

namespace keltrove::drive {
namespace fs = std::filesystem;
using platform::recorded_process;
using platform::still_running;
namespace {

// Once signalled with SIGKILL, how long they may take to be gone.
constexpr std::chrono::milliseconds kServerGoneWait{5000};
// The variable by which the server's helpers are known: the server hands
// its environment down, and this one holds no secret.
constexpr char kLocalRootVariable[] = "KT_DAV_LOCAL_ROOT";

std::optional<std::string> string_member(const base::Json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

fs::path server_record_path() { return lib::app_data_dir() / kServerRecordName; }

void record_drive_server(pid_t pid, const std::string& script, const fs::path& local_root) {
  const auto server = platform::read_process_stat(pid);
  const auto self = platform::read_process_stat(::getpid());
  if (!server || !self) return;
  const base::Json record = {
      {"client", {{"pid", ::getpid()}, {"startTime", self->start_time}}},
      {"localRoot", local_root.string()},
      {"pid", pid},
      {"script", script},
      {"startTime", server->start_time},
  };
  std::error_code ec;
  fs::create_directories(lib::app_data_dir(), ec);
  (void)base::write_file_atomically(server_record_path(), base::to_pretty(record), base::FileAccess::OwnerOnly);
}

void forget_drive_server_record() {
  std::error_code ec;
  fs::remove(server_record_path(), ec);
}

void end_leftover_drive_server() {
  const fs::path path = server_record_path();
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return;
  std::ifstream in(path, std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const base::Json record = base::Json::parse(text, nullptr, false);
  const auto server = recorded_process(record);
  const auto client = record.is_object() ? recorded_process(record.value("client", base::Json())) : std::nullopt;
  const auto script = record.is_object() ? string_member(record, "script") : std::nullopt;
  const auto local_root = record.is_object() ? string_member(record, "localRoot") : std::nullopt;
  if (!server || !client || !script || !local_root) {
    forget_drive_server_record();
    return;
  }
  // Its client still runs (a second launch that hands over to it): that
  // client supervises its server.
  if (client->pid != ::getpid() && still_running(*client)) return;
  if (still_running(*server)) {
    const auto args = platform::read_process_arguments(server->pid);
    if (args.size() < 2 || args[1] != *script) {
      // The same process, but no longer the server: nothing of ours to end.
      forget_drive_server_record();
      return;
    }
    if (!platform::end_foreign_group(server->pid, server->start_time, kServerRecordGrace, kServerGoneWait)) return;
  }
  const auto helper_of_server = [&](pid_t pid) {
    return platform::read_process_variable(pid, kLocalRootVariable) == *local_root;
  };
  if (!platform::end_group_remnants(server->pid, server->start_time, helper_of_server, kServerRecordGrace,
                                    kServerGoneWait)) {
    return;
  }
  forget_drive_server_record();
}

}  // namespace keltrove::drive
