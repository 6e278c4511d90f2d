/*
 * Starts the client's start-up probe as a subprocess with its own temporary folders and checks
 * start-up from outside. It covers the command-line mode, a failing context, hand-over to a
 * running instance, tightening of sync file modes, and restart. The StartupProbe fixture spawns
 * the probe with piped streams, waits for stdout lines within a time limit, and kills and reaps a
 * child that overruns. Further tests call clear_sync_config_token directly and run the app's event
 * loop to see what quitting stops.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "base/json.hpp"
#include "lib/app_state.hpp"
#include "lib/startup.hpp"
#include "platform/process.hpp"
#include "support/app_fixture.hpp"
#include "support/test_support.hpp"
#include "sync_runtime/commands.hpp"

namespace keltrove::lib {
namespace {

namespace fs = std::filesystem;
using testing::EnvGuard;
using testing::TempDir;

// A start-up probe process with its own data, profile and runtime folders.
class StartupProbe : public ::testing::Test {
 protected:
  TempDir dir;
  // Where the child's preferences and sync config are expected under the environment
  // child_client_env builds from dir.
  fs::path prefs_file() const { return dir.path() / "appdata" / "keltrove-desktop-client" / "client-preferences.json"; }
  fs::path sync_config() const { return dir.path() / "profile" / ".keltrove-sync" / "config.json"; }

  // Both streams are piped. Entries in env are applied after the fail flag and can override it,
  // and a spawn failure throws so the test stops at once.
  platform::ChildProcess start(std::vector<std::string> args, bool fail_context = false,
                               std::map<std::string, std::string> env = {}) {
    platform::SpawnOptions options;
    options.program = KT_STARTUP_PROBE;
    options.args = std::move(args);
    options.extra_env = testing::child_client_env(dir.path());
    if (fail_context) options.extra_env["KT_PROBE_FAIL_CONTEXT"] = "1";
    for (auto& [name, value] : env) options.extra_env[name] = value;
    options.pipe_stdout = true;
    options.pipe_stderr = true;
    auto child = platform::ChildProcess::spawn(options);
    if (!child) throw std::runtime_error(child.error().message());
    return std::move(*child);
  }

  // Waits for the child to end; -1 after the time limit.
  static int finish(platform::ChildProcess& child, int seconds = 20) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      auto done = child.try_wait();
      // try_wait gives an expected holding an optional code, and only a present code ends the
      // wait. On timeout the child is killed and reaped, so none outlives the test.
      if (done && *done) return **done;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    (void)child.kill();
    (void)child.wait();
    return -1;
  }

  // Reads the output until a line equal to `line` arrives.
  static bool await_line(int fd, std::string& seen, const std::string& line, int seconds = 20) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      // The buffer is checked first, so a line read in an earlier call is found without reading
      // more; the newline keeps a longer line with the same start from matching.
      if (seen.find(line + "\n") != std::string::npos) return true;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) > 0) {
        char buf[512];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        // End of file or a read error: no more output can come, so only what was already seen
        // counts.
        if (n <= 0) return seen.find(line + "\n") != std::string::npos;
        seen.append(buf, static_cast<std::size_t>(n));
      }
    }
    return false;
  }

  static std::string read_rest(int fd) {
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
};

TEST_F(StartupProbe, CommandLineModeTouchesNothingAndEndsWithZero) {
  // Normal start-up would rewrite both files, as the other tests show, so the flag mode must leave
  // them byte for byte.
  testing::write_file(prefs_file(), "{\"launch_path\": \"/x\", \"sync_api_token\": \"t\"}");
  testing::write_file(sync_config(), "{\"token\": \"secret\"}");
  // The flag is found anywhere among the arguments, as long as it is spelled exactly.
  for (const auto& args : std::vector<std::vector<std::string>>{{"--unregister-cloud-drive"},
                                                                {"--foo", "--unregister-cloud-drive", "x"}}) {
    auto child = start(args);
    EXPECT_EQ(finish(child), 0);
    EXPECT_EQ(read_rest(child.take_stdout()), "") << "no window";
  }
  EXPECT_EQ(testing::read_file(prefs_file()), "{\"launch_path\": \"/x\", \"sync_api_token\": \"t\"}");
  EXPECT_EQ(testing::read_file(sync_config()), "{\"token\": \"secret\"}");
}

TEST_F(StartupProbe, FailingContextEndsWith101) {
  auto child = start({}, /*fail_context=*/true);
  // run gives 101 and this message when hooks.build_context fails.
  EXPECT_EQ(finish(child), 101);
  EXPECT_NE(read_rest(child.take_stderr()).find("generated application context failed"), std::string::npos);
}

