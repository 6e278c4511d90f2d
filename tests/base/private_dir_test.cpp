#include "base/private_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace keltrove::base {
namespace {

namespace fs = std::filesystem;

// A folder whose parents cannot be made (a read-only home) names that cause,
// not the missing parent that the last step then meets. /sys refuses new
// folders (read-only, or not permitted) on every Linux system.
TEST(PrivateFolder, AParentThatCannotBeMadeIsTheReportedCause) {
  const fs::path top = "/sys/kt-private-folder-test-" + std::to_string(::getpid());
  std::error_code ec;
  if (fs::create_directory(top, ec)) {
    fs::remove(top, ec);
    GTEST_SKIP() << "/sys takes new folders here";
  }
  const std::string cause = ec.message();
  ASSERT_FALSE(cause.empty());
  auto made = make_private_folder(top / "cache" / "com.example");
  ASSERT_FALSE(made);
  EXPECT_NE(made.error().find(cause), std::string::npos) << made.error();
  EXPECT_EQ(made.error().find("No such file or directory"), std::string::npos) << made.error();
}

TEST(PrivateFolder, IsMadeTheUsersAloneAndAnOpenOneIsClosed) {
  char pattern[] = "/tmp/kt-private-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path base = pattern;
  const fs::path folder = base / "a" / "b";
  ASSERT_TRUE(make_private_folder(folder));
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  ASSERT_TRUE(make_private_folder(folder));
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  fs::remove_all(base);
}

}  // namespace
}  // namespace keltrove::base
