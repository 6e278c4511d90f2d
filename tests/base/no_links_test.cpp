/*
 * Tests open_folder_following_no_links under both walk strategies, as a parameterised suite. A
 * symbolic link anywhere on the path is refused with ELOOP. A missing folder gives ENOENT unless
 * creating is asked for. A relative path gives EINVAL. On success the caller gets a descriptor for
 * the named folder and must close it. A race test keeps swapping the folder for a link while files
 * are created beneath the returned descriptor.
 */
#include "base/no_links.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>

#include "support/test_support.hpp"

namespace keltrove::base {
namespace {

namespace fs = std::filesystem;

class NoLinks : public ::testing::TestWithParam<FolderWalk> {
 protected:
  testing::TempDir dir_;
};

// Gives each instantiation a readable suffix in the test names.
std::string walk_name(const ::testing::TestParamInfo<FolderWalk>& info) {
  return info.param == FolderWalk::Automatic ? "Automatic" : "PerComponent";
}

// The descriptor's folder, by device and inode.
bool same_folder(int fd, const fs::path& folder) {
  struct stat held {}, named {};
  return ::fstat(fd, &held) == 0 && ::stat(folder.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

TEST_P(NoLinks, ALinkAnywhereOnTheWayIsRefused) {
  fs::create_directories(dir_ / "real" / "inner");
  fs::create_directory_symlink(dir_ / "real", dir_ / "link");
  struct Case {
    const char* name;
    fs::path folder;
    bool create;
    int error;  // 0: opened
  };
  // "a link in the middle, creating" must fail before making anything, which the check after the
  // loop confirms. When creating, every missing level is made, as made/deeper shows.
  const Case cases[] = {
      {"a real folder", dir_ / "real" / "inner", false, 0},
      {"a link as the last component", dir_ / "link", false, ELOOP},
      {"a link in the middle", dir_ / "link" / "inner", false, ELOOP},
      {"a link in the middle, creating", dir_ / "link" / "new", true, ELOOP},
      {"a missing folder", dir_ / "real" / "missing", false, ENOENT},
      {"a missing folder, creating", dir_ / "real" / "made" / "deeper", true, 0},
      {"a relative folder", fs::path("real"), false, EINVAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = open_folder_following_no_links(c.folder, c.create, GetParam());
    if (c.error != 0) {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error(), c.error);
      continue;
    }
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_TRUE(same_folder(*opened, c.folder));
    ::close(*opened);
  }
  EXPECT_FALSE(fs::exists(dir_ / "real" / "new"));
}

// Another program swaps the folder for a link to a folder outside, over and
// over, beside the writes: every file opened beneath the descriptor lands in
// the folder, none outside, whichever way the race goes.
TEST_P(NoLinks, AFolderSwappedForALinkTakesNoFileOutOfIt) {
  const fs::path race = dir_ / "Downloads" / "race";
  const fs::path hold = dir_ / "Downloads" / "race.held";
  const fs::path outside = dir_ / "autostart";
  fs::create_directories(race);
  fs::create_directories(outside);
  std::atomic<bool> stop{false};
  // Each round moves the real folder aside, briefly puts a link to outside in its place, removes
  // the link and moves the folder back. An open can therefore meet the folder, the link or
  // nothing.
  std::thread swapper([&] {
    while (!stop.load()) {
      if (::rename(race.c_str(), hold.c_str()) != 0) continue;
      if (::symlink(outside.c_str(), race.c_str()) == 0) ::unlink(race.c_str());
      (void)::rename(hold.c_str(), race.c_str());
    }
  });
  int landed = 0;
  for (int i = 0; i < 1500; ++i) {
    auto folder = open_folder_following_no_links(race, false, GetParam());
    if (!folder) continue;
    const std::string name = "f" + std::to_string(i);
    // O_EXCL and O_NOFOLLOW refuse an existing name and a link as the last component. Each success
    // is therefore a new regular file made beneath the held descriptor, and only those are
    // counted.
    const int fd = ::openat(*folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    ::close(*folder);
    if (fd < 0) continue;
    ::close(fd);
    ++landed;
  }
  stop = true;
  swapper.join();
  // If the swapper's last move back did not happen, the real folder is restored from race.held
  // before counting.
  if (!fs::is_directory(race)) {
    fs::remove(race);
    fs::rename(hold, race);
  }
  EXPECT_TRUE(fs::is_empty(outside));
  int found = 0;
  for (const auto& entry : fs::directory_iterator(race)) found += entry.is_regular_file() ? 1 : 0;
  // Every counted file must be in the real folder, and nothing else landed there.
  EXPECT_EQ(found, landed);
}

INSTANTIATE_TEST_SUITE_P(Walks, NoLinks, ::testing::Values(FolderWalk::Automatic, FolderWalk::PerComponent),
                         walk_name);

}  // namespace
}  // namespace keltrove::base
