#pragma once
// Child processes: posix_spawn with O_CLOEXEC pipes, optional new session for
// detached children or a process group of the child's own, SIGTERM and
// SIGKILL to the child or its group, waitpid. This is the only place that
// starts a program.
//
// Descriptors: every pipe end is close-on-exec, and the child closes every
// descriptor above 2 before the program runs, so a child never holds another
// child's pipe open (which would keep that pipe's reader from seeing its end).
//
// Lifetime: a ChildProcess that is destroyed before its exit was collected is
// "let go": the process keeps running and a reaper collects its exit status
// once it ends, so no zombie is left behind.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string_view>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace keltrove::platform {

// Standard input of the child.
enum class StdinMode {
  Null,     // the null device
  Empty,    // a pipe that is already closed: the first read sees the end
  Pipe,     // a pipe whose write end the parent keeps (take_stdin / close_stdin)
  Inherit,  // the parent's own standard input
};

// Standard output or error of the child.
enum class OutputMode {
  Null,     // the null device
  Pipe,     // a pipe whose read end the parent keeps (take_stdout / take_stderr)
  Inherit,  // the parent's own stream
};

struct SpawnOptions {
  std::string program;
  std::vector<std::string> args;
  // Added to (or replacing in) the client's own environment.
  std::map<std::string, std::string> extra_env;
  // Shorthands for OutputMode::Pipe; either form works.
  bool pipe_stdout = false;
  bool pipe_stderr = false;
  // New session and process group, no controlling terminal.
  bool detached = false;
  // The child leads a process group of its own, so that whatever it starts
  // can be ended with it (end_group). Implied by `detached`.
  bool own_process_group = false;
  // The child is told to end (SIGTERM) as soon as the thread that started
  // it ends: started from the UI thread, that is when the client ends, also
  // when the client is killed. SIGTERM, not SIGKILL, so that it can finish
  // what it is writing, as at a stop. Start it only from a thread that lives
  // as long as the client.
  bool end_with_parent = false;
  StdinMode stdin_mode = StdinMode::Null;
  OutputMode stdout_mode = OutputMode::Null;
  OutputMode stderr_mode = OutputMode::Null;
  // Called in the client with the new child's pid before the child's program
  // runs: the child waits until it returns (to record the child where a later
  // start finds it, before the program can do anything). A child whose
  // client ends meanwhile never runs its program. Implies end_with_parent.
  std::function<void(pid_t)> before_run;
};

// A child's output, collected while it ran, and how it ended.
struct CapturedOutput {
  int exit_code = 0;
  std::string out;
  std::string err;
  // Bytes read beyond what was kept (the start of each stream went first).
  std::size_t out_dropped = 0;
  std::size_t err_dropped = 0;
};

inline constexpr std::size_t kKeepAllOutput = std::numeric_limits<std::size_t>::max();

class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Closes the pipe ends still held and lets the process go (it is not
  // stopped; a reaper collects it when it ends).
  ~ChildProcess();

  // A program name without a slash is looked up on PATH. A program that does
  // not exist gives std::errc::no_such_file_or_directory.
  static std::expected<ChildProcess, std::error_code> spawn(const SpawnOptions& options);

  pid_t pid() const { return pid_; }
  bool valid() const { return pid_ > 0; }
  // Pipe ends; ownership moves to the caller (-1 when there is none).
  int take_stdin() { return std::exchange(stdin_fd_, -1); }
  int take_stdout() { return std::exchange(stdout_fd_, -1); }
  int take_stderr() { return std::exchange(stderr_fd_, -1); }
  // Closes the write end of a piped standard input: the child reads its end.
  void close_stdin();

  // None while running; the exit code once ended (a signal gives 128+N).
  std::expected<std::optional<int>, std::error_code> try_wait();
  std::expected<int, std::error_code> wait();
  // SIGKILL; an ended (collected) process gives std::errc::no_such_process.
  std::error_code kill();
  // Ends the process group the child leads (own_process_group or detached)
  // and collects the child: SIGTERM to the group, up to `grace` for the child
  // and what it started to end, then SIGKILL to the group, so that nothing
  // the child started outlives it. A zero grace sends SIGKILL at once. The group is signalled
  // only while the child is not yet collected: until then its pid, which
  // names the group, cannot pass to another process. A child collected
  // earlier is not signalled at all.
  std::expected<int, std::error_code> end_group(std::chrono::milliseconds grace);

  // Writes `bytes` to the piped standard input and closes it. A child that
  // has closed its end gives EPIPE, never SIGPIPE to the client.
  std::error_code write_stdin_and_close(std::string_view bytes);

  // Reads the piped output and error streams together until both end, then
  // waits for the process. Reading both at once matters: a child that fills
  // one pipe while the parent blocks on the other (or on the wait) would
  // never finish. Of each stream the last `keep_last` bytes are kept and the
  // rest is read and dropped, so a child that prints without end costs
  // bounded memory. Streams that are not piped give empty texts.
  std::expected<CapturedOutput, std::error_code> wait_with_output(std::size_t keep_last = kKeepAllOutput);

  // Spawns with both streams piped and returns wait_with_output(keep_last).
  static std::expected<CapturedOutput, std::error_code> run_and_capture(SpawnOptions options,
                                                                        std::size_t keep_last = kKeepAllOutput);

 private:
  void release() noexcept;

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  std::optional<int> status_;
};

