/*
 * Tests how the sync command-line script and the JS runtime are found, and how a failed spawn is
 * worded. Each test gets a fresh temporary folder and runs with KELTROVE_SYNC_CLI_PATH and
 * NODE_BINARY unset, so the host's environment cannot change a result. places() describes an
 * installed layout under that folder, and touch() creates the files whose presence picks the
 * answer. The tests cover the exact candidate order, how a release build differs from a
 * development one, the environment overrides, and the text of spawn errors.
 */
#include "sync_runtime/programs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/process.hpp"
#include "support/test_support.hpp"

namespace keltrove::sync_runtime {
namespace {
namespace fs = std::filesystem;

class ProgramsTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  // Unset for the fixture's lifetime and restored when it ends; a test may set them again with its
  // own inner guard.
  testing::EnvGuard cli_env{"KELTROVE_SYNC_CLI_PATH", std::nullopt};
  testing::EnvGuard node_env{"NODE_BINARY", std::nullopt};

  // An installed layout: exe in <dir>/install/bin, build folder elsewhere,
  // the library folder in <dir>/lib.
  ProgramPlaces places() const {
    // In order: the resources folder, a configuration folder inside the project tree, the
    // executable, and the library folder.
    return ProgramPlaces{dir / "res", dir / "proj" / "desk" / "config", dir / "install" / "bin" / "keltrove-desktop",
                         dir / "lib" / "keltrove-desktop"};
  }
  static void touch(const fs::path& path) { testing::write_file(path, "x"); }
};

TEST_F(ProgramsTest, CandidateOrder) {
  const fs::path x = dir / "install" / "bin";
  const fs::path tail = fs::path("src") / "cli.mjs";
  // 19 candidates: two from resources, two beside the configuration folder's parent, fourteen
  // relative to the executable's folder and one in the library folder. Each base except the
  // library folder yields sync-client before sync-runtime.
  const std::vector<fs::path> expected = {
      dir / "res" / "_up_" / "_up_" / "sync-client" / tail,
      dir / "res" / "_up_" / "sync-runtime" / tail,
      dir / "proj" / "sync-client" / tail,
      dir / "proj" / "desk" / "sync-runtime" / tail,
      x / "sync-client" / tail,
      x / "sync-runtime" / tail,
      x / "_up_" / "sync-client" / tail,
      x / "_up_" / "sync-runtime" / tail,
      x / "_up_" / "_up_" / "sync-client" / tail,
      x / "_up_" / "_up_" / "sync-runtime" / tail,
      x / ".." / "Resources" / "sync-client" / tail,
      x / ".." / "Resources" / "sync-runtime" / tail,
      x / ".." / "resources" / "sync-client" / tail,
      x / ".." / "resources" / "sync-runtime" / tail,
      x / ".." / "Resources" / "_up_" / "sync-client" / tail,
      x / ".." / "Resources" / "_up_" / "sync-runtime" / tail,
      x / ".." / "Resources" / "_up_" / "_up_" / "sync-client" / tail,
      x / ".." / "Resources" / "_up_" / "_up_" / "sync-runtime" / tail,
      dir / "lib" / "keltrove-desktop" / "sync-client" / tail,
  };
  EXPECT_EQ(sync_cli_candidates(places()), expected);

  // Places that cannot be found leave their candidates out.
  EXPECT_EQ(sync_cli_candidates(ProgramPlaces{std::nullopt, std::nullopt, places().executable}).size(), 14u);
  EXPECT_EQ(sync_cli_candidates(ProgramPlaces{std::nullopt, fs::path("/config"), std::nullopt}).size(), 1u);
  EXPECT_TRUE(sync_cli_candidates(ProgramPlaces{}).empty());
}

// Only a development build looks in the source tree it was built from. A
// release build built in a shared folder finds the installed script even
// where someone planted one beside that folder.
TEST_F(ProgramsTest, ReleaseBuildsLookOnlyRelativeToTheExecutable) {
  const fs::path exe = dir / "install" / "bin" / "keltrove-desktop";
  const fs::path x = exe.parent_path();
  const fs::path source = dir / "shared" / "desk";
  const fs::path tail = fs::path("src") / "cli.mjs";
  const fs::path planted = dir / "shared" / "sync-client" / tail;  // beside the source tree
  const fs::path planted_runtime = source / "sync-runtime" / tail;
  const fs::path installed = x / "sync-client" / tail;
  const fs::path packaged = x / ".." / "resources" / "sync-runtime" / tail;
  const fs::path lib = dir / "install" / "lib" / "keltrove-desktop";
  const fs::path in_lib = lib / "sync-client" / tail;
  struct Case {
    bool development;
    std::vector<fs::path> present;
    std::string expected;
  };
  // Release builds take the installed or library copy and never the planted one; with only planted
  // copies they find nothing. Development builds prefer the source tree over the installed copy.
  const std::vector<Case> cases = {
      {false, {planted, installed}, installed.string()},
      {false, {planted_runtime, packaged}, packaged.string()},
      {false, {planted, planted_runtime}, kSyncCliNotFound},
      {false, {planted, in_lib}, in_lib.string()},
      {true, {planted, installed}, planted.string()},
      {true, {planted_runtime, installed}, planted_runtime.string()},
      {true, {installed}, installed.string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.development ? "development: " : "release: ") + c.expected);
    // Each case starts with neither tree present, so only its own files exist.
    fs::remove_all(dir / "install");
    fs::remove_all(dir / "shared");
    for (const auto& path : c.present) touch(path);
    const ProgramPlaces places = program_places(c.development, exe, source, lib);
    const auto candidates = sync_cli_candidates(places);
    // The release list drops the two source-tree candidates, giving 17 instead of 19.
    EXPECT_EQ(candidates.size(), c.development ? 19u : 17u);
    if (!c.development) {
      for (const auto& candidate : candidates) {
        // rfind at position 0 is a prefix test: no release candidate lies under the shared folder.
        EXPECT_NE(candidate.string().rfind((dir / "shared").string(), 0), 0u) << candidate;
      }
    }
    auto found = locate_sync_cli(places);
    EXPECT_EQ(found ? found->string() : found.error(), c.expected);
  }
  // The development copy of the runtime under the source tree is the same.
  touch(source / "config" / "binaries" / kJsRuntimeDevFileName);
  // A release build ignores the development runtime and falls back to the bare name node.
  EXPECT_EQ(locate_js_runtime(program_places(false, exe, source, lib)), fs::path("node"));
  EXPECT_EQ(locate_js_runtime(program_places(true, exe, source, lib)),
            source / "config" / "binaries" / kJsRuntimeDevFileName);
}

