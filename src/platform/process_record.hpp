#pragma once
// The record of a child this client started and that may outlive it (the
// sync daemon, the drive server): the child and the client, each by its pid
// with the start time that tells it apart from a later process given the
// same pid. The next start reads it to end what no client supervises.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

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

// {"client": this process, "pid", "startTime"} of the child `pid`; none when
// either start time cannot be read (the child already gone).
std::optional<base::Json> child_record(pid_t pid);

// A record as read back: the child and the client that recorded it.
struct RecordedChild {
  base::Json record;  // the whole object, for the members of its kind
  RecordedProcess child;
  RecordedProcess client;
};

// The record in `path`; none when it holds no record (unreadable, cut
// short, other members).
std::optional<RecordedChild> read_child_record(const std::filesystem::path& path);

// The member `key` of a record when it is a string.
std::optional<std::string> record_string(const base::Json& record, const char* key);

// The client that made the record still runs and is not this process (a
// second launch that hands over to it): it supervises its child.
bool supervised_elsewhere(const RecordedChild& recorded);

}  // namespace keltrove::platform