// What /proc/<pid>/stat tells about a process of any parent.
struct ProcessStat {
  char state = 0;                    // 'R', 'S', 'Z', ...
  pid_t parent = 0;
  pid_t process_group = 0;
  unsigned long long start_time = 0;  // clock ticks after boot: with the pid, names one process
};
std::optional<ProcessStat> read_process_stat(pid_t pid);
// The arguments of a running process (empty when it is gone or unreadable).
std::vector<std::string> read_process_arguments(pid_t pid);
// The value of the variable `name` in a running process's environment, as it
// was when the program started; none when it is not set, or the process is
// gone or not readable to this user.
std::optional<std::string> read_process_variable(pid_t pid, std::string_view name);

// Ends the process group led by `pid`, a process this client did not start
// (or no longer holds as a child), when `pid` is still the process that
// started at `start_time` and leads its group: SIGTERM to the group, up to
// `grace` for the group to end, then SIGKILL to the group, then up to
// `reap_wait` for the leader to be gone. A pid that now names another process
// is never signalled. True when the recorded process is gone afterwards
// (also when it was gone before).
bool end_foreign_group(pid_t pid, unsigned long long start_time, std::chrono::milliseconds grace,
                       std::chrono::milliseconds reap_wait);

// Ends what is left of the process group `group` after its leader has gone
// (what the leader started and left behind): each live member that started
// at or after `not_before` (the leader's start) and that `belongs` accepts
// is asked to end (SIGTERM), given up to `grace`, then made to (SIGKILL),
// each through a pidfd opened before it was checked, so a pid that passes to
// another process meanwhile is never signalled. A member `belongs` refuses
// is left alone. True when no such member is left.
bool end_group_remnants(pid_t group, unsigned long long not_before, const std::function<bool(pid_t)>& belongs,
                        std::chrono::milliseconds grace, std::chrono::milliseconds reap_wait);

// A process as of one moment: with the start time the pid names it for good.
struct ProcessId {
  pid_t pid = 0;
  unsigned long long start_time = 0;
};

// Every live process below `pid` (its children, theirs, and so on) as they
// are now, whatever their group or session. A process whose parent has
// ended is no longer below it.
std::vector<ProcessId> processes_below(pid_t pid);

// Ends each of `processes` that is still the one it was (pid and start
// time): SIGTERM, up to `grace`, then SIGKILL, up to `reap_wait`, each
// through a pidfd opened before it was checked. True when none is left.
bool end_processes(const std::vector<ProcessId>& processes, std::chrono::milliseconds grace,
                   std::chrono::milliseconds reap_wait);

// Ends, as end_processes does, every process of this user (this one
// excepted) that started at or after `not_before` and whose environment
// holds `name` with the value `value`, whatever its group or session. True
// when no such process is left.
bool end_processes_carrying(std::string_view name, std::string_view value, unsigned long long not_before,
                            std::chrono::milliseconds grace, std::chrono::milliseconds reap_wait);

// No core file for this process or any child it starts: RLIMIT_CORE is set
// to 0, soft and hard, so a child cannot raise it again. A core would hold
// the token, the master key and session secrets in the clear.
void disable_core_dumps();
// No core for this process whatever the system does with cores (a piped
// core pattern ignores RLIMIT_CORE), and no other process of the user may
// attach to it or read its memory. Its own files under /proc pass to root,
// so it comes once start-up has read what it needs of them.
void make_undumpable();

// The first regular, executable file named `name` in the colon-separated
// `folders` (an empty entry is the working folder). EACCES when only a file
// that may not be run was found, else ENOENT.
std::expected<std::string, std::error_code> find_executable(std::string_view name, std::string_view folders);

}  // namespace keltrove::platform