TEST_F(ProgramsTest, LocateSyncCli) {
  const fs::path x = dir / "install" / "bin";
  auto located = [&] {
    auto found = locate_sync_cli(places());
    return found ? found->string() : found.error();
  };
  EXPECT_EQ(located(), kSyncCliNotFound);

  // Candidate 7 is found only while nothing earlier exists.
  touch(x / "_up_" / "sync-client" / "src" / "cli.mjs");
  EXPECT_EQ(located(), (x / "_up_" / "sync-client" / "src" / "cli.mjs").string());
  fs::create_directories(x / "sync-runtime" / "src" / "cli.mjs");  // a folder counts too
  EXPECT_EQ(located(), (x / "sync-runtime" / "src" / "cli.mjs").string());

  // The variable wins when something is there, file or folder, untrimmed.
  const fs::path own = dir / "own" / "cli.mjs";
  touch(own);
  {
    testing::EnvGuard env("KELTROVE_SYNC_CLI_PATH", own.string());
    EXPECT_EQ(located(), own.string());
  }
  {
    testing::EnvGuard env("KELTROVE_SYNC_CLI_PATH", (dir / "own").string());
    EXPECT_EQ(located(), (dir / "own").string());
  }
  // A path that does not exist, a path padded with spaces (it is not trimmed, so it names nothing)
  // and empty text are each ignored.
  for (const std::string& ignored : {(dir / "nothing").string(), " " + own.string() + " ", std::string()}) {
    testing::EnvGuard env("KELTROVE_SYNC_CLI_PATH", ignored);
    EXPECT_EQ(located(), (x / "sync-runtime" / "src" / "cli.mjs").string()) << "'" << ignored << "'";
  }
}

TEST_F(ProgramsTest, LocateJsRuntime) {
  const fs::path x = dir / "install" / "bin";
  // With nothing present, the bare name node is returned.
  EXPECT_EQ(locate_js_runtime(places()), fs::path("node"));

  // The development runtime sits under the configuration folder's binaries, named with a platform
  // triple.
  const fs::path dev = dir / "proj" / "desk" / "config" / "binaries" / "keltrove-node-x86_64-unknown-linux-gnu";
  touch(dev);
  EXPECT_EQ(locate_js_runtime(places()), dev);
  // A folder of the runtime's name beside the executable does not count.
  fs::create_directories(x / "keltrove-node");
  EXPECT_EQ(locate_js_runtime(places()), dev);
  fs::remove(x / "keltrove-node");
  touch(x / "keltrove-node");
  // A file beside the executable wins over the development copy.
  EXPECT_EQ(locate_js_runtime(places()), x / "keltrove-node");

  {
    testing::EnvGuard env("NODE_BINARY", "  /opt/missing/node  ");
    // NODE_BINARY is trimmed and used even though nothing exists at that path; text that is only
    // blanks is ignored.
    EXPECT_EQ(locate_js_runtime(places()), fs::path("/opt/missing/node"));
  }
  {
    testing::EnvGuard env("NODE_BINARY", "   ");
    EXPECT_EQ(locate_js_runtime(places()), x / "keltrove-node");
  }
}

TEST_F(ProgramsTest, SpawnErrorText) {
  const fs::path missing = dir / "missing-node";
  auto failed = platform::ChildProcess::spawn({missing.string()});
  ASSERT_FALSE(failed);
  // A missing runtime, given by path or by a bare name, gets the reinstall text with the name as
  // passed.
  EXPECT_EQ(spawn_error_text(missing, failed.error()),
            "The bundled sync runtime (" + missing.string() + ") was not found. Reinstall Keltrove to restore it.");
  auto by_name = platform::ChildProcess::spawn({"keltrove-no-such-node"});
  ASSERT_FALSE(by_name);
  EXPECT_EQ(spawn_error_text("node", by_name.error()),
            "The bundled sync runtime (node) was not found. Reinstall Keltrove to restore it.");

  // A runtime that exists but may not run gives the system's text. As root
  // the permission bits do not stop anything, so a file without any execute
  // bit is the case that still fails.
  const fs::path blocked = dir / "blocked-node";
  // A script with no execute bit fails even as root. The result is the system's own text with
  // errno 13 rather than the reinstall text.
  testing::write_file(blocked, "#!/bin/sh\n");
  ::chmod(blocked.c_str(), 0600);
  auto denied = platform::ChildProcess::spawn({blocked.string()});
  ASSERT_FALSE(denied);
  const std::string text = spawn_error_text(blocked, denied.error());
  EXPECT_EQ(text.find("The bundled sync runtime"), std::string::npos);
  EXPECT_NE(text.find("(os error 13)"), std::string::npos) << text;
}

}  // namespace
}  // namespace keltrove::sync_runtime
