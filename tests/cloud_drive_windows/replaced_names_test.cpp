// A name whose server file a program replaced here with a new file, and
// that the program then renames away before the new file went up: the
// server keeps no copy under the old name that this device no longer has,
// unless another device saved a newer version there meanwhile.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "cloud_drive_windows/mounted_drive.hpp"
#include "platform/cloud_files/fuse_front.hpp"

namespace keltrove::cloud_drive::replaced_names {
namespace {

namespace fs = std::filesystem;
namespace cf = platform::cloud_files;
using namespace std::chrono_literals;

constexpr auto kGiveUp = 60s;

bool eventually(const std::function<bool()>& done) { return testing::eventually(done, kGiveUp); }
using testing::quoted;
using testing::sh;

class ReplacedNamesTest : public testing_mount::MountedDriveTest {
 protected:
  void SetUp() override {
    start_mounted_drive(dir / "Keltrove");
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(eventually([&] { return listed_top(); }));
  }
  void TearDown() override {
    stop_cloud_drive();
    cf::use_fuse_front(false);
  }
  fs::path remote(const std::string& name) { return dir / "remote" / name; }
  // Another device's save of `name` on the server, whole at once.
  void saved_elsewhere(const std::string& name, const std::string& bytes) {
    const fs::path temp = dir / ("." + name + ".writing");
    testing::write_file(temp, bytes);
    fs::rename(temp, remote(name));
  }
};

// A program saves a new file over a synced one by rename, as editors do,
// and then renames it on; meanwhile another device saved that file or not.
TEST_F(ReplacedNamesTest, ANameReplacedHereAndRenamedAwayLeavesTheServerOnlyForAnotherDevicesNewerVersion) {
  struct Case {
    const char* what;
    bool saved_elsewhere;
  };
  const Case cases[] = {
      {"nobody else changed it", false},
      {"another device saved it in between", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "report" + std::to_string(n) + ".txt";
    const std::string moved = "moved" + std::to_string(n) + ".txt";
    const std::string fresh = "fresh" + std::to_string(n++) + ".txt";
    saved_elsewhere(name, "the server's version");
    placeholder_for(name);
    ASSERT_EQ(sh("printf 'this device' > " + quoted(root / fresh) + " && mv -f " + quoted(root / fresh) + " " +
                 quoted(root / name)),
              0);
    if (c.saved_elsewhere) saved_elsewhere(name, "their newer version");
    ASSERT_EQ(sh("mv " + quoted(root / name) + " " + quoted(root / moved)), 0);

    EXPECT_TRUE(eventually([&] { return testing::read_file(remote(moved)) == "this device"; }))
        << "the new file goes up under the name it has now";
    if (!c.saved_elsewhere) {
      EXPECT_FALSE(fs::exists(remote(name))) << "the version replaced here does not stay under the old name";
      drive->refresh_requested = true;
      EXPECT_TRUE(eventually([&] { return !drive->refresh_requested.load(); }));
      drive->refresh_requested = true;
      EXPECT_TRUE(eventually([&] { return !drive->refresh_requested.load(); }));
      EXPECT_FALSE(fs::exists(root / name)) << "nor does it come back here";
    } else {
      EXPECT_EQ(testing::read_file(remote(name)), "their newer version") << "the other device's version stays";
      drive->refresh_requested = true;
      EXPECT_TRUE(eventually([&] { return fs::exists(root / name); })) << "and shows here again";
      ASSERT_EQ(sh("cat " + quoted(root / name) + " > " + quoted(dir / "read")), 0);
      EXPECT_EQ(testing::read_file(dir / "read"), "their newer version");
    }
  }
  std::lock_guard<std::mutex> guard(drive_warnings_mu);
  ASSERT_EQ(drive_warnings.size(), 1u) << "one warning, for the other device's version";
  EXPECT_NE(drive_warnings[0].find("report1.txt was replaced here and then renamed"), std::string::npos)
      << drive_warnings[0];
}

// A program renames a file over one whose upload the server has stored but
// not answered yet, and then maybe deletes or renames what it put there: the
// server's item there is this device's own upload, so the rename goes
// through, and the server ends with what the folder holds.
TEST_F(ReplacedNamesTest, ARenameOverAFileWhoseUploadIsUnansweredGoesThrough) {
  enum class Then { Stays, Deleted, RenamedOn };
  struct Case {
    const char* what;
    bool source_synced;
    Then then;
  };
  const Case cases[] = {
      {"a synced file renamed over it", true, Then::Stays},
      {"a new file renamed over it", false, Then::Stays},
      {"a synced file renamed over it, then deleted", true, Then::Deleted},
      {"a synced file renamed over it, then renamed on", true, Then::RenamedOn},
      {"a new file renamed over it, then renamed on", false, Then::RenamedOn},
  };
  std::set<std::string> left;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "draft" + std::to_string(n) + ".txt";
    const std::string source = "final" + std::to_string(n) + ".txt";
    const std::string on = "kept" + std::to_string(n++) + ".txt";
    if (c.source_synced) {
      saved_elsewhere(source, "the final text");
      placeholder_for(source);
    }
    server->faults(nlohmann::json::array({{{"method", "PUT"}, {"path", "/" + name}, {"answerDelayMs", 4000}, {"times", 1}}}));
    ASSERT_EQ(sh("printf 'a draft' > " + quoted(root / name)), 0);
    ASSERT_TRUE(eventually([&] {
      for (const auto& r : server->events("stored"))
        if (r.value("path", "") == "/" + name) return true;
      return false;
    }));
    std::string program = c.source_synced ? std::string("true") : "printf 'the final text' > " + quoted(root / source);
    program += " && mv -f " + quoted(root / source) + " " + quoted(root / name);
    if (c.then == Then::Deleted) program += " && rm " + quoted(root / name);
    if (c.then == Then::RenamedOn) program += " && mv " + quoted(root / name) + " " + quoted(root / on);
    EXPECT_EQ(sh(program), 0) << "the program's calls are let through";
    const std::string holds = c.then == Then::Stays ? name : c.then == Then::RenamedOn ? on : std::string();
    if (!holds.empty()) left.insert(holds);
    std::set<std::string> there;
    EXPECT_TRUE(eventually([&] {
      there.clear();
      for (const auto& item : fs::directory_iterator(dir / "remote"))
        if (!item.path().filename().string().starts_with(".kt-")) there.insert(item.path().filename().string());
      return there == left && (holds.empty() || testing::read_file(remote(holds)) == "the final text");
    })) << "the server holds what the folder holds, and no conflict copy: " << [&] {
      std::string out;
      for (const std::string& item : there) out += item + " ";
      return out;
    }();
  }
  std::lock_guard<std::mutex> guard(drive_warnings_mu);
  for (const std::string& warning : drive_warnings) ADD_FAILURE() << warning;
}

}  // namespace
}  // namespace keltrove::cloud_drive::replaced_names
