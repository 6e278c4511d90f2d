#pragma once
// One process as a record file names it: its pid with the start time that
// tells it apart from a later process given the same pid.
#include <sys/types.h>

#include <optional>

#include "base/json.hpp"

namespace keltrove::platform {

struct RecordedProcess {
  pid_t pid = 0;
  unsigned long long start_time = 0;
};

// The {"pid", "startTime"} members of a record's object; none when either
// is missing, not an unsigned number, or the pid is out of range.
std::optional<RecordedProcess> recorded_process(const base::Json& value);

// Alive (not a zombie) and still the process that started at that time.
bool still_running(const RecordedProcess& who);

}  // namespace keltrove::platform
