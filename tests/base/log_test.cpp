// The log's writer goes to standard error, set up before any thread exists:
// GLib refuses that setting once a thread has started, with a critical that
// G_DEBUG=fatal-criticals turns into a crash.
#include "base/log.hpp"

#include <fcntl.h>
#include <glib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace keltrove::base::log {
namespace {

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

TEST(Log, TheFirstLineAfterAThreadStartedGoesToStandardErrorWithoutACritical) {
  int out[2];
  int err[2];
  ASSERT_EQ(::pipe(out), 0);
  ASSERT_EQ(::pipe(err), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // As G_DEBUG=fatal-criticals does.
    g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_ERROR | G_LOG_FLAG_FATAL));
    GThread* thread = g_thread_new("kt-log-test", [](gpointer) -> gpointer { return nullptr; }, nullptr);
    g_thread_join(thread);
    ::setenv("G_MESSAGES_DEBUG", "all", 1);
    info("the first line, after a thread");
    ::_exit(0);
  }
  ::close(out[1]);
  ::close(err[1]);
  const std::string printed = read_all(out[0]);
  const std::string logged = read_all(err[0]);
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << ": " << logged;
  EXPECT_EQ(logged.find("CRITICAL"), std::string::npos) << logged;
  EXPECT_NE(logged.find("the first line, after a thread"), std::string::npos) << logged;
  EXPECT_EQ(printed, "") << "nothing of the log on standard output";
}

}  // namespace
}  // namespace keltrove::base::log
