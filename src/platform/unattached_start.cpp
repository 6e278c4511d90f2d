#include "platform/unattached_start.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "platform/process.hpp"

extern char** environ;

namespace keltrove::platform {
namespace {

std::error_code os_error(int code) { return {code, std::system_category()}; }

// The first executable file named `name` in PATH's folders.
std::expected<std::string, std::error_code> search_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  return find_executable(name, path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin");
}

// Only async-signal-safe calls from here on: the client has other threads.
[[noreturn]] void report_and_exit(int fd, int code) {
  (void)!::write(fd, &code, sizeof code);
  ::_exit(127);
}

[[noreturn]] void run_program(const char* file, char* const argv[], int null_fd, int report_fd) {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction plain {};
  plain.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s) (void)::sigaction(s, &plain, nullptr);
  for (int fd = 0; fd < 3; ++fd) {
    if (::dup2(null_fd, fd) < 0) report_and_exit(report_fd, errno);
    // dup2 onto itself keeps close-on-exec set.
    (void)::fcntl(fd, F_SETFD, 0);
  }
  // Everything else the client holds closes on exec; the report pipe too, so
  // the client learns of a successful exec from the end of the pipe.
  (void)::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
  ::execve(file, argv, environ);
  report_and_exit(report_fd, errno);
}

}  // namespace

std::expected<void, std::error_code> start_unattached(const std::filesystem::path& program,
                                                      const std::vector<std::string>& args) {
  std::string file = program.string();
  if (file.find('/') == std::string::npos) {
    auto found = search_path(file);
    if (!found) return std::unexpected(found.error());
    file = *found;
  }
  std::vector<std::string> argv_text{program.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return std::unexpected(os_error(errno));
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    const int e = errno;
    ::close(null_fd);
    return std::unexpected(os_error(e));
  }

  const pid_t middle = ::_Fork();
  if (middle == 0) {
    ::close(report[0]);
    if (::setsid() < 0) report_and_exit(report[1], errno);
    const pid_t pid = ::_Fork();
    if (pid < 0) report_and_exit(report[1], errno);
    if (pid > 0) ::_exit(0);
    run_program(file.c_str(), argv.data(), null_fd, report[1]);
  }
  const int fork_error = middle < 0 ? errno : 0;
  ::close(report[1]);
  ::close(null_fd);
  if (fork_error != 0) {
    ::close(report[0]);
    return std::unexpected(os_error(fork_error));
  }

  int code = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &code, sizeof code);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  // The intermediate ends at once; reaping it is no wait for the program.
  while (::waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof code)) return std::unexpected(os_error(code));
  return {};
}

}  // namespace keltrove::platform
