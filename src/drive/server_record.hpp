#pragma once
// The record of the drive server this client started, kept in the client's
// data folder. The server holds the API token and the master key, and so may
// whatever it starts; a client that was killed cannot end them, so the next
// one reads the record and ends what is left of the server's process group.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace keltrove::drive {

inline constexpr char kServerRecordName[] = "drive-server.json";
// How long the server and what it started may take to end once asked to.
inline constexpr std::chrono::milliseconds kServerRecordGrace{1000};

std::filesystem::path server_record_path();

// Records the server just started: its pid and start time (its pid names its
// process group), the script it runs, the local root it was handed, and this
// client's own pid and start time. Written whole, readable by the user only.
// Best effort: a record that cannot be written leaves only the next start
// unable to end what the server left.
void record_drive_server(pid_t pid, const std::string& script, const std::filesystem::path& local_root);
void forget_drive_server_record();

// Ends what the recorded server left when its client is gone (or is this
// one): the server itself when it is still the recorded process (pid and
// start time) and runs the recorded script, then every process still in its
// group that started after it and carries the recorded local root in its
// environment, as the server's own helpers do. A pid that now belongs to
// another program is never signalled. The record goes unless something could
// not be ended or its client still runs.
void end_leftover_drive_server();

// Ends what a server left once it has been ended: each of `below` (read
// while it ran: what it started, in any group or session) that is still that
// process, then every process of the user that started after the server
// (`server_start`) and carries its local root in its environment, as its
// helpers do, wherever they run now. True when nothing of it is left.
bool end_what_the_server_left(const std::vector<platform::ProcessId>& below, unsigned long long server_start,
                              const std::filesystem::path& local_root, std::chrono::milliseconds grace);

}  // namespace keltrove::drive
