#pragma once
// Child processes: posix_spawn with O_CLOEXEC pipes, optional new session for
// detached children, SIGKILL, waitpid. This is the only place that starts a
// program.
//
// Descriptors: every pipe end is close-on-exec, and the child closes every
// descriptor above 2 before the program runs, so a child never holds another
// child's pipe open (which would keep that pipe's reader from seeing its end).
//
// Lifetime: a ChildProcess that is destroyed before its exit was collected is
// "let go": the process keeps running and a reaper collects its exit status
// once it ends, so no zombie is left behind.
#include <sys/types.h>

#include <expected>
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
  StdinMode stdin_mode = StdinMode::Null;
  OutputMode stdout_mode = OutputMode::Null;
  OutputMode stderr_mode = OutputMode::Null;
};

// A child's whole output, collected while it ran, and how it ended.
struct CapturedOutput {
  int exit_code = 0;
  std::string out;
  std::string err;
};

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

  // Reads the piped output and error streams together until both end, then
  // waits for the process. Reading both at once matters: a child that fills
  // one pipe while the parent blocks on the other (or on the wait) would
  // never finish. Streams that are not piped give empty texts.
  std::expected<CapturedOutput, std::error_code> wait_with_output();

  // Spawns with both streams piped and returns wait_with_output().
  static std::expected<CapturedOutput, std::error_code> run_and_capture(SpawnOptions options);

 private:
  void release() noexcept;

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  std::optional<int> status_;
};

// The first regular, executable file named `name` in the colon-separated
// `folders` (an empty entry is the working folder). EACCES when only a file
// that may not be run was found, else ENOENT.
std::expected<std::string, std::error_code> find_executable(std::string_view name, std::string_view folders);

}  // namespace keltrove::platform
