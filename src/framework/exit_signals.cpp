#include "framework/exit_signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace keltrove::framework {
namespace {

constexpr int kExitSignals[] = {SIGTERM, SIGINT, SIGHUP};

std::atomic<int> g_received{0};
std::atomic<int> g_wake_fd{-1};

// Async-signal-safe only: atomics, write, sigaction, raise.
void on_exit_signal(int sig) {
  const int saved = errno;
  if (g_received.fetch_add(1) > 0) {
    // The exit is under way: the default action ends the process as soon as
    // this handler returns and the signal is no longer blocked.
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    sigemptyset(&plain.sa_mask);
    (void)::sigaction(sig, &plain, nullptr);
    (void)::raise(sig);
  } else {
    const char byte = static_cast<char>(sig);
    (void)!::write(g_wake_fd.load(), &byte, 1);
  }
  errno = saved;
}

}  // namespace

int install_exit_signals() {
  static std::once_flag once;
  static int read_fd = -1;
  std::call_once(once, [] {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    read_fd = fds[0];
    g_wake_fd = fds[1];
    struct sigaction action {};
    action.sa_handler = on_exit_signal;
    sigemptyset(&action.sa_mask);
    for (int sig : kExitSignals) sigaddset(&action.sa_mask, sig);
    action.sa_flags = SA_RESTART;
    for (int sig : kExitSignals) (void)::sigaction(sig, &action, nullptr);
  });
  return read_fd;
}

void drain_exit_signals(int fd) {
  char buffer[64];
  while (::read(fd, buffer, sizeof buffer) > 0) {
  }
}

void note_exit_under_way() { g_received.fetch_add(1); }

}  // namespace keltrove::framework
