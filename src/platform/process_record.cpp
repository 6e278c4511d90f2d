#include "platform/process_record.hpp"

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
  if (number < 2 || number > 0x3fffffff) return std::nullopt;
  return RecordedProcess{static_cast<pid_t>(number), start->get<unsigned long long>()};
}

bool still_running(const RecordedProcess& who) {
  auto stat = read_process_stat(who.pid);
  return stat && stat->start_time == who.start_time && stat->state != 'Z';
}

}  // namespace keltrove::platform
