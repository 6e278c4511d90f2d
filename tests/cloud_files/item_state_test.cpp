// The one-look item state agrees with the separate queries it stands for.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/cloud_files/cloud_files.hpp"
#include "support/test_support.hpp"

namespace keltrove::platform::cloud_files {
namespace {

namespace fs = std::filesystem;

// Builds one entry of each kind: a plain directory, a plain file, a symlink, a file placeholder, a
// directory placeholder, and a placeholder whose content changed after conversion. For each,
// get_item_state must report the same tag, size, timestamp, identity and in-sync state that the
// separate queries report.
TEST(CloudFilesItemState, AgreesWithTheAttributeAndPlaceholderQueries) {
  testing::TempDir tmp;
  const fs::path dir = tmp / "items";
  fs::create_directories(dir / "plain-dir");
  testing::write_file(dir / "plain.txt", "plain");
  // The link target is relative, and lstat below reads the link itself, so the expected timestamp
  // is the link's own mtime.
  fs::create_symlink("plain.txt", dir / "link");
  PlaceholderCreateInfo infos[2];
  infos[0].relative_file_name = "cold.bin";
  infos[0].file_identity = "f\x1Fid\x1F" "etag";
  // No content is written for this placeholder, so the 10000 that the case table expects can only
  // come from the declared metadata size.
  infos[0].fs_metadata.file_size = 10000;
  infos[0].flags = kPlaceholderCreateFlagMarkInSync;
  infos[1].relative_file_name = "folder";
  infos[1].file_identity = "d\x1Fid2";
  infos[1].fs_metadata.file_attributes = kFileAttributeDirectory;
  infos[1].flags = kPlaceholderCreateFlagMarkInSync;
  ASSERT_TRUE(create_placeholders(dir, infos, kCreateFlagNone));
  testing::write_file(dir / "edited.txt", "old");
  ASSERT_TRUE(convert_to_placeholder(dir / "edited.txt", "f\x1Fid3\x1F" "e3", kConvertFlagMarkInSync));
  // The rewrite after conversion leaves 15 bytes ("changed locally") and is expected to turn the
  // MarkInSync placeholder into NotInSync while it stays a placeholder.
  testing::write_file(dir / "edited.txt", "changed locally");

  struct Case {
    std::string name;
    std::int64_t size;
    bool placeholder;
    InSyncState in_sync;
  };
  const Case cases[] = {
      {"plain-dir", 0, false, InSyncState::NotInSync},
      {"plain.txt", 5, false, InSyncState::NotInSync},
      {"link", 0, false, InSyncState::NotInSync},
      {"cold.bin", 10000, true, InSyncState::InSync},
      {"folder", 0, true, InSyncState::InSync},
      {"edited.txt", 15, true, InSyncState::NotInSync},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir / c.name;
    auto item = get_item_state(path);
    ASSERT_TRUE(item.has_value()) << item.error().text();
    auto tag = get_attribute_tag_info(path);
    ASSERT_TRUE(tag.has_value());
    EXPECT_EQ(item->tag.file_attributes, tag->file_attributes);
    EXPECT_EQ(item->tag.reparse_tag, tag->reparse_tag);
    EXPECT_EQ(item->size, c.size);
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    // The timestamp is compared in nanoseconds as seconds times 1e9 plus the nanosecond part; for
    // example, 2 s and 5 ns gives 2000000005.
    EXPECT_EQ(item->last_write_ns, static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec);
    auto info = get_placeholder_info(path);
    EXPECT_EQ(info.has_value(), c.placeholder);
    EXPECT_EQ(item->in_sync_state, c.in_sync);
    if (info) {
      EXPECT_EQ(item->in_sync_state, info->in_sync_state);
      EXPECT_EQ(item->file_identity, info->file_identity);
    } else {
      // Entries that are not placeholders must report an empty identity.
      EXPECT_TRUE(item->file_identity.empty());
    }
  }
  // A path that does not exist yields an error, not a default state.
  EXPECT_FALSE(get_item_state(dir / "missing").has_value());
}

}  // namespace
}  // namespace keltrove::platform::cloud_files
