// A placeholder's identity reads back byte for byte whether the record
// attribute carries its copy or only the identity's own attribute holds it
// (records written before the copy, identities too long to copy).
#include <gtest/gtest.h>
#include <sys/xattr.h>

#include "platform/cloud_files/cloud_files.hpp"
#include "platform/cloud_files/internal.hpp"
#include "support/test_support.hpp"

namespace keltrove::platform::cloud_files {
namespace {

namespace fs = std::filesystem;

std::string attribute(const fs::path& path, const char* name) {
  std::string value(8192, '\0');
  const ssize_t n = ::lgetxattr(path.c_str(), name, value.data(), value.size());
  if (n < 0) return "<none>";
  value.resize(static_cast<std::size_t>(n));
  return value;
}

// A flags value of 0 creates the attribute or replaces it; the link itself is changed, not its
// target.
void set_attribute(const fs::path& path, const char* name, const std::string& value) {
  ASSERT_EQ(::lsetxattr(path.c_str(), name, value.data(), value.size(), 0), 0) << name;
}

// A failed read becomes the "<unreadable>" marker, so an EXPECT_EQ against an identity fails with
// a printable value instead of stopping the test.
std::string identity_of(const fs::path& path) {
  auto item = get_item_state(path);
  if (!item) return "<unreadable>";
  return item->file_identity;
}

// Each identity goes through create, a state change and an update, and must read back unchanged
// after each step. After the update it is read through both get_item_state and
// get_placeholder_info.
TEST(CloudFilesRecordIdentity, EveryIdentityReadsBackThroughCreateUpdateAndStateChanges) {
  testing::TempDir tmp;
  const fs::path dir = tmp / "items";
  fs::create_directories(dir);
  // The set mixes the 0x1F separator byte, characters such as ';', '=' and '%', non-ASCII and
  // control bytes, the empty identity, and lengths past what the record's copy holds.
  const std::string cases[] = {
      "f\x1F" "id\x1F" "12-1700000000000-id",
      "d\x1F" "folder-id",
      "f\x1F" "a;b=c%41 d\x1F" "\xC3\xA9\x7F\x01",
      "",
      std::string(300, 'x'),          // longer than the record's copy holds
      std::string(85, ';'),           // short, but three times longer escaped
      std::string(2000, '\x1F'),
  };
  int n = 0;
  for (const std::string& identity : cases) {
    SCOPED_TRACE(n);
    // n is incremented after it is used, so the files are item-0 through item-6, matching the
    // SCOPED_TRACE index.
    const fs::path file = dir / ("item-" + std::to_string(n++));
    PlaceholderCreateInfo info;
    info.relative_file_name = file.filename();
    info.file_identity = identity;
    info.fs_metadata.file_size = 10;
    info.flags = kPlaceholderCreateFlagMarkInSync;
    PlaceholderCreateInfo infos[] = {info};
    ASSERT_TRUE(create_placeholders(dir, infos, kCreateFlagNone));
    EXPECT_EQ(identity_of(file), identity);
    // A change of state rewrites the record and keeps the identity.
    ASSERT_TRUE(set_in_sync_state(file, InSyncState::NotInSync, kSetInSyncFlagNone));
    EXPECT_EQ(identity_of(file), identity);
    // Appending "+" makes the updated identity differ from the old one in every case, including
    // the empty identity, where next is just "+".
    const std::string next = identity + "+";
    ASSERT_TRUE(update_placeholder(file, nullptr, &next, {}, kUpdateFlagMarkInSync));
    EXPECT_EQ(identity_of(file), next);
    auto info_now = get_placeholder_info(file);
    ASSERT_TRUE(info_now.has_value());
    EXPECT_EQ(info_now->file_identity, next);
  }
}

// Replaces the record's ";i=" copy with three broken forms while the identity attribute holds a
// different value. The read must then come from that attribute whenever the copy is absent or does
// not decode.
TEST(CloudFilesRecordIdentity, ARecordWithoutAReadableCopyUsesTheIdentityAttribute) {
  testing::TempDir tmp;
  const fs::path dir = tmp / "items";
  fs::create_directories(dir);
  PlaceholderCreateInfo info;
  info.relative_file_name = "old.txt";
  info.file_identity = "f\x1F" "new\x1F" "e";
  info.flags = kPlaceholderCreateFlagMarkInSync;
  PlaceholderCreateInfo infos[] = {info};
  ASSERT_TRUE(create_placeholders(dir, infos, kCreateFlagNone));
  const fs::path file = dir / "old.txt";
  const std::string record = attribute(file, detail::kRecordAttr);
  // rfind takes the last ";i=", so everything before the copy is kept unchanged in each broken
  // variant.
  const auto copy = record.rfind(";i=");
  ASSERT_NE(copy, std::string::npos) << record;
  const std::string stored = "f\x1F" "stored\x1F" "e";
  // stored differs from the identity given at creation, so a match can only come from the identity
  // attribute.
  set_attribute(file, detail::kIdentityAttr, stored);

  const struct {
    const char* what;
    std::string record;
  } cases[] = {
      {"written before the copy", record.substr(0, copy)},
      {"a copy that does not decode", record.substr(0, copy) + ";i=%G1"},
      {"a cut escape", record.substr(0, copy) + ";i=ab%4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Overwrites the record with the broken variant before each read; the previous iteration's
    // rewrite is discarded.
    set_attribute(file, detail::kRecordAttr, c.record);
    EXPECT_EQ(identity_of(file), stored);
    // The next write of the record carries the identity it read.
    ASSERT_TRUE(set_in_sync_state(file, InSyncState::InSync, kSetInSyncFlagNone));
    // The rewritten copy shows each 0x1F byte of stored escaped as %1F.
    EXPECT_NE(attribute(file, detail::kRecordAttr).find(";i=f%1Fstored%1Fe"), std::string::npos);
    EXPECT_EQ(identity_of(file), stored);
  }
}

}  // namespace
}  // namespace keltrove::platform::cloud_files
