#pragma once
// Child processes: posix_spawn with O_CLOEXEC pipes, optional new session for
// detached children, SIGKILL, waitpid.
#include <sys/types.h>

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace keltrove::platform {

struct SpawnOptions {
  std::string program;
  std::vector<std::string> args;
  // Added to (or replacing in) the client's own environment.
  std::map<std::string, std::string> extra_env;
  bool pipe_stdout = false;
  bool pipe_stderr = false;
  // New session and process group, no controlling terminal.
  bool detached = false;
};

class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Releases the handle; the process is not stopped.
  ~ChildProcess();

  static std::expected<ChildProcess, std::error_code> spawn(const SpawnOptions& options);

  pid_t pid() const { return pid_; }
  // Read ends of the pipes; ownership moves to the caller.
  int take_stdout() { return std::exchange(stdout_fd_, -1); }
  int take_stderr() { return std::exchange(stderr_fd_, -1); }

  // None while running; the exit code once ended (a signal gives 128+N).
  std::expected<std::optional<int>, std::error_code> try_wait();
  std::expected<int, std::error_code> wait();
  std::error_code kill();

 private:
  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  std::optional<int> status_;
};

}  // namespace keltrove::platform
