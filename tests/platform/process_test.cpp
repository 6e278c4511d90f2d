#include "platform/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "support/test_support.hpp"

namespace keltrove::platform {
namespace {

SpawnOptions shell(const std::string& script) { return SpawnOptions{"sh", {"-c", script}}; }

CapturedOutput capture(SpawnOptions options) {
  auto result = ChildProcess::run_and_capture(std::move(options));
  EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().message());
  return result ? *result : CapturedOutput{-1, {}, {}};
}

// The state letter of /proc/<pid>/stat, or 0 when the process is gone.
// 0 once the process is gone. It can go between the open and the read, and
// the read then fails with ESRCH: that is gone too.
char process_state(pid_t pid) {
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buffer[512];
  const ssize_t got = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  if (got <= 0) return 0;
  const std::string text(buffer, static_cast<std::size_t>(got));
  const auto paren = text.rfind(')');
  if (paren == std::string::npos || paren + 2 >= text.size()) return 0;
  return text[paren + 2];
}

TEST(Process, StandardInputModes) {
  struct Case {
    StdinMode mode;
    std::string written;
    std::string expected;
  };
  for (const Case& c : {Case{StdinMode::Null, "", ""}, Case{StdinMode::Empty, "", ""},
                        Case{StdinMode::Pipe, "hello\nworld", "hello\nworld"}}) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    SpawnOptions options{"cat"};
    options.stdin_mode = c.mode;
    options.stdout_mode = OutputMode::Pipe;
    auto child = ChildProcess::spawn(options);
    ASSERT_TRUE(child);
    if (c.mode == StdinMode::Pipe) {
      const int fd = child->take_stdin();
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, c.written.data(), c.written.size()), static_cast<ssize_t>(c.written.size()));
      ::close(fd);
    } else {
      EXPECT_EQ(child->take_stdin(), -1);
    }
    auto out = child->wait_with_output();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->out, c.expected);
    EXPECT_EQ(out->exit_code, 0);
  }
}

TEST(Process, ClosingThePipedInputEndsTheReader) {
  SpawnOptions options{"cat"};
  options.stdin_mode = StdinMode::Pipe;
  options.stdout_mode = OutputMode::Pipe;
  auto child = ChildProcess::spawn(options);
  ASSERT_TRUE(child);
  child->close_stdin();
  auto out = child->wait_with_output();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->exit_code, 0);
  EXPECT_EQ(out->out, "");
}

TEST(Process, ExitCodesAndSignals) {
  EXPECT_EQ(capture(shell("exit 3")).exit_code, 3);
  EXPECT_EQ(capture(shell("kill -TERM $$")).exit_code, 128 + 15);

  auto sleeper = ChildProcess::spawn({"sleep", {"30"}});
  ASSERT_TRUE(sleeper);
  auto running = sleeper->try_wait();
  ASSERT_TRUE(running);
  EXPECT_FALSE(running->has_value());
  EXPECT_FALSE(sleeper->kill());
  auto code = sleeper->wait();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 128 + 9);
  // Once collected, the pid is never signalled again.
  EXPECT_EQ(sleeper->kill(), std::errc::no_such_process);
  auto again = sleeper->try_wait();
  ASSERT_TRUE(again && again->has_value());
  EXPECT_EQ(**again, 137);
}

TEST(Process, CapturesBothStreamsPastThePipeBuffer) {
  // Each stream gets far more than a pipe holds, the error stream first: a
  // reader that drained one stream after the other, or waited first, would
  // never see this child end.
  const auto out = capture(shell("head -c 300000 /dev/zero | tr '\\0' e >&2; head -c 400000 /dev/zero | tr '\\0' o; "
                                 "exit 4"));
  EXPECT_EQ(out.exit_code, 4);
  EXPECT_EQ(out.err, std::string(300000, 'e'));
  EXPECT_EQ(out.out, std::string(400000, 'o'));
}

TEST(Process, MissingProgramIsNotFound) {
  for (const char* program : {"/nonexistent/keltrove-node", "keltrove-no-such-program"}) {
    auto child = ChildProcess::spawn({program});
    ASSERT_FALSE(child) << program;
    EXPECT_EQ(child.error(), std::errc::no_such_file_or_directory) << program;
  }
}