TEST_F(StartupProbe, SecondLaunchHandsOverAndTheFirstShowsItsWindow) {
  auto first = start({});
  const int out = first.take_stdout();
  std::string seen;
  // The first instance must reach its window so that a running instance exists to hand over to.
  ASSERT_TRUE(await_line(out, seen, "window main created")) << seen;

  // Near misses of the flag start normally: they too reach the hand-over.
  testing::write_file(sync_config(), "{\"b\": 1, \"token\": \" tok \", \"a\": [1]}");
  // A different case or an attached value does not count as the flag, so these launches take the
  // normal path.
  for (const auto& args : std::vector<std::vector<std::string>>{{"--Unregister-cloud-drive"},
                                                                {"--unregister-cloud-drive=1", "more"}}) {
    auto second = start(args);
    EXPECT_EQ(finish(second), 0);
    EXPECT_EQ(read_rest(second.take_stdout()), "") << "the second launch opens no window";
    // The running instance prints a focus of its main window for each second launch; seen is
    // cleared so the next round needs a fresh line.
    ASSERT_TRUE(await_line(out, seen, "window main focus")) << seen;
    seen.clear();
  }
  // The second launches ran the start-up maintenance in their own process.
  EXPECT_EQ(testing::read_file(sync_config()), "{\n  \"a\": [\n    1\n  ],\n  \"b\": 1,\n  \"token\": \"\"\n}");
  (void)first.kill();
  (void)first.wait();
  ::close(out);
}

