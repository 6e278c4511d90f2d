#include "platform/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace keltrove::platform {
namespace {

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stdout_fd_(std::exchange(other.stdout_fd_, -1)),
      stderr_fd_(std::exchange(other.stderr_fd_, -1)),
      status_(other.status_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    if (stdout_fd_ >= 0) ::close(stdout_fd_);
    if (stderr_fd_ >= 0) ::close(stderr_fd_);
    pid_ = std::exchange(other.pid_, -1);
    stdout_fd_ = std::exchange(other.stdout_fd_, -1);
    stderr_fd_ = std::exchange(other.stderr_fd_, -1);
    status_ = other.status_;
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
  if (stderr_fd_ >= 0) ::close(stderr_fd_);
}

std::expected<ChildProcess, std::error_code> ChildProcess::spawn(const SpawnOptions& options) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    const auto eq = entry.find('=');
    if (eq != std::string::npos && options.extra_env.contains(entry.substr(0, eq))) continue;
    env_text.push_back(std::move(entry));
  }
  for (const auto& [k, v] : options.extra_env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_text{options.program};
  argv_text.insert(argv_text.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  auto close_all = [&] {
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) {
      if (fd >= 0) ::close(fd);
    }
  };
  if ((options.pipe_stdout && ::pipe2(out_pipe, O_CLOEXEC) != 0) ||
      (options.pipe_stderr && ::pipe2(err_pipe, O_CLOEXEC) != 0)) {
    const int e = errno;
    close_all();
    return std::unexpected(std::error_code(e, std::system_category()));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (options.pipe_stdout) {
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  if (options.pipe_stderr) {
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.detached) flags |= POSIX_SPAWN_SETSID;
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&attr, &empty);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, flags);

  pid_t pid = -1;
  // A name without a slash is looked up on PATH, as the system's program search does.
  const bool search = options.program.find('/') == std::string::npos;
  const int rc = search ? ::posix_spawnp(&pid, options.program.c_str(), &actions, &attr, argv.data(), envp.data())
                        : ::posix_spawn(&pid, options.program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (out_pipe[1] >= 0) ::close(std::exchange(out_pipe[1], -1));
  if (err_pipe[1] >= 0) ::close(std::exchange(err_pipe[1], -1));
  if (rc != 0) {
    close_all();
    return std::unexpected(std::error_code(rc, std::system_category()));
  }
  ChildProcess child;
  child.pid_ = pid;
  child.stdout_fd_ = out_pipe[0];
  child.stderr_fd_ = err_pipe[0];
  return child;
}

std::expected<std::optional<int>, std::error_code> ChildProcess::try_wait() {
  if (status_) return status_;
  if (pid_ < 0) return std::unexpected(std::make_error_code(std::errc::no_child_process));
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  if (r == 0) return std::optional<int>();
  status_ = decode_status(status);
  return status_;
}

std::expected<int, std::error_code> ChildProcess::wait() {
  if (status_) return *status_;
  if (pid_ < 0) return std::unexpected(std::make_error_code(std::errc::no_child_process));
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid_, &status, 0);
    if (r >= 0) break;
    if (errno != EINTR) return std::unexpected(std::error_code(errno, std::system_category()));
  }
  status_ = decode_status(status);
  return *status_;
}

std::error_code ChildProcess::kill() {
  if (status_) return std::make_error_code(std::errc::no_such_process);
  if (pid_ < 0 || ::kill(pid_, SIGKILL) != 0) return std::error_code(errno, std::system_category());
  return {};
}

}  // namespace keltrove::platform