// The first runnable file in the folders wins; a file that may not be run is
// passed over, and reported as such when nothing else is found.
TEST(Process, FindExecutableTakesTheFirstRunnableFile) {
  testing::TempDir dir;
  namespace fs = std::filesystem;
  for (const char* folder : {"a", "b", "c"}) fs::create_directories(dir / folder);
  std::ofstream(dir / "a" / "tool") << "";
  fs::permissions(dir / "a" / "tool", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directories(dir / "b" / "tool");  // a folder of that name
  std::ofstream(dir / "c" / "tool") << "";
  fs::permissions(dir / "c" / "tool", fs::perms::owner_all);
  const std::string a = (dir / "a").string(), b = (dir / "b").string(), c = (dir / "c").string();

  auto found = find_executable("tool", a + ":" + b + ":" + c);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, c + "/tool");
  EXPECT_EQ(find_executable("tool", a + ":" + b).error(), std::errc::permission_denied);
  EXPECT_EQ(find_executable("tool", b).error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(find_executable("other", a + "::" + c).error(), std::errc::no_such_file_or_directory);
}

TEST(Process, EnvironmentIsAddedAndReplaced) {
  testing::EnvGuard keep("KT_PROCESS_TEST_KEEP", "kept");
  testing::EnvGuard replace("KT_PROCESS_TEST_REPLACE", "old");
  SpawnOptions options = shell("printf '%s|%s|%s' \"$KT_PROCESS_TEST_KEEP\" \"$KT_PROCESS_TEST_REPLACE\" "
                               "\"$KT_PROCESS_TEST_ADD\"");
  options.extra_env = {{"KT_PROCESS_TEST_REPLACE", "new"}, {"KT_PROCESS_TEST_ADD", "added"}};
  EXPECT_EQ(capture(options).out, "kept|new|added");
}

TEST(Process, ChildrenInheritNoOtherDescriptor) {
  // A pipe held for a first child, and a descriptor opened without
  // close-on-exec: a second child sees neither.
  SpawnOptions first{"sleep", {"30"}};
  first.stdout_mode = OutputMode::Pipe;
  first.stdin_mode = StdinMode::Pipe;
  auto holder = ChildProcess::spawn(first);
  ASSERT_TRUE(holder);
  const int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  const auto listing = capture(shell("ls /proc/$$/fd"));
  ::close(leaky);
  EXPECT_EQ(listing.out, "0\n1\n2\n");
  (void)holder->kill();
  (void)holder->wait();
}

TEST(Process, LetGoChildIsReaped) {
  pid_t pid = -1;
  {
    auto child = ChildProcess::spawn({"true"});
    ASSERT_TRUE(child);
    pid = child->pid();
  }
  // It ends at once; the reaper collects it, so no zombie stays behind.
  char state = 'R';
  for (int i = 0; i < 3000 && state != 0; ++i) {
    state = process_state(pid);
    if (state != 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(state, 0) << "process " << pid << " left in state " << state;
}

TEST(Process, DetachedChildLeadsItsOwnSession) {
  SpawnOptions options = shell("cut -d' ' -f6 /proc/$$/stat; echo $$");
  options.detached = true;
  std::istringstream lines(capture(options).out);
  std::string session, pid;
  std::getline(lines, session);
  std::getline(lines, pid);
  EXPECT_FALSE(pid.empty());
  EXPECT_EQ(session, pid);
}

// A child that ends with its parent is started by another road (fork and
// exec); it gets its streams, environment, group and descriptors as any
// other child does, and a program that cannot run gives the same errors.
TEST(Process, AChildThatEndsWithItsParentStartsLikeAnyOther) {
  SpawnOptions cat{"cat"};
  cat.end_with_parent = true;
  cat.stdin_mode = StdinMode::Pipe;
  cat.stdout_mode = OutputMode::Pipe;
  auto child = ChildProcess::spawn(cat);
  ASSERT_TRUE(child) << child.error().message();
  EXPECT_FALSE(child->write_stdin_and_close("hello\nworld"));
  auto out = child->wait_with_output();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->out, "hello\nworld");

  SpawnOptions facts = shell("printf '%s|' \"$KT_PROCESS_TEST_ADD\"; cut -d' ' -f5 /proc/$$/stat; echo $$; ls /proc/$$/fd");
  facts.end_with_parent = true;
  facts.own_process_group = true;
  facts.extra_env = {{"KT_PROCESS_TEST_ADD", "added"}};
  std::istringstream lines(capture(facts).out);
  std::string group, pid, fds;
  std::getline(lines, group);
  std::getline(lines, pid);
  std::getline(lines, fds, '\0');
  EXPECT_EQ(group, "added|" + pid) << "the child leads a group of its own";
  EXPECT_EQ(fds, "0\n1\n2\n") << "the three streams only";

  testing::TempDir dir;
  testing::write_file(dir / "not-runnable", "#!/bin/sh\n");
  struct Case {
    std::string program;
    std::errc error;
  };
  for (const Case& c : {Case{"/nonexistent/keltrove-node", std::errc::no_such_file_or_directory},
                        Case{"keltrove-no-such-program", std::errc::no_such_file_or_directory},
                        Case{(dir / "not-runnable").string(), std::errc::permission_denied}}) {
    SCOPED_TRACE(c.program);
    SpawnOptions options{c.program};
    options.end_with_parent = true;
    if (c.error == std::errc::permission_denied && ::geteuid() == 0) continue;  // root may run anything
    auto failed = ChildProcess::spawn(options);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), c.error);
  }
}