// A sync folder and files an earlier run left open to other users are
// closed at start, before any runtime runs: another user (nobody) reads
// neither the token nor the state.
TEST_F(StartupProbe, ClosesTheSyncFilesToOtherUsersAtStart) {
  // The folders are opened to 0755 and the files to 0644 so another user could reach them;
  // nobody_can_read gives nothing when it cannot check, and then the later checks are skipped.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const fs::path folder = sync_config().parent_path();
  fs::create_directories(folder);
  ASSERT_EQ(::chmod((dir.path() / "profile").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  const fs::path state = folder / "state.json";
  testing::write_file(sync_config(), R"({"roots": [], "token": "tok-9d1e"})");
  testing::write_file(state, R"({"roots": {}})");
  for (const fs::path& file : {sync_config(), state}) ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  const auto readable_before = testing::nobody_can_read(state);
  if (readable_before) {
    // When the check can run, it must first see the state readable, or the later false would show
    // nothing.
    ASSERT_TRUE(*readable_before) << "the check reaches the folder";
  }

  auto child = start({});
  const int out = child.take_stdout();
  std::string seen;
  // By the time the window exists the start-up steps have run, so the modes are checked while the
  // child still lives.
  ASSERT_TRUE(await_line(out, seen, "window main created")) << seen;
  auto mode_of = [](const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // Keeps the permission, setuid, setgid and sticky bits, dropping the file type.
    return st.st_mode & 07777;
  };
  // Owner only: 0700 for the folder and 0600 for each file.
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(sync_config()), 0600u);
  EXPECT_EQ(mode_of(state), 0600u);
  if (readable_before) {
    EXPECT_EQ(testing::nobody_can_read(sync_config()), false);
    EXPECT_EQ(testing::nobody_can_read(state), false);
  }
  (void)child.kill();
  (void)child.wait();
  ::close(out);
}

// restart_app gives up the single-instance name first, starts the executable
// again with the same arguments, never replies and ends with status 0. The
// old process is kept alive until the new one is the primary.
TEST_F(StartupProbe, RestartStartsANewPrimaryWithTheSameArguments) {
  const std::string marker = (dir.path() / "restart").string();
  // One argument with a space and one empty, to check that both survive the restart unchanged.
  const std::vector<std::string> args = {"--x", "a b", ""};
  auto first = start(args, false, {{"KT_PROBE_RESTART", marker}});
  const int out = first.take_stdout();
  const int err = first.take_stderr();
  // The first process ends with 0 only after its successor has reported becoming primary.
  EXPECT_EQ(finish(first), 0);
  std::string seen;
  // Read after finish: the pipe still holds the lines written before.
  ASSERT_TRUE(await_line(out, seen, "ended 0")) << seen;
  // The restarted process had written its lines before the first one ended.
  auto windows = [&] {
    int n = 0;
    for (std::size_t at = seen.find("window main created"); at != std::string::npos;
         at = seen.find("window main created", at + 1)) {
      ++n;
    }
    return n;
  };
  // Polls up to 100 × 100 ms for the successor's window line if it has not been read yet.
  for (int i = 0; i < 100 && windows() < 2; ++i) {
    pollfd p{out, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[512];
    const ssize_t n = ::read(out, buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<std::size_t>(n));
  }
  ASSERT_EQ(windows(), 2) << seen;
  // restart_app never replied: the responder had not fired when the first process ended.
  EXPECT_NE(seen.find("restart reply pending\n"), std::string::npos) << seen;
  EXPECT_TRUE(fs::exists(marker + ".primary")) << "the restarted process became the primary";

  // Both processes wrote to the same output; the second one's pid comes last.
  std::vector<int> pids;
  const std::string expected_args = base::Json(args).dump();
  // Each line reads "pid N args JSON"; +6 skips " args " and stoi reads the number after "pid ".
  for (std::size_t at = seen.find("pid "); at != std::string::npos; at = seen.find("pid ", at + 1)) {
    const std::size_t end = seen.find('\n', at);
    const std::string line = seen.substr(at, end - at);
    EXPECT_EQ(line.substr(line.find(" args ") + 6), expected_args) << line;
    pids.push_back(std::stoi(line.substr(4)));
  }
  ASSERT_EQ(pids.size(), 2u) << seen;
  // Different pids show that a new process was started.
  EXPECT_NE(pids[0], pids[1]);
  ::kill(pids[1], SIGKILL);
  ::close(out);
  const std::string errors = read_rest(err);
  // The restarted process must not report trouble with the single-instance name, which the first
  // gave up before restarting.
  EXPECT_EQ(errors.find("single instance"), std::string::npos) << errors;
  ::close(err);
}

class SyncConfigToken : public ::testing::Test {
 protected:
  TempDir dir;
  // Sets USERPROFILE to the temporary folder for the sync config lookup.
  EnvGuard profile{"USERPROFILE", dir.path().string()};
  fs::path file() const { return sync_runtime::sync_config_path(); }
};

TEST_F(SyncConfigToken, BlanksANonBlankTokenAndLeavesEverythingElseAlone) {
  // A non-blank token is blanked and the whole file re-rendered with keys sorted at every level
  // and two-space indent.
  testing::write_file(file(), "{\"z\": {\"y\": 1, \"x\": 2}, \"token\": \"abc\", \"roots\": []}");
  clear_sync_config_token();
  EXPECT_EQ(testing::read_file(file()),
            "{\n  \"roots\": [],\n  \"token\": \"\",\n  \"z\": {\n    \"x\": 2,\n    \"y\": 1\n  }\n}");

  // Left alone: a blank or non-string token, no token, an array at top level, empty or invalid
  // text, a leading byte order mark and trailing text. Unlike preferences loading, a byte order
  // mark here makes the file unusable.
  const std::string untouched[] = {
      "{\"token\": \"   \", \"b\": 1}", "{\"token\": 5}", "{\"other\": \"x\"}", "[{\"token\": \"a\"}]",
      "", "not json", "\xEF\xBB\xBF{\"token\": \"a\"}", "{\"token\": \"a\"} {}",
  };
  for (const auto& text : untouched) {
    SCOPED_TRACE(text);
    testing::write_file(file(), text);
    clear_sync_config_token();
    EXPECT_EQ(testing::read_file(file()), text);
  }
  fs::remove(file());
  // With no file present, nothing is created.
  clear_sync_config_token();
  EXPECT_FALSE(fs::exists(file()));
}

TEST(RunEvents, ExitStopsTheDriveServerButNotTheSyncDaemon) {
  // Two sleep children fill the drive slot and the sync daemon slot; quitting must clear only the
  // drive slot.
  testing::AppFixture fixture;
  platform::SpawnOptions sleeper{"sleep", {"30"}};
  auto drive_child = platform::ChildProcess::spawn(sleeper);
  auto daemon_child = platform::ChildProcess::spawn(sleeper);
  ASSERT_TRUE(drive_child && daemon_child);
  const pid_t daemon_pid = daemon_child->pid();
  drive::RunningDrive running;
  running.child = std::move(*drive_child);
  **fixture.drive().drive.lock() = std::move(running);
  **fixture.state().sync_daemon.lock() = std::move(*daemon_child);

  // Posted so quit_app runs inside the event loop that run starts.
  fixture.backend().post([&] { (void)fixture.call("quit_app"); });
  EXPECT_EQ(fixture.app().run(on_run_event), 0);
  EXPECT_FALSE(**fixture.drive().drive.lock());
  // Signal 0 only tests whether the pid still exists.
  EXPECT_EQ(::kill(daemon_pid, 0), 0) << "the sync daemon keeps running";
  // Quitting left the daemon running, so the test takes it out of its slot, then kills and reaps
  // it itself.
  auto daemon = std::exchange(**fixture.state().sync_daemon.lock(), std::nullopt);
  (void)daemon->kill();
  (void)daemon->wait();
}

}  // namespace
}  // namespace keltrove::lib
