// The placeholder toolkit: identities, name rules, server paths, placeholder
// records and local state, and the drive's bookkeeping.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "cloud_drive_windows/placeholder_toolkit.hpp"
#include "platform/cloud_files/cloud_files.hpp"
#include "support/test_support.hpp"

namespace keltrove::cloud_drive {
namespace {

namespace fs = std::filesystem;
namespace cf = platform::cloud_files;

// The unit-separator byte that splits the kind letter, the id and the etag in a placeholder
// identity text; the expected identities below are built from it.
const std::string US(1, '\x1F');

// Every (level, text) pair the drive's log sink receives, in order; the sink lambda holds it by
// shared_ptr, so it lives as long as the drive.
struct Logged {
  std::vector<std::pair<std::string, std::string>> lines;
};

// A bare CloudDrive on `root`, passed as both of its first two arguments, whose log goes to `log`;
// its DAV client is made for port 9 with a fixed secret.
std::shared_ptr<CloudDrive> drive_at(const std::string& root, const std::shared_ptr<Logged>& log) {
  return std::make_shared<CloudDrive>(
      root, root, make_dav_client(9, "secret"),
      std::make_shared<const DriveLogFunction>(
          [log](const std::string& level, const std::string& message) { log->lines.emplace_back(level, message); }),
      1, false);
}

// Each case is the raw identity text and what parsing must give: a folder, a file with the given
// etag, or a failure when neither is set.
TEST(PlaceholderToolkit, IdentityParsing) {
  const struct {
    std::string bytes;
    std::optional<std::string> file_etag;  // set for a file
    bool folder;
  } cases[] = {
      {"f" + US + "abc", "", false},
      {"f" + US + "id" + US + "12-1700-x", "12-1700-x", false},
      {"f" + US + US + "e" + US + "more", "e", false},
      {"d" + US + "x", std::nullopt, true},
      {"d", std::nullopt, true},
      {"f", std::nullopt, false},
      {"ff" + US + "a" + US + "b", std::nullopt, false},
      {"x" + US + "a", std::nullopt, false},
      {"", std::nullopt, false},
      {"f" + US + "\xFF", std::nullopt, false},
  };
  // A file with only an id parses with an empty etag; "f" US US "e" US "more" gives etag "e", so
  // an empty id passes and fields after the etag are ignored. "d" alone is a folder but "f" alone
  // fails, as do a longer kind, an unknown kind, empty text and bytes that are not UTF-8.
  for (const auto& c : cases) {
    auto parsed = parse_placeholder_identity(c.bytes);
    if (c.folder) {
      ASSERT_TRUE(parsed.has_value()) << c.bytes;
      EXPECT_TRUE(std::holds_alternative<PlaceholderIdentity::Folder>(parsed->value));
    } else if (c.file_etag) {
      ASSERT_TRUE(parsed.has_value()) << c.bytes;
      ASSERT_TRUE(std::holds_alternative<PlaceholderIdentity::File>(parsed->value));
      EXPECT_EQ(std::get<PlaceholderIdentity::File>(parsed->value).etag, *c.file_etag);
    } else {
      EXPECT_FALSE(parsed.has_value()) << c.bytes;
    }
  }
  // Round trip through the identity texts of listing entries.
  for (const Entry& e : {Entry{"a", "file", "id", 3, 0, 0, "3-5-id"}, Entry{"b", "dir", "id2", 0, 0, 0, ""},
                         Entry{"c", "Dir", std::nullopt, 0, 0, 0, ""}}) {
    // The kind and etag must survive the round trip; the "Dir" entry has no id and, its type being
    // matched case by case, must come back as a file with an empty etag.
    auto parsed = parse_placeholder_identity(placeholder_identity(e));
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(std::holds_alternative<PlaceholderIdentity::Folder>(parsed->value), e.is_dir());
    if (!e.is_dir()) {
      EXPECT_EQ(std::get<PlaceholderIdentity::File>(parsed->value).etag, e.etag);
    }
  }
}

TEST(PlaceholderToolkit, WindowsNameRules) {
  // A name fails when it is empty, over 255 bytes, ends in a dot or space, or holds a control or
  // reserved character. It also fails when it is a device name such as nul, com7 or LPT0, with or
  // without extensions. COM, COM10, CONSOLE and ".con" are no device names.
  const std::pair<std::string, bool> cases[] = {
      {"", false}, {std::string(256, 'a'), false}, {std::string(255, 'a'), true},
      {"a.", false}, {"a ", false}, {"a:b", false}, {"a\tb", false}, {"a/b", false}, {"a\\b", false},
      {"a<b", false}, {"a>b", false}, {"a\"b", false}, {"a|b", false}, {"a?b", false}, {"a*b", false},
      {"nul", false}, {"Nul.txt", false}, {"com7.tar.gz", false}, {"LPT0", false}, {"con.txt", false},
      {"Aux.tar.gz", false}, {"lpt1.log", false},
      {"COM", true}, {"COM10", true}, {"conx", true}, {"CONSOLE", true}, {".con", true},
      {"\xC3\xA9.txt", true},
  };
  for (const auto& [name, valid] : cases) EXPECT_EQ(is_valid_windows_name(name), valid) << name;
  // 255 bytes of UTF-8 pass, 256 do not, however few characters that is.
  std::string two_byte;
  // 127 copies of the two-byte é make 254 bytes: one ASCII byte more is 255 and passes, one é more
  // is 256 and fails.
  for (int i = 0; i < 127; ++i) two_byte += "\xC3\xA9";
  EXPECT_TRUE(is_valid_windows_name(two_byte + "a"));
  EXPECT_FALSE(is_valid_windows_name(two_byte + "\xC3\xA9"));
}

TEST(PlaceholderToolkit, IgnoredNames) {
  // Ignored: lock and owner files, resource forks, system litter in any case, partial downloads
  // and temp files, and such names with a "(conflict date time)" or "(conflict date time n)"
  // suffix before the extension or at the end.
  for (const char* name : {"~$report.docx", "._photo.jpg", "Thumbs.db", "DESKTOP.INI", ".DS_Store", ".localized",
                           ".hidden", ".~lock.a.odt#", "~WRL0003.tmp", "movie.part", "setup.CRDOWNLOAD", ".tmp",
                           "A.TMP", "._", "~$", "Thumbs (conflict 2026-12-16 111500).db",
                           ".DS_Store (conflict 2026-12-16 111500 2)", "desktop (conflict 2026-12-16 111500).ini"}) {
    EXPECT_TRUE(is_ignored_name(name)) << name;
  }
  // Not ignored: bare stems without their marker, other extensions, malformed conflict suffixes
  // (no time, "conflicts"), and conflict copies of names that are not litter themselves.
  for (const char* name : {"part", ".tmp2", "tmp", "lock", "~", ".", "report.docx", ".~lock", "x.partial", "~wr",
                           "report (conflict 2026-12-16 111500).docx", "Thumbs (conflict 2026-12-16).db",
                           "Thumbs (conflicts 2026-12-16 111500).db"}) {
    EXPECT_FALSE(is_ignored_name(name)) << name;
  }
}

TEST(PlaceholderToolkit, RemotePathComponentsBelowTheRoot) {
  auto log = std::make_shared<Logged>();
  auto drive = drive_at("/home/u/Keltrove", log);
  using C = std::vector<std::string>;
  // The root, with or without a trailing slash, is the empty list. A sibling whose name starts
  // with the root's, a path climbing out with "..", a parent of the root and the empty path all
  // give none. Repeated and trailing slashes collapse.
  const std::pair<std::string, std::optional<C>> cases[] = {
      {"/home/u/Keltrove/A/b.txt", C{"A", "b.txt"}},
      {"/home/u/Keltrove", C{}},
      {"/home/u/Keltrove/", C{}},
      {"/home/u/KeltroveX/a", std::nullopt},
      {"/home/u/Keltrove//A/", C{"A"}},
      {"/home/u/Keltrove/a/../../x", std::nullopt},
      {"/home/u", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [path, components] : cases) EXPECT_EQ(remote_path_components(*drive, path), components) << path;
}

TEST(PlaceholderToolkit, FileNameText) {
  // Trailing slashes and a final "." fall away, leaving the last name. A path ending in ".." or
  // the bare root gives empty text, and a byte that is not UTF-8 becomes U+FFFD (EF BF BD).
  const std::pair<std::string, std::string> cases[] = {
      {"/a/b.txt", "b.txt"}, {"/a/b/", "b"}, {"/a/b/.", "b"}, {"/", ""}, {"/a/..", ""}, {"b", "b"},
      {"/a/\xFF", "\xEF\xBF\xBD"},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(file_name_text(path), name) << path;
}

TEST(PlaceholderToolkit, PlaceholderMetadata) {
  // Entry fields are name, type, id, size, created ms, modified ms and etag. With created 0, all
  // four times come from modified 1000 ms: kUnixEpochFileTime plus 1000 × 10,000 ticks of 100 ns.
  const auto a = placeholder_fs_metadata(Entry{"a", "file", "i", 7, 0, 1000, ""});
  for (const auto t : {a.creation_time, a.last_access_time, a.last_write_time, a.change_time}) {
    EXPECT_EQ(t, 116444736010000000);
  }
  EXPECT_EQ(a.file_size, 7);
  EXPECT_EQ(a.file_attributes, cf::kFileAttributeNormal);

  // A positive created time of 2000 ms sets creation_time alone; the last write stays at modified.
  const auto created = placeholder_fs_metadata(Entry{"a", "file", "i", 7, 2000, 1000, ""});
  EXPECT_EQ(created.creation_time, 116444736020000000);
  EXPECT_EQ(created.last_write_time, 116444736010000000);

  // A "dir" entry gets the directory attribute and size 0, whatever size the server gave. "Dir"
  // does not match, so it stays a file of size 5.
  const auto dir = placeholder_fs_metadata(Entry{"d", "dir", "i", 5, 0, 1000, ""});
  EXPECT_EQ(dir.file_size, 0);
  EXPECT_EQ(dir.file_attributes, cf::kFileAttributeDirectory);
  EXPECT_EQ(placeholder_fs_metadata(Entry{"d", "Dir", "i", 5, 0, 1000, ""}).file_size, 5) << "'Dir' is a file";

  // 1970 itself and earlier times are kept as they are, not taken for "no
  // time"; a created time of 0 or less gives way to the modified one.
  const auto epoch = placeholder_fs_metadata(Entry{"a", "file", "i", 0, 0, 0, ""});
  EXPECT_EQ(epoch.last_write_time, cf::kUnixEpochFileTime);
  EXPECT_EQ(epoch.creation_time, cf::kUnixEpochFileTime);
  // Modified −86,400,000 ms, one day before 1970, is 864,000,000,000 ticks before the epoch. The
  // created time −5 is not positive, so creation copies that last write.
  const auto old = placeholder_fs_metadata(Entry{"a", "file", "i", 0, -5, -86'400'000, ""});
  EXPECT_EQ(old.last_write_time, cf::kUnixEpochFileTime - 864'000'000'000);
  EXPECT_EQ(old.creation_time, old.last_write_time);
}

TEST(PlaceholderToolkit, MillisecondsBecomeFileTimesOnBothSidesOf1970AndAreHeldAtTheEnds) {
  // kLimit is the largest millisecond count whose ticks, added to the epoch, still fit int64.
  // Inputs beyond it either way are held at ±kLimit, not wrapped.
  constexpr std::int64_t kLimit = (INT64_MAX - cf::kUnixEpochFileTime) / 10'000;
  const std::pair<std::int64_t, std::int64_t> cases[] = {
      {1, cf::kUnixEpochFileTime + 10'000},
      {0, cf::kUnixEpochFileTime},
      {-1, cf::kUnixEpochFileTime - 10'000},
      {-1000, cf::kUnixEpochFileTime - 10'000'000},
      // 1601-01-01, the FILETIME's own start, and before it.
      {-11'644'473'600'000, 0},
      {-11'644'473'600'001, -10'000},
      // 2300-01-01, past the 2262 end of nanoseconds in 64 bits.
      {10'413'792'000'000, 10'413'792'000'000 * 10'000 + cf::kUnixEpochFileTime},
      {kLimit, kLimit * 10'000 + cf::kUnixEpochFileTime},
      {INT64_MAX, kLimit * 10'000 + cf::kUnixEpochFileTime},
      {INT64_MIN, -kLimit * 10'000 + cf::kUnixEpochFileTime},
  };
  // Each value is ms × 10,000 + epoch. −11,644,473,600,000 ms lands exactly on 0 and one ms
  // earlier on −10,000, so negative file times are kept, not clamped at 0.
  for (const auto& [ms, file_time] : cases) EXPECT_EQ(millis_to_file_time(ms), file_time) << ms;
}

TEST(PlaceholderToolkit, WarningsKeepTheirFirstThreeHundredCharacters) {
  auto log = std::make_shared<Logged>();
  auto drive = drive_at("/r", log);
  // "warning: " padded with x to 391 one-byte characters, then nine two-byte ä: 400 characters in
  // 409 bytes. The first 300 characters are all one byte, so the kept text is the first 300 bytes.
  std::string text = "warning: ";
  while (text.size() < 391) text += "x";
  text += "\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4";  // 400 characters
  report_drive_warning(*drive, text);
  EXPECT_EQ(**drive->last_warning.lock(), text.substr(0, 300));
  // The log sink still gets the whole untrimmed text; only last_warning is cut.
  ASSERT_EQ(log->lines.size(), 1u);
  EXPECT_EQ(log->lines[0], (std::pair<std::string, std::string>{"warning", text}));

  std::string wide;
  // 310 two-byte characters: keeping 300 characters means 600 bytes, showing the cut counts
  // characters.
  for (int i = 0; i < 310; ++i) wide += "\xC3\xA4";
  report_drive_warning(*drive, wide);
  EXPECT_EQ(**drive->last_warning.lock(), wide.substr(0, 600)) << "characters, not bytes";

  // With last_warning's lock marked failed, the warning cannot be stored but is logged anyway,
  // making the third line.
  drive->last_warning.mark_failed();
  report_drive_warning(*drive, "warning: later");
  EXPECT_EQ(log->lines.size(), 3u) << "an unusable lock still reaches the log";
}

TEST(PlaceholderToolkit, Bookkeeping) {
  auto log = std::make_shared<Logged>();
  auto drive = drive_at("/r", log);
  // As the name stands: on this file system another case is another item.
  note_recently_removed(*drive, "/r/A/\xC3\x84.TXT");
  // Removal records are keyed by the exact path text: "A" against "a" and Ä against ä are other
  // keys.
  EXPECT_TRUE((*drive->recently_removed.lock())->contains("/r/A/\xC3\x84.TXT"));
  EXPECT_FALSE((*drive->recently_removed.lock())->contains("/r/a/\xC3\xA4.txt"));
  // Marking the same path twice leaves one entry in the changed map.
  mark_path_changed(*drive, "/r/A/B");
  mark_path_changed(*drive, "/r/A/B");
  EXPECT_EQ((*drive->changed.lock())->size(), 1u);
  (*drive->uploads_in_flight.lock())->insert("/r/x");
  // Upload lookups match exact text too, and a failed lock reads as no upload in flight.
  EXPECT_TRUE(is_upload_in_flight(*drive, "/r/x"));
  EXPECT_FALSE(is_upload_in_flight(*drive, "/r/X"));
  drive->uploads_in_flight.mark_failed();
  EXPECT_FALSE(is_upload_in_flight(*drive, "/r/x"));
  // With the changed map's lock failed, marking a path does nothing and raises nothing.
  drive->changed.mark_failed();
  mark_path_changed(*drive, "/r/dropped");  // dropped quietly
}

TEST(PlaceholderToolkit, ListingsBecomePlaceholderRecords) {
  keltrove::testing::TempDir dir;
  auto log = std::make_shared<Logged>();
  auto drive = drive_at(dir.path().string(), log);
  // A local file named exists.txt is already there, so the entry of that name gets no record.
  keltrove::testing::write_file(dir / "exists.txt", "here");
  const std::vector<Entry> first = {
      {"ok.txt", "file", "id1", 12, 1000, 2000, "12-2000-id1"},
      {"bad/../x", "file", "id2", 1, 0, 0, ""},
      {"noid", "file", std::nullopt, 1, 0, 0, ""},
      {"exists.txt", "file", "id3", 1, 0, 0, ""},
      {"sub", "dir", "id4", 0, 0, 3000, ""},
  };
  // Of five entries only ok.txt and sub become records, in listing order. "bad/../x" is a name no
  // item here can carry, "noid" has no server id, and exists.txt clashes with the local file.
  auto batch = build_placeholder_infos(*drive, dir.path(), first);
  ASSERT_EQ(batch.infos.size(), 2u);
  EXPECT_EQ(batch.infos[0].relative_file_name, "ok.txt");
  // A file's identity is "f", id and etag joined by the separator, and its record is marked in
  // sync. A folder's identity is "d" and its id, with no etag.
  EXPECT_EQ(batch.infos[0].file_identity, "f" + US + "id1" + US + "12-2000-id1");
  EXPECT_EQ(batch.infos[0].flags, cf::kPlaceholderCreateFlagMarkInSync);
  EXPECT_EQ(batch.infos[0].fs_metadata.file_size, 12);
  EXPECT_EQ(batch.infos[1].relative_file_name, "sub");
  EXPECT_EQ(batch.infos[1].file_identity, "d" + US + "id4");
  // The same bad name again gives no record and, as asserted next, no second log line: that
  // warning goes out once per drive.
  auto again = build_placeholder_infos(*drive, dir.path(), {{"bad/../x", "file", "id2", 1, 0, 0, ""}});
  EXPECT_TRUE(again.infos.empty());
  ASSERT_EQ(log->lines.size(), 1u) << "a name is reported once per drive";
  // Names only Windows forbids are shown as they are; none a file here cannot carry.
  std::vector<Entry> names;
  // 256 bytes, one more than a name here may have.
  const std::string too_long(256, 'n');
  for (const std::string& name : {std::string("a:b"), std::string("con.txt"), std::string("trail."),
                                  std::string("q?\\x"), std::string(".."), std::string("."), too_long})
    names.push_back({name, "file", "id-" + name, 1, 0, 0, ""});
  // Names only Windows rejects (a colon, a device name, a trailing dot, ? with a backslash) are
  // kept. "..", "." and the 256-byte name are dropped.
  auto shown = build_placeholder_infos(*drive, dir.path(), names);
  std::vector<std::string> shown_names;
  for (const auto& info : shown.infos) shown_names.push_back(info.relative_file_name);
  EXPECT_EQ(shown_names, (std::vector<std::string>{"a:b", "con.txt", "trail.", "q?\\x"}));
  EXPECT_EQ(log->lines[0].second, kNameNotAllowedWarning);

  // The records are what the platform creates.
  ASSERT_TRUE(cf::create_placeholders(dir.path(), batch.infos, cf::kCreateFlagNone).has_value());
  // Records made from these entries give dataless placeholders. The file is partial with nothing
  // on disk, yet its size and modified time are the entry's 12 bytes and 2000 ms.
  auto file = local_placeholder_state(dir / "ok.txt");
  ASSERT_TRUE(file.has_value());
  EXPECT_TRUE(file->is_placeholder);
  EXPECT_TRUE(file->in_sync);
  EXPECT_TRUE(file->partial);
  EXPECT_FALSE(file->partially_on_disk);
  EXPECT_FALSE(file->is_dir);
  EXPECT_EQ(file->size, 12u);
  EXPECT_EQ(file->modified_ms, 2000);
  EXPECT_EQ(file->identity, batch.infos[0].file_identity);
  auto folder = local_placeholder_state(dir / "sub");
  ASSERT_TRUE(folder.has_value());
  EXPECT_TRUE(folder->is_dir);
  EXPECT_TRUE(folder->is_placeholder);
  EXPECT_EQ(folder->identity, "d" + US + "id4");
}

TEST(PlaceholderToolkit, LocalStateOfPlainItemsLinksAndChangedPlaceholders) {
  keltrove::testing::TempDir dir;
  keltrove::testing::write_file(dir / "plain.txt", "12345");
  // Access and modify times are both 1,700,000,000 s and 123,456,789 ns, so the millisecond time
  // below truncates to …123.
  struct timespec times[2] = {{1700000000, 123'456'789}, {1700000000, 123'456'789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "plain.txt").c_str(), times, 0), 0);
  fs::create_directories(dir / "folder");
  // A symlink to the folder, to show that the link itself is described, not its target.
  fs::create_symlink(dir / "folder", dir / "link");

  auto plain = local_placeholder_state(dir / "plain.txt");
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(plain->is_placeholder);
  EXPECT_TRUE(plain->identity.empty());
  EXPECT_EQ(plain->size, 5u);
  EXPECT_EQ(plain->modified_ms, 1700000000123);
  EXPECT_FALSE(plain->is_link);

  auto folder = local_placeholder_state(dir / "folder");
  ASSERT_TRUE(folder.has_value());
  EXPECT_TRUE(folder->is_dir);
  auto link = local_placeholder_state(dir / "link");
  ASSERT_TRUE(link.has_value());
  EXPECT_FALSE(link->is_dir) << "a link to a folder is no folder";
  EXPECT_TRUE(link->is_link);
  // A missing path has no state at all, not an empty one.
  EXPECT_FALSE(local_placeholder_state(dir / "missing").has_value());

  // A converted file is an in-sync placeholder with all its data; a write by
  // another program takes in-sync away; marking it again brings it back.
  ASSERT_TRUE(cf::convert_to_placeholder(dir / "plain.txt", "f" + US + "id" + US + "5-1",
                                         cf::kConvertFlagMarkInSync).has_value());
  auto converted = local_placeholder_state(dir / "plain.txt");
  ASSERT_TRUE(converted.has_value());
  EXPECT_TRUE(converted->is_placeholder);
  EXPECT_TRUE(converted->in_sync);
  EXPECT_FALSE(converted->partial);
  // Rewriting the bytes clears in-sync while the file stays a placeholder, and its size follows
  // the new 6 bytes.
  keltrove::testing::write_file(dir / "plain.txt", "123456");
  auto edited = local_placeholder_state(dir / "plain.txt");
  ASSERT_TRUE(edited.has_value());
  EXPECT_TRUE(edited->is_placeholder);
  EXPECT_FALSE(edited->in_sync);
  EXPECT_EQ(edited->size, 6u);
  ASSERT_TRUE(mark_placeholder_in_sync(dir / "plain.txt").has_value());
  EXPECT_TRUE(local_placeholder_state(dir / "plain.txt")->in_sync);
}

// The millisecond time keeps its sign and has no 2262 end; the nanosecond
// one is held at its ends, as the in-sync checks hold it.
TEST(PlaceholderToolkit, LocalTimesBefore1970AndAfter2262) {
  keltrove::testing::TempDir dir;
  keltrove::testing::write_file(dir / "f.txt", "x");
  struct Case {
    struct timespec at;
    std::int64_t ms;
    std::int64_t ns;
  };
  // Milliseconds round toward earlier times: −1 s + 0.5 s is −500 ms, and one ns before 1970 is −1
  // ms. Nanoseconds are exact until seconds × 10⁹ leaves int64, then are held at INT64_MAX or
  // INT64_MIN, while milliseconds still carry 10,413,792,000,007.
  const Case cases[] = {
      {{-86'400, 0}, -86'400'000, -86'400'000'000'000},
      {{-1, 500'000'000}, -500, -500'000'000},
      {{-1, 999'999'999}, -1, -1},
      {{0, 0}, 0, 0},
      {{0, 999'999}, 0, 999'999},
      {{10'413'792'000, 7'000'000}, 10'413'792'000'007, INT64_MAX},
      {{-10'413'792'000, 0}, -10'413'792'000'000, INT64_MIN},
  };
  for (const Case& c : cases) {
    const struct timespec times[2] = {c.at, c.at};
    // Both times are set to the case's instant; the stat that follows shows whether the file
    // system kept those seconds.
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "f.txt").c_str(), times, 0), 0);
    struct stat st{};
    ASSERT_EQ(::stat((dir / "f.txt").c_str(), &st), 0);
    // A file system that cannot hold the time has nothing to show here.
    if (st.st_mtim.tv_sec != c.at.tv_sec) continue;
    const auto state = local_placeholder_state(dir / "f.txt");
    ASSERT_TRUE(state.has_value());
    // The state's times are read back from the file's own modification time, so both fields trace
    // the instant set above.
    EXPECT_EQ(state->modified_ms, c.ms) << c.at.tv_sec;
    EXPECT_EQ(state->modified_ns, c.ns) << c.at.tv_sec;
  }
}

}  // namespace
}  // namespace keltrove::cloud_drive