// Such a child is told to end the moment the thread that started it ends,
// as when a client is killed; another child runs on.
TEST(Process, AChildThatEndsWithItsParentGoesWithTheStartingThread) {
  for (const bool with_parent : {true, false}) {
    SCOPED_TRACE(with_parent);
    std::optional<ChildProcess> child;
    std::thread([&] {
      SpawnOptions options{"sleep", {"300"}};
      options.end_with_parent = with_parent;
      auto started = ChildProcess::spawn(options);
      if (started) child = std::move(*started);
    }).join();
    ASSERT_TRUE(child);
    std::optional<int> ended;
    if (with_parent) {
      // The thread has ended; the signal is on its way.
      for (int i = 0; i < 3000 && !ended; ++i) {
        auto now = child->try_wait();
        ASSERT_TRUE(now);
        ended = *now;
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      EXPECT_EQ(ended, 128 + SIGTERM);
    } else {
      auto now = child->try_wait();
      ASSERT_TRUE(now);
      EXPECT_FALSE(now->has_value()) << "runs on";
      (void)child->kill();
      (void)child->wait();
    }
  }
}

// The hook before the program sees the child already started (its pid, its
// group) and its program not yet run; a hook that fails keeps the program
// from ever running.
TEST(Process, TheHookBeforeTheProgramComesFirstAndAFailedOneKeepsItFromRunning) {
  testing::TempDir dir;
  const std::string ran = (dir / "ran").string();
  SpawnOptions options = shell("echo $$ > '" + ran + "'");
  options.own_process_group = true;
  pid_t seen = -1;
  bool ran_before = true;
  pid_t group = -1;
  options.before_run = [&](pid_t pid) {
    seen = pid;
    ran_before = std::filesystem::exists(ran);
    if (auto stat = read_process_stat(pid)) group = stat->process_group;
  };
  auto child = ChildProcess::spawn(options);
  ASSERT_TRUE(child) << child.error().message();
  EXPECT_EQ(seen, child->pid());
  EXPECT_FALSE(ran_before) << "the program waits for the hook";
  EXPECT_EQ(group, child->pid()) << "the child has its group when the hook runs";
  ASSERT_EQ(child->wait(), 0);
  EXPECT_EQ(testing::read_file(ran), std::to_string(seen) + "\n");

  std::filesystem::remove(ran);
  options.before_run = [](pid_t) { throw std::runtime_error("no record"); };
  auto refused = ChildProcess::spawn(options);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), std::errc::operation_canceled);
  EXPECT_FALSE(std::filesystem::exists(ran)) << "the program never ran";
}

}  // namespace
}  // namespace keltrove::platform
