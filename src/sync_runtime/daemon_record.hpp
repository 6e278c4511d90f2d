#pragma once
// The record of the sync daemon this client started, kept beside the sync
// runtime's files. The daemon outlives the client on purpose, but a daemon
// nobody supervises must not go on writing the sync files beside the one the
// next client starts: the next client reads the record and ends it first.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string_view>

namespace keltrove::sync_runtime {

inline constexpr char kDaemonRecordName[] = "desktop-daemon.json";
// How long a daemon may take to finish what it is writing once asked to end.
inline constexpr std::chrono::milliseconds kDaemonStopGrace{1000};

std::filesystem::path daemon_record_path();

// Records the daemon just stored in the slot: its pid and start time, the
// script it runs and this client's own pid and start time. Written whole,
// readable by the user only. Best effort: a record that cannot be written
// leaves only the next start unable to end the daemon.
void record_daemon(pid_t pid, const std::filesystem::path& script);
void forget_daemon_record();

// Ends the daemon in the record when its client is gone (or is this one),
// it is still the very process that was recorded (pid and start time) and it
// runs the recorded script's daemon; a pid that now belongs to another
// program is never signalled. The record goes unless the daemon could not be
// ended or its client still runs.
void end_leftover_daemon();

// The record of the setup run or the manual run under way. Unlike the
// daemon, these end with their client (a death signal); one that does not
// (it ignores the signal) must still not outlive it with the token: the setup
// run would write the token back into config.json after the next start has
// cleared it. Written before the run's program runs (SpawnOptions::before_run),
// removed once the run has ended.
inline constexpr char kRunRecordName[] = "desktop-run.json";
std::filesystem::path run_record_path();
void record_sync_run(pid_t pid, const std::filesystem::path& script, std::string_view command);
void forget_sync_run_record();

// Ends the run in the record, and what it left in its group holding a
// token, when its client is gone and the run is still the recorded process
// running the recorded command; as end_leftover_daemon does. Comes before the
// start clears the token.
void end_leftover_sync_run();

}  // namespace keltrove::sync_runtime
