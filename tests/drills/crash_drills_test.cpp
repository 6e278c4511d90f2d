// Crash and fault drills against the real start-up (the start-up probe, a
// child process): killed in the middle of rewriting a file, started on files
// it cannot read, killed and started again.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "base/json.hpp"
#include "lib/preferences.hpp"
#include "platform/process.hpp"
#include "support/test_support.hpp"

namespace keltrove {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing::TempDir;

class Drill : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path prefs_file() const { return dir.path() / "appdata" / "keltrove-desktop-client" / "client-preferences.json"; }
  fs::path sync_config() const { return dir.path() / "profile" / ".keltrove-sync" / "config.json"; }

  void SetUp() override {
    fs::create_directories(prefs_file().parent_path());
    fs::create_directories(sync_config().parent_path());
  }

  platform::ChildProcess start() {
    platform::SpawnOptions options;
    options.program = KT_STARTUP_PROBE;
    options.extra_env = testing::child_client_env(dir.path());
    options.pipe_stdout = true;
    auto child = platform::ChildProcess::spawn(options);
    if (!child) throw std::runtime_error(child.error().message());
    return std::move(*child);
  }

  // Reads the child's output until it reports its main window (start-up done)
  // or its output ends.
  static bool window_created(int fd) {
    std::string seen;
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    while (Clock::now() < deadline) {
      if (seen.find("window main created\n") != std::string::npos) return true;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[512];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return false;
      seen.append(buf, static_cast<std::size_t>(n));
    }
    return false;
  }

  // Starts the client, waits until it is up and kills it.
  void run_until_window() {
    auto child = start();
    const int out = child.take_stdout();
    EXPECT_TRUE(window_created(out)) << "the client starts";
    (void)child.kill();
    (void)child.wait();
    ::close(out);
  }

  static std::size_t files_in(const fs::path& folder) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) ++n;
    return n;
  }
};

// A document large enough that writing it takes a while, so that some kills
// land in the middle of the rewrite. Smaller under the sanitizers, which make
// each start-up's parse of it many times slower.
std::string large_text() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return std::string(1u << 20, 'k');
#else
  return std::string(6u << 20, 'k');
#endif
}

// The start-up rewrites the preferences (a legacy secret to move out, members
// to normalise) and blanks the token in the sync config. Killed at any moment,
// each file is the old version or the new one; started again, the rewrite
// completes.
TEST_F(Drill, KilledDuringAStartUpRewriteEachFileIsOldOrNew) {
  base::OrderedJson prefs = {{"web_base_url", "https://app.keltrove.example/"}, {"launch_path", "/x"},
                             {"sync_api_token", "legacy"}, {"padding", large_text()}};
  const std::string old_prefs = prefs.dump();
  const std::string new_prefs = lib::render_preferences_file(lib::normalize_preferences(*lib::parse_preferences_text(old_prefs)));
  base::Json config = {{"token", "secret"}, {"roots", base::Json::array()}, {"padding", large_text()}};
  const std::string old_config = config.dump();
  config["token"] = "";
  const std::string new_config = base::to_pretty(config);
  ASSERT_NE(old_prefs, new_prefs);

  // How long one start-up takes, to spread the kills over it.
  testing::write_file(prefs_file(), old_prefs);
  testing::write_file(sync_config(), old_config);
  const auto began = Clock::now();
  run_until_window();
  const auto startup = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - began);
  EXPECT_EQ(testing::read_file(prefs_file()), new_prefs);
  EXPECT_EQ(testing::read_file(sync_config()), new_config);

  std::mt19937 random(20261215);
  std::uniform_int_distribution<long> delay(0, startup.count());
  int old_seen = 0;
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    testing::write_file(prefs_file(), old_prefs);
    testing::write_file(sync_config(), old_config);
    auto child = start();
    std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
    (void)child.kill();
    (void)child.wait();
    const std::string prefs_now = testing::read_file(prefs_file());
    const std::string config_now = testing::read_file(sync_config());
    EXPECT_TRUE(prefs_now == old_prefs || prefs_now == new_prefs) << "preferences of " << prefs_now.size() << " bytes";
    EXPECT_TRUE(config_now == old_config || config_now == new_config) << "config of " << config_now.size() << " bytes";
    old_seen += prefs_now == old_prefs;

    // Started again, the client finishes what the killed one left.
    run_until_window();
    EXPECT_EQ(testing::read_file(prefs_file()), new_prefs);
    EXPECT_EQ(testing::read_file(sync_config()), new_config);
  }
  // Not a check of timing: only that the drill did not always kill too late.
  RecordProperty("kills_before_the_rewrite", old_seen);
}

// Files the client cannot read: it starts with the defaults and leaves each
// file exactly as it was.
TEST_F(Drill, UnreadableFilesAreNeitherUsedNorOverwritten) {
  std::mt19937 random(7);
  std::string garbage(100u << 20, '\0');
  for (char& c : garbage) c = static_cast<char>(random());
  const std::string valid_prefs = "{\"launch_path\": \"/x\", \"sync_api_token\": \"legacy\"}";
  const std::string valid_config = "{\"token\": \"secret\", \"roots\": []}";

  struct Case {
    const char* name;
    std::string prefs;
    std::string config;
  };
  const Case cases[] = {
      {"truncated", valid_prefs.substr(0, valid_prefs.size() - 3), valid_config.substr(0, 12)},
      {"garbage", garbage, garbage},
      {"valid UTF-8 without an end", "{\"a\": \"" + std::string(8u << 20, 'g'), "[" + std::string(1u << 20, ' ')},
      {"opening brackets", std::string(100u << 20, '['), std::string(100u << 20, '{')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_file(prefs_file(), c.prefs);
    testing::write_file(sync_config(), c.config);
    run_until_window();
    EXPECT_TRUE(testing::read_file(prefs_file()) == c.prefs) << "the preferences stay as they were";
    EXPECT_TRUE(testing::read_file(sync_config()) == c.config) << "the sync config stays as it was";
    EXPECT_EQ(files_in(prefs_file().parent_path()), 1u) << "no other file was written beside it";
  }

  // Folders where the files should be.
  fs::remove(prefs_file());
  fs::remove(sync_config());
  fs::create_directory(prefs_file());
  fs::create_directory(sync_config());
  run_until_window();
  EXPECT_TRUE(fs::is_directory(prefs_file()));
  EXPECT_TRUE(fs::is_directory(sync_config()));
  fs::remove(prefs_file());
  fs::remove(sync_config());

  // Files without read access (the permission has no effect for root).
  if (::geteuid() != 0) {
    testing::write_file(prefs_file(), valid_prefs);
    testing::write_file(sync_config(), valid_config);
    ::chmod(prefs_file().c_str(), 0200);
    ::chmod(sync_config().c_str(), 0200);
    run_until_window();
    ::chmod(prefs_file().c_str(), 0600);
    ::chmod(sync_config().c_str(), 0600);
    EXPECT_EQ(testing::read_file(prefs_file()), valid_prefs);
    EXPECT_EQ(testing::read_file(sync_config()), valid_config);
  }
}

// A client killed outright leaves its single-instance endpoint behind; the
// next start still becomes the primary and opens its window instead of
// handing over to a process that is gone.
TEST_F(Drill, StartAfterAKilledPrimaryBecomesThePrimary) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    run_until_window();
  }
}

}  // namespace
}  // namespace keltrove
