/*
 * Keeps a record of a child that may outlive its client, naming each process by pid plus start
 * time from read_process_stat, so a reused pid is never taken for the recorded one. child_record
 * builds the object, read_child_record parses it back, and still_running and supervised_elsewhere
 * check that the recorded processes still live.
 */
#include "platform/process_record.hpp"

#include <unistd.h>

#include <fstream>
#include <iterator>

#include "platform/process.hpp"

namespace keltrove::platform {

std::optional<RecordedProcess> recorded_process(const base::Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto pid = value.find("pid");
  auto start = value.find("startTime");
  if (pid == value.end() || start == value.end() || !pid->is_number_unsigned() || !start->is_number_unsigned()) {
    return std::nullopt;
  }
  const auto number = pid->get<unsigned long long>();
  // Pids 0 and 1 and values above this bound are refused, so the cast to pid_t cannot give zero or
  // a negative pid.
  if (number < 2 || number > 0x3fffffff) return std::nullopt;
  return RecordedProcess{static_cast<pid_t>(number), start->get<unsigned long long>()};
}

bool still_running(const RecordedProcess& who) {
  auto stat = read_process_stat(who.pid);
  // A zombie has ended though its stat still reads, so it counts as gone.
  return stat && stat->start_time == who.start_time && stat->state != 'Z';
}

std::optional<base::Json> child_record(pid_t pid) {
  const auto child = read_process_stat(pid);
  const auto self = read_process_stat(::getpid());
  if (!child || !self) return std::nullopt;
  return base::Json{
      {"client", {{"pid", ::getpid()}, {"startTime", self->start_time}}},
      {"pid", pid},
      {"startTime", child->start_time},
  };
}

std::optional<RecordedChild> read_child_record(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  base::Json record = base::Json::parse(text, nullptr, false);
  const auto child = recorded_process(record);
  const auto client = record.is_object() ? recorded_process(record.value("client", base::Json())) : std::nullopt;
  // A record lacking a valid child or client is refused whole.
  if (!child || !client) return std::nullopt;
  return RecordedChild{std::move(record), *child, *client};
}

std::optional<std::string> record_string(const base::Json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool supervised_elsewhere(const RecordedChild& recorded) {
  // A record this same process wrote never counts as supervised elsewhere.
  return recorded.client.pid != ::getpid() && still_running(recorded.client);
}

}  // namespace keltrove::platform
