#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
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

// Through the system calls: the C library's own declarations of these lack C
// linkage in the version at hand.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_signal(int pidfd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

// Waits up to `limit` for the process behind `pidfd` to end (it need not be
// our child); true once it has. Without a pidfd, `ended` is asked every 10 ms.
template <class Ended>
bool wait_for_end(int pidfd, std::chrono::milliseconds limit, Ended&& ended) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      const int r = ::poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count())));
      if (r > 0) return true;
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return ended();
      return false;
    }
    if (ended()) return true;
    if (left.count() <= 0) return false;
    std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
  }
}

// Whether a live process other than `leader` is in the group `group`.
bool group_has_others(pid_t group, pid_t leader);

// Waits until the grace is over or the group has no live member but its
// leader, which has ended already.
void wait_for_group(pid_t group, std::chrono::steady_clock::time_point until) {
  while (std::chrono::steady_clock::now() < until && group_has_others(group, group)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Appends to `sink`, keeping only its last `keep` bytes.
void keep_tail(std::string& sink, std::size_t& dropped, const char* data, std::size_t size, std::size_t keep) {
  if (keep == kKeepAllOutput) {
    sink.append(data, size);
    return;
  }
  if (size >= keep) {
    dropped += sink.size() + size - keep;
    sink.assign(data + size - keep, keep);
    return;
  }
  sink.append(data, size);
  // Trimmed once it holds twice the bound, so the cost per byte stays constant.
  if (sink.size() >= 2 * keep) {
    dropped += sink.size() - keep;
    sink.erase(0, sink.size() - keep);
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

// What the child does between fork and exec, all prepared by the parent:
// only system calls happen in the child, as fits a copy of a process that
// runs other threads.
struct ForkPlan {
  const char* program = nullptr;  // a path: a name was looked up before
  char** argv = nullptr;
  char** envp = nullptr;
  int stdin_fd = -1;   // -1: inherited
  int stdout_fd = -1;
  int stderr_fd = -1;
  bool null_stdin = false;
  bool null_stdout = false;
  bool null_stderr = false;
  bool new_session = false;
  bool new_group = false;
  pid_t parent = 0;
  int gate_fd = -1;  // when set: the program runs only once a byte comes through it
};

[[noreturn]] void fail_in_child(int report_fd, int code) {
  (void)!::write(report_fd, &code, sizeof code);
  ::_exit(127);
}

[[noreturn]] void run_forked_child(const ForkPlan& plan, int report_fd) {
  // The parent is gone already when it died before the signal was asked
  // for; the child must not run on without it.
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) fail_in_child(report_fd, errno);
  if (::getppid() != plan.parent) ::_exit(127);
  // The program's own signal set-up from here on: a death signal that comes
  // while the child waits below ends it as it would end the program.
  struct sigaction plain {};
  plain.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) (void)::sigaction(sig, &plain, nullptr);
  sigset_t none;
  sigemptyset(&none);
  (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (plan.new_session ? ::setsid() < 0 : plan.new_group && ::setpgid(0, 0) != 0) fail_in_child(report_fd, errno);
  if (plan.gate_fd >= 0) {
    // The end without a byte: the client ended (or gave up on the child)
    // before it let the program run.
    char go = 0;
    ssize_t n;
    do {
      n = ::read(plan.gate_fd, &go, 1);
    } while (n < 0 && errno == EINTR);
    if (n != 1) fail_in_child(report_fd, ECANCELED);
    ::close(plan.gate_fd);
  }
  auto place = [&](int from, bool null, int to, int flags) {
    if (null) {
      const int fd = ::open("/dev/null", flags | O_CLOEXEC);
      if (fd < 0) fail_in_child(report_fd, errno);
      from = fd;
    }
    if (from < 0) return;
    if (from == to) {
      if (::fcntl(to, F_SETFD, 0) != 0) fail_in_child(report_fd, errno);
    } else if (::dup2(from, to) < 0) {
      fail_in_child(report_fd, errno);
    }
  };
  place(plan.stdin_fd, plan.null_stdin, 0, O_RDONLY);
  place(plan.stdout_fd, plan.null_stdout, 1, O_WRONLY);
  place(plan.stderr_fd, plan.null_stderr, 2, O_WRONLY);
  // Every other descriptor ends at the exec, the report pipe with them.
  if (::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */) != 0) {
    for (int fd = 3; fd < 65536; ++fd) {
      if (fd != report_fd) ::close(fd);
    }
  }
  ::execve(plan.program, plan.argv, plan.envp);
  fail_in_child(report_fd, errno);
}

// fork and exec, for a child that must end with the thread that starts it
// (posix_spawn has no step for that). The error is the one that kept the
// program from running.
std::expected<pid_t, std::error_code> fork_and_exec(ForkPlan plan, const std::function<void(pid_t)>& before_run) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(errno_code(errno));
  int gate[2] = {-1, -1};
  if (before_run && ::pipe2(gate, O_CLOEXEC) != 0) {
    const int code = errno;
    ::close(report[0]);
    ::close(report[1]);
    return std::unexpected(errno_code(code));
  }
  plan.gate_fd = gate[0];
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int code = errno;
    ::close(report[0]);
    ::close(report[1]);
    if (gate[0] >= 0) ::close(gate[0]);
    if (gate[1] >= 0) ::close(gate[1]);
    return std::unexpected(errno_code(code));
  }
  if (pid == 0) {
    ::close(report[0]);
    if (gate[1] >= 0) ::close(gate[1]);
    run_forked_child(plan, report[1]);
  }
  ::close(report[1]);
  // Also asked for here, so that the group is there once fork returns, not
  // only once the child got that far (both may ask; the second is a no-op).
  if (plan.new_group && !plan.new_session) (void)::setpgid(pid, pid);
  if (before_run) {
    ::close(gate[0]);
    bool go_ahead = true;
    try {
      before_run(pid);
    } catch (...) {
      go_ahead = false;  // the child sees the end without a byte and never runs the program
    }
    const char go = 1;
    ssize_t n = 0;
    while (go_ahead && (n = ::write(gate[1], &go, 1)) < 0 && errno == EINTR) {
    }
    ::close(gate[1]);
  }
  int code = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &code, sizeof code);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n <= 0) return pid;  // closed by the exec: the program runs
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return std::unexpected(errno_code(code));
}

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

  if (options.end_with_parent || options.before_run) {
    std::string program = options.program;
    if (program.find('/') == std::string::npos) {
      const char* path = std::getenv("PATH");
      auto found = find_executable(program, path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin");
      if (!found) {
        close_all();
        return std::unexpected(found.error());
      }
      program = *found;
    }
    ForkPlan plan;
    plan.program = program.c_str();
    plan.argv = argv.data();
    plan.envp = envp.data();
    plan.null_stdin = options.stdin_mode == StdinMode::Null;
    plan.stdin_fd = in_pipe ? in.read : -1;
    plan.null_stdout = out_mode == OutputMode::Null;
    plan.stdout_fd = out_mode == OutputMode::Pipe ? out.write : -1;
    plan.null_stderr = err_mode == OutputMode::Null;
    plan.stderr_fd = err_mode == OutputMode::Pipe ? err.write : -1;
    plan.new_session = options.detached;
    plan.new_group = options.own_process_group;
    plan.parent = ::getpid();
    auto forked = fork_and_exec(plan, options.before_run);
    close_fd(in.read);
    close_fd(out.write);
    close_fd(err.write);
    if (options.stdin_mode == StdinMode::Empty) close_fd(in.write);
    if (!forked) {
      close_all();
      return std::unexpected(forked.error());
    }
    ChildProcess child;
    child.pid_ = *forked;
    child.stdin_fd_ = in.write;
    child.stdout_fd_ = out.read;
    child.stderr_fd_ = err.read;
    return child;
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
  if (options.detached) {
    flags |= POSIX_SPAWN_SETSID;
  } else if (options.own_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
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

std::expected<int, std::error_code> ChildProcess::end_group(std::chrono::milliseconds grace) {
  if (status_) return *status_;
  if (pid_ < 0) return std::unexpected(std::make_error_code(std::errc::no_child_process));
  // Until the child is collected its pid names it and the group it leads.
  // Should it lead none (started without a group of its own), no group has
  // its pid as id, and only the child is signalled.
  auto signal_group = [this](int sig) {
    if (::kill(-pid_, sig) != 0) (void)::kill(pid_, sig);
  };
  if (grace.count() > 0) {
    const auto until = std::chrono::steady_clock::now() + grace;
    signal_group(SIGTERM);
    const int pidfd = open_pidfd(pid_);
    const bool ended = wait_for_end(pidfd, grace, [this] {
      siginfo_t info{};
      return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
    });
    if (pidfd >= 0) ::close(pidfd);
    // What it started may still be finishing a write of its own.
    if (ended) wait_for_group(pid_, until);
  }
  // Also when the child ended within the grace: what it started goes with it.
  signal_group(SIGKILL);
  return wait();
}

std::error_code ChildProcess::write_stdin_and_close(std::string_view bytes) {
  if (stdin_fd_ < 0) return std::make_error_code(std::errc::bad_file_descriptor);
  // SIGPIPE blocked on this thread for the write; one raised by it is taken
  // back out, unless one was pending already.
  sigset_t pipe_only, previous;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
  sigset_t pending;
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  int write_errno = 0;
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(stdin_fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      write_errno = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (write_errno == EPIPE && !was_pending) {
    const timespec none{};
    while (::sigtimedwait(&pipe_only, nullptr, &none) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  close_fd(stdin_fd_);
  if (write_errno != 0) return errno_code(write_errno);
  return {};
}

std::expected<CapturedOutput, std::error_code> ChildProcess::wait_with_output(std::size_t keep_last) {
  CapturedOutput captured;
  std::array<pollfd, 2> fds{pollfd{stdout_fd_, POLLIN, 0}, pollfd{stderr_fd_, POLLIN, 0}};
  std::array<std::string*, 2> sinks{&captured.out, &captured.err};
  std::array<std::size_t*, 2> dropped{&captured.out_dropped, &captured.err_dropped};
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
        keep_tail(*sinks[i], *dropped[i], buf, static_cast<std::size_t>(n), keep_last);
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

std::expected<CapturedOutput, std::error_code> ChildProcess::run_and_capture(SpawnOptions options,
                                                                            std::size_t keep_last) {
  options.stdout_mode = OutputMode::Pipe;
  options.stderr_mode = OutputMode::Pipe;
  auto child = spawn(options);
  if (!child) return std::unexpected(child.error());
  return child->wait_with_output(keep_last);
}

namespace {

// The whole of /proc/<pid>/<entry>, or empty when the process is gone. It can
// end between the open and the read, and the read then fails (ESRCH): a
// stream would throw there, so this reads the file descriptor itself.
std::string read_proc_entry_text(pid_t pid, const char* entry) {
  const std::string path = "/proc/" + std::to_string(pid) + "/" + entry;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  std::array<char, 4096> buffer;
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) text.clear();
    if (got <= 0) break;
    text.append(buffer.data(), static_cast<std::size_t>(got));
  }
  ::close(fd);
  return text;
}

}  // namespace

std::optional<ProcessStat> read_process_stat(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const std::string text = read_proc_entry_text(pid, "stat");
  // The command name in parentheses may hold anything, also ") ": the fields
  // begin after the last one.
  const auto paren = text.rfind(')');
  if (paren == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(paren + 1));
  ProcessStat stat;
  std::string skip;
  // Fields 3 (state), 4 (parent), 5 (process group) and 22 (start time).
  if (!(fields >> stat.state >> stat.parent >> stat.process_group)) return std::nullopt;
  for (int field = 6; field < 22; ++field) {
    if (!(fields >> skip)) return std::nullopt;
  }
  if (!(fields >> stat.start_time)) return std::nullopt;
  return stat;
}

std::vector<std::string> read_process_arguments(pid_t pid) {
  if (pid <= 0) return {};
  const std::string text = read_proc_entry_text(pid, "cmdline");
  std::vector<std::string> out;
  for (std::size_t start = 0; start < text.size();) {
    const auto end = text.find('\0', start);
    out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

std::optional<std::string> read_process_variable(pid_t pid, std::string_view name) {
  if (pid <= 0) return std::nullopt;
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  if (!in) return std::nullopt;
  const std::string prefix = std::string(name) + "=";
  for (std::string entry; std::getline(in, entry, '\0');) {
    if (entry.starts_with(prefix)) return entry.substr(prefix.size());
  }
  return std::nullopt;
}

bool end_foreign_group(pid_t pid, unsigned long long start_time, std::chrono::milliseconds grace,
                       std::chrono::milliseconds reap_wait) {
  if (pid <= 1) return true;
  // The pidfd names this one process for good; the start time read after
  // opening it says whether that is the recorded process. A failed open
  // (no such process) means it is gone.
  const int pidfd = open_pidfd(pid);
  if (pidfd < 0 && errno == ESRCH) return true;
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } closer{pidfd};
  auto same = [&] {
    auto stat = read_process_stat(pid);
    return stat && stat->start_time == start_time ? stat : std::nullopt;
  };
  const auto stat = same();
  if (!stat) return true;  // another process has the pid now: never signalled
  const bool leads_group = stat->process_group == pid;
  auto ended = [&] {
    auto now = same();
    return !now || now->state == 'Z';
  };
  auto send = [&](int sig) {
    if (pidfd >= 0) {
      (void)pidfd_signal(pidfd, sig);
    } else if (same()) {
      (void)::kill(pid, sig);
    }
    // While the leader is not collected its pid cannot name another group.
    if (leads_group && same()) (void)::kill(-pid, sig);
  };
  if (stat->state != 'Z' && grace.count() > 0) {
    const auto until = std::chrono::steady_clock::now() + grace;
    send(SIGTERM);
    if (wait_for_end(pidfd, grace, ended) && leads_group) wait_for_group(pid, until);
  }
  send(SIGKILL);
  return wait_for_end(pidfd, reap_wait, ended);
}

namespace {

bool group_has_others(pid_t group, pid_t leader) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid == leader) continue;
    const auto stat = read_process_stat(pid);
    if (stat && stat->process_group == group && stat->state != 'Z') return true;
  }
  return false;
}

}  // namespace

namespace {

// The pids under /proc, as they are listed now.
std::vector<pid_t> listed_pids() {
  std::vector<pid_t> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.size() > 9 || name.find_first_not_of("0123456789") != std::string::npos) continue;
    out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

// Ends every live process that `select` takes (given its pid and what its
// stat said) and that still says the same once a pidfd holds it: SIGTERM,
// up to `grace`, then SIGKILL, up to `reap_wait`. What is ended may have
// started more meanwhile: looked for again, a few times.
bool end_selected(const std::function<bool(pid_t, const ProcessStat&)>& select, std::chrono::milliseconds grace,
                  std::chrono::milliseconds reap_wait) {
  struct Member {
    pid_t pid;
    unsigned long long start_time;
    int pidfd;
  };
  auto same = [](const Member& m) {
    auto stat = read_process_stat(m.pid);
    return stat && stat->start_time == m.start_time && stat->state != 'Z';
  };
  const pid_t self = ::getpid();
  for (int pass = 0; pass < 3; ++pass) {
    std::vector<Member> members;
    for (const pid_t pid : listed_pids()) {
      if (pid == self || pid <= 1) continue;
      auto stat = read_process_stat(pid);
      if (!stat || stat->state == 'Z' || !select(pid, *stat)) continue;
      const int pidfd = open_pidfd(pid);
      if (pidfd < 0) continue;  // gone, or no pidfd to pin it: never signalled by number
      // Checked again once the pidfd holds it: the pid cannot pass to another process now.
      auto again = read_process_stat(pid);
      if (!again || again->start_time != stat->start_time || again->state == 'Z' || !select(pid, *again)) {
        ::close(pidfd);
        continue;
      }
      members.push_back({pid, stat->start_time, pidfd});
    }
    if (members.empty()) return true;
    auto signal_all = [&](int sig) {
      for (const Member& m : members) (void)pidfd_signal(m.pidfd, sig);
    };
    auto wait_all = [&](std::chrono::milliseconds limit) {
      const auto until = std::chrono::steady_clock::now() + limit;
      bool all = true;
      for (const Member& m : members) {
        const auto left = std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                     until - std::chrono::steady_clock::now()));
        all = wait_for_end(m.pidfd, left, [&] { return !same(m); }) && all;
      }
      return all;
    };
    bool ended = false;
    if (grace.count() > 0) {
      signal_all(SIGTERM);
      ended = wait_all(grace);
    }
    if (!ended) {
      signal_all(SIGKILL);
      ended = wait_all(reap_wait);
    }
    for (const Member& m : members) ::close(m.pidfd);
    if (!ended) return false;
  }
  return true;
}

}  // namespace

bool end_group_remnants(pid_t group, unsigned long long not_before, const std::function<bool(pid_t)>& belongs,
                        std::chrono::milliseconds grace, std::chrono::milliseconds reap_wait) {
  if (group <= 1) return true;
  return end_selected(
      [&](pid_t pid, const ProcessStat& stat) {
        return stat.process_group == group && stat.start_time >= not_before && belongs(pid);
      },
      grace, reap_wait);
}

std::vector<ProcessId> processes_below(pid_t pid) {
  struct Entry {
    pid_t pid;
    ProcessStat stat;
  };
  std::vector<Entry> all;
  for (const pid_t listed : listed_pids()) {
    if (auto stat = read_process_stat(listed); stat && stat->state != 'Z') all.push_back({listed, *stat});
  }
  std::vector<ProcessId> out;
  std::vector<pid_t> parents{pid};
  // A child starts after its parent and, while that parent lives, is named
  // as its child: walked level by level from `pid`.
  while (!parents.empty()) {
    std::vector<pid_t> next;
    for (const Entry& e : all) {
      if (std::find(parents.begin(), parents.end(), e.stat.parent) == parents.end()) continue;
      if (std::any_of(out.begin(), out.end(), [&](const ProcessId& p) { return p.pid == e.pid; })) continue;
      out.push_back({e.pid, e.stat.start_time});
      next.push_back(e.pid);
    }
    parents = std::move(next);
  }
  return out;
}

bool end_processes(const std::vector<ProcessId>& processes, std::chrono::milliseconds grace,
                   std::chrono::milliseconds reap_wait) {
  if (processes.empty()) return true;
  return end_selected(
      [&](pid_t pid, const ProcessStat& stat) {
        return std::any_of(processes.begin(), processes.end(),
                           [&](const ProcessId& p) { return p.pid == pid && p.start_time == stat.start_time; });
      },
      grace, reap_wait);
}

bool end_processes_carrying(std::string_view name, std::string_view value, unsigned long long not_before,
                            std::chrono::milliseconds grace, std::chrono::milliseconds reap_wait) {
  const uid_t user = ::getuid();
  return end_selected(
      [&](pid_t pid, const ProcessStat& stat) {
        if (stat.start_time < not_before) return false;
        struct stat owner {};
        const std::string folder = "/proc/" + std::to_string(pid);
        if (::stat(folder.c_str(), &owner) != 0 || owner.st_uid != user) return false;
        return read_process_variable(pid, name) == value;
      },
      grace, reap_wait);
}

void disable_core_dumps() {
  const rlimit none{0, 0};
  (void)::setrlimit(RLIMIT_CORE, &none);
}

void make_undumpable() { (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); }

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
