// Placeholder queries look the registry up for every item; what they see must
// follow every change, also one made by another process.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "platform/cloud_files/cloud_files.hpp"
#include "support/test_support.hpp"

namespace keltrove::platform::cloud_files {
namespace {

namespace fs = std::filesystem;

// stat follows links, and a failure records a test failure but still returns the zero-initialised
// inode.
std::int64_t inode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return static_cast<std::int64_t>(st.st_ino);
}

// Switches the root's registration on and off, partly from a separate probe process, and reads
// sync_root_file_id after each change. The expected value is 0 while unregistered and the root's
// inode while registered.
TEST(CloudFilesRegistry, PlaceholderQueriesFollowEveryRegistrationChange) {
  testing::TempDir tmp;
  // The registry path points inside the temp directory, so every registration in this test reads
  // and writes a file under it.
  testing::EnvGuard registry("KELTROVE_CLOUD_FILES_REGISTRY", (tmp / "reg" / "sync-roots.json").string());
  const fs::path root = tmp / "root";
  fs::create_directories(root);
  PlaceholderCreateInfo info;
  info.relative_file_name = "a.txt";
  info.file_identity = "a";
  info.fs_metadata.file_size = 1;
  ASSERT_TRUE(create_placeholders(root, std::span(&info, 1), kCreateFlagNone));
  auto root_id = [&] { return get_placeholder_info(root / "a.txt").value().sync_root_file_id; };

  EXPECT_EQ(root_id(), 0);
  // The id and the path are single-quoted for the shell, so the '!' in the id reaches the probe as
  // written.
  const std::string probe = std::string(KT_CLOUD_FILES_PROBE) + " register 'Other!x' '" + root.string() + "'";
  ASSERT_EQ(std::system(probe.c_str()), 0);
  EXPECT_EQ(root_id(), inode_of(root));
  // Unregistering in this process right after the probe registered must be seen by the very next
  // query.
  ASSERT_TRUE(unregister_sync_root("Other!x"));
  EXPECT_EQ(root_id(), 0);
  ASSERT_EQ(std::system(probe.c_str()), 0);
  EXPECT_EQ(root_id(), inode_of(root));
  // Another registry file altogether.
  testing::EnvGuard other("KELTROVE_CLOUD_FILES_REGISTRY", (tmp / "other" / "sync-roots.json").string());
  EXPECT_EQ(root_id(), 0);
}

}  // namespace
}  // namespace keltrove::platform::cloud_files
