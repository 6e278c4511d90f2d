#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace keltrove::platform {
namespace {

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

std::error_code errno_code(int e) { return std::error_code(e, std::system_category()); }

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Collects a let-go child's exit status once it ends. One waiting thread per
// child: waitpid(-1) would steal the statuses of children others still own.
void reap_in_background(pid_t pid) {
  try {
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (...) {
    // No thread to be had: the child stays a zombie until the client ends.
  }
}

struct Pipe {
  int read = -1;
  int write = -1;
  std::error_code open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return errno_code(errno);
    read = fds[0];
    write = fds[1];
    return {};
  }
  void close_both() {
    close_fd(read);
    close_fd(write);
  }
};

}  // namespace

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stdin_fd_(std::exchange(other.stdin_fd_, -1)),
      stdout_fd_(std::exchange(other.stdout_fd_, -1)),
      stderr_fd_(std::exchange(other.stderr_fd_, -1)),
      status_(std::exchange(other.status_, std::nullopt)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    stdin_fd_ = std::exchange(other.stdin_fd_, -1);
    stdout_fd_ = std::exchange(other.stdout_fd_, -1);
    stderr_fd_ = std::exchange(other.stderr_fd_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

ChildProcess::~ChildProcess() { release(); }

void ChildProcess::release() noexcept {
  close_fd(stdin_fd_);
  close_fd(stdout_fd_);
  close_fd(stderr_fd_);
  if (pid_ > 0 && !status_) reap_in_background(pid_);
  pid_ = -1;
  status_.reset();
}

void ChildProcess::close_stdin() { close_fd(stdin_fd_); }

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

  const OutputMode out_mode = options.pipe_stdout ? OutputMode::Pipe : options.stdout_mode;
  const OutputMode err_mode = options.pipe_stderr ? OutputMode::Pipe : options.stderr_mode;
  const bool in_pipe = options.stdin_mode == StdinMode::Pipe || options.stdin_mode == StdinMode::Empty;

  Pipe in, out, err;
  auto close_all = [&] {
    in.close_both();
    out.close_both();
    err.close_both();
  };
  for (auto [wanted, pipe] : {std::pair{in_pipe, &in}, std::pair{out_mode == OutputMode::Pipe, &out},
                              std::pair{err_mode == OutputMode::Pipe, &err}}) {
    if (!wanted) continue;
    if (auto ec = pipe->open()) {
      close_all();
      return std::unexpected(ec);
    }
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  switch (options.stdin_mode) {
    case StdinMode::Null:
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
      break;
    case StdinMode::Empty:
    case StdinMode::Pipe:
      posix_spawn_file_actions_adddup2(&actions, in.read, 0);
      break;
    case StdinMode::Inherit:
      break;
  }
  for (auto [mode, pipe, fd] : {std::tuple{out_mode, &out, 1}, std::tuple{err_mode, &err, 2}}) {
    switch (mode) {
      case OutputMode::Null:
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_WRONLY, 0);
        break;
      case OutputMode::Pipe:
        posix_spawn_file_actions_adddup2(&actions, pipe->write, fd);
        break;
      case OutputMode::Inherit:
        break;
    }
  }
  // Whatever else the client has open (a descriptor some library opened
  // without close-on-exec included) stays out of the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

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
  // The child's ends are the child's alone now.
  close_fd(in.read);
  close_fd(out.write);
  close_fd(err.write);
  if (options.stdin_mode == StdinMode::Empty) close_fd(in.write);
  if (rc != 0) {
    close_all();
    return std::unexpected(errno_code(rc));
  }
  ChildProcess child;
  child.pid_ = pid;
  child.stdin_fd_ = in.write;
  child.stdout_fd_ = out.read;
  child.stderr_fd_ = err.read;
  return child;
}

std::expected<std::optional<int>, std::error_code> ChildProcess::try_wait() {
  if (status_) return status_;
  if (pid_ < 0) return std::unexpected(std::make_error_code(std::errc::no_child_process));
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return std::unexpected(errno_code(errno));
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
    if (errno != EINTR) return std::unexpected(errno_code(errno));
  }
  status_ = decode_status(status);
  return *status_;
}

std::error_code ChildProcess::kill() {
  // Once collected, the pid may belong to another process: never signal it.
  if (status_) return std::make_error_code(std::errc::no_such_process);
  if (pid_ < 0) return std::make_error_code(std::errc::no_such_process);
  if (::kill(pid_, SIGKILL) != 0) return errno_code(errno);
  return {};
}

std::expected<CapturedOutput, std::error_code> ChildProcess::wait_with_output() {
  CapturedOutput captured;
  std::array<pollfd, 2> fds{pollfd{stdout_fd_, POLLIN, 0}, pollfd{stderr_fd_, POLLIN, 0}};
  std::array<std::string*, 2> sinks{&captured.out, &captured.err};
  std::error_code read_error;
  char buf[65536];
  auto open_count = [&] { return (fds[0].fd >= 0 ? 1 : 0) + (fds[1].fd >= 0 ? 1 : 0); };
  while (open_count() > 0 && !read_error) {
    // poll skips negative descriptors.
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      read_error = errno_code(errno);
      break;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        if (n < 0 && errno != EAGAIN) read_error = errno_code(errno);
        fds[i].fd = -1;
      }
    }
  }
  close_fd(stdout_fd_);
  close_fd(stderr_fd_);
  // The child is waited for even after a read failure, so it is never left behind.
  auto code = wait();
  if (!code) return std::unexpected(code.error());
  if (read_error) return std::unexpected(read_error);
  captured.exit_code = *code;
  return captured;
}

std::expected<CapturedOutput, std::error_code> ChildProcess::run_and_capture(SpawnOptions options) {
  options.stdout_mode = OutputMode::Pipe;
  options.stderr_mode = OutputMode::Pipe;
  auto child = spawn(options);
  if (!child) return std::unexpected(child.error());
  return child->wait_with_output();
}

std::expected<std::string, std::error_code> find_executable(std::string_view name, std::string_view folders) {
  int last_error = ENOENT;
  while (true) {
    const auto colon = folders.find(':');
    std::string folder(folders.substr(0, colon));
    if (folder.empty()) folder = '.';
    const std::string candidate = folder + "/" + std::string(name);
    struct stat info {};
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      last_error = EACCES;
    }
    if (colon == std::string_view::npos) break;
    folders.remove_prefix(colon + 1);
  }
  return std::unexpected(std::error_code(last_error, std::system_category()));
}

}  // namespace keltrove::platform
