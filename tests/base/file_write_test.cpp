/*
 * Tests write_file_atomically and write_whole on Linux. A rewrite replaces the whole content and
 * leaves no temporary file behind, and it writes through symbolic links. It keeps the owner, group
 * and permission bits but drops the set-id and sticky bits. OwnerOnly ends at 0600. When the
 * folder takes no new entry, the same inode is rewritten instead. write_whole is driven by a
 * scripted write function, which reaches each case's answers through a global pointer.
 */
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/fd_write.hpp"
#include "base/file_write.hpp"
#include "support/test_support.hpp"

namespace keltrove::base {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Returns the folder's names sorted, so a test can compare them to an exact list and catch any
// temporary file left behind.
std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Uses lstat so a symbolic link reports its own entry. EXPECT rather than ASSERT lets a failed
// call return a zeroed stat, which the later checks then flag.
struct stat stat_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

TEST(FileWrite, ReplacesTheWholeFileAndLeavesNoTemporaryFile) {
  TempDir dir;
  const fs::path file = dir / "prefs.json";
  ASSERT_TRUE(write_file_atomically(file, "first"));
  EXPECT_EQ(testing::read_file(file), "first");
  // Masking with 07777 keeps the permission, set-id and sticky bits and drops the file-type bits.
  EXPECT_EQ(stat_of(file).st_mode & 07777, 0600u) << "a new file is the user's alone";
  ASSERT_TRUE(write_file_atomically(file, "2nd"));
  EXPECT_EQ(testing::read_file(file), "2nd");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"prefs.json"});
  EXPECT_FALSE(write_file_atomically(dir / "missing" / "x.json", "x"));
}

// A link stays a link; the file it leads to gets the new content, and the
// temporary file is made in that file's folder.
TEST(FileWrite, WritesThroughASymbolicLink) {
  TempDir dir;
  fs::create_directories(dir / "real");
  fs::create_directories(dir / "conf");
  testing::write_file(dir / "real" / "config.json", R"({"token":"secret"})");
  fs::create_symlink("../real/config.json", dir / "conf" / "config.json");
  // chain.json is an absolute link to conf/config.json, which is itself a relative link. The write
  // must follow both links to reach real/config.json.
  fs::create_symlink(dir / "conf" / "config.json", dir / "chain.json");  // a link to the link

  ASSERT_TRUE(write_file_atomically(dir / "chain.json", R"({"token":""})"));
  EXPECT_TRUE(fs::is_symlink(dir / "chain.json"));
  EXPECT_TRUE(fs::is_symlink(dir / "conf" / "config.json"));
  EXPECT_EQ(testing::read_file(dir / "real" / "config.json"), R"({"token":""})");
  // Each folder holds its one entry and nothing more, so no temporary file remains beside the
  // target or beside either link.
  EXPECT_EQ(entries(dir / "real"), std::vector<std::string>{"config.json"});
  EXPECT_EQ(entries(dir / "conf"), std::vector<std::string>{"config.json"});

  // A dangling link gets its file created where it points.
  fs::create_symlink("made.json", dir / "real" / "dangling.json");
  ASSERT_TRUE(write_file_atomically(dir / "real" / "dangling.json", "new"));
  EXPECT_TRUE(fs::is_symlink(dir / "real" / "dangling.json"));
  EXPECT_EQ(testing::read_file(dir / "real" / "made.json"), "new");
}

TEST(FileWrite, KeepsModeOwnerAndGroup) {
  TempDir dir;
  const fs::path file = dir / "shared.json";
  testing::write_file(file, "old");
  // Root can hand the file to someone else first; anyone else keeps their own.
  const bool root = ::geteuid() == 0;
  // Only root may give the file to another owner. The checks below then prove that the rewrite
  // keeps that owner rather than taking the writer's.
  if (root) {
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
  }
  // 0400 gives even the owner no write permission, yet the assertions require the rewrite to
  // succeed and the mode to stay 0400.
  for (mode_t mode : {0644u, 0640u, 0664u, 0400u}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(::chmod(file.c_str(), mode), 0);
    const struct stat before = stat_of(file);
    auto written = write_file_atomically(file, "content " + std::to_string(mode));
    ASSERT_TRUE(written) << written.error();
    const struct stat after = stat_of(file);
    EXPECT_EQ(after.st_mode & 07777, mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(testing::read_file(file), "content " + std::to_string(mode));
  }
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"shared.json"});
}

// A rewrite never widens what a file allows: the set-id and sticky bits do
// not pass to the new content. A file that holds a secret ends 0600 from
// any mode, and a new one starts so.
TEST(FileWrite, NeverWidensAModeAndWritesASecretForTheUserAlone) {
  TempDir dir;
  struct Case {
    mode_t before;
    FileAccess access;
    mode_t after;
  };
  // KeepMode drops only the set-id and sticky bits: 04755 becomes 0755, 02770 becomes 0770 and
  // 01777 becomes 0777. OwnerOnly gives 0600 from any start, so 0644 and 0666 narrow to 0600 and
  // 0400 also ends at 0600.
  const Case cases[] = {
      {04755, FileAccess::KeepMode, 0755},  {02770, FileAccess::KeepMode, 0770}, {01777, FileAccess::KeepMode, 0777},
      {0644, FileAccess::OwnerOnly, 0600},  {0666, FileAccess::OwnerOnly, 0600}, {0400, FileAccess::OwnerOnly, 0600},
      {04755, FileAccess::OwnerOnly, 0600}, {0600, FileAccess::OwnerOnly, 0600},
  };
  const fs::path file = dir / "config.json";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.before) + (c.access == FileAccess::OwnerOnly ? " owner only" : " kept"));
    testing::write_file(file, "old");
    ASSERT_EQ(::chmod(file.c_str(), c.before), 0);
    auto written = write_file_atomically(file, "new", c.access);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(stat_of(file).st_mode & 07777, c.after);
    EXPECT_EQ(testing::read_file(file), "new");
  }
  ASSERT_TRUE(write_file_atomically(dir / "fresh.json", "x", FileAccess::OwnerOnly));
  EXPECT_EQ(stat_of(dir / "fresh.json").st_mode & 07777, 0600u);
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"config.json", "fresh.json"}));
}

// Makes a folder take no new entries for the scope: immutable for root (who
// ignores permission bits), read-only for anyone else.
class ReadOnlyFolder {
 public:
  // ok_ records whether the lock took effect, and tests skip when it did not.
  explicit ReadOnlyFolder(const fs::path& path) : path_(path) {
    if (::geteuid() != 0) {
      ok_ = ::chmod(path.c_str(), 0555) == 0;
      return;
    }
    ok_ = set_immutable(true);
  }
  // Non-root always gets 0755 back. Root clears the attribute only if it set it, because entries
  // of an immutable folder cannot be removed afterwards.
  ~ReadOnlyFolder() {
    if (::geteuid() != 0) {
      ::chmod(path_.c_str(), 0755);
    } else if (ok_) {
      set_immutable(false);
    }
  }
  bool ok() const { return ok_; }

 private:
  // Reads the folder's inode flags, flips only the immutable bit and writes the flags back. The
  // descriptor is closed on every path. false means the open or either ioctl failed.
  bool set_immutable(bool on) {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
  }
  fs::path path_;
  bool ok_ = false;
};

TEST(FileWrite, RewritesInPlaceWhenTheFolderTakesNoNewFile) {
  TempDir dir;
  fs::create_directories(dir / "locked");
  const fs::path file = dir / "locked" / "prefs.json";
  testing::write_file(file, "a much longer old content");
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  // The inode number taken before the lock proves later that the same file was rewritten rather
  // than replaced by a rename.
  const ino_t inode = stat_of(file).st_ino;
  {
    ReadOnlyFolder locked(dir / "locked");
    if (!locked.ok()) GTEST_SKIP() << "cannot make a read-only folder here";
    // The new content is shorter than the old, so a rewrite in place must also truncate. Reading
    // back exactly "short" shows no tail of the old content remains.
    auto written = write_file_atomically(file, "short");
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(testing::read_file(file), "short");
    EXPECT_EQ(stat_of(file).st_ino, inode) << "the same file, rewritten";
    EXPECT_EQ(stat_of(file).st_mode & 07777, 0644u);
    // A file that is not there yet cannot be made at all.
    EXPECT_FALSE(write_file_atomically(dir / "locked" / "new.json", "x"));
  }
  // After the lock is lifted, only prefs.json is present, so neither the refused new.json nor any
  // temporary file was left.
  EXPECT_EQ(entries(dir / "locked"), std::vector<std::string>{"prefs.json"});
}

// Rewritten in place, a secret's file still ends 0600.
TEST(FileWrite, ASecretRewrittenInPlaceIsTheUsersAlone) {
  TempDir dir;
  fs::create_directories(dir / "locked");
  const fs::path file = dir / "locked" / "config.json";
  testing::write_file(file, R"({"token":"old"})");
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  ReadOnlyFolder locked(dir / "locked");
  if (!locked.ok()) GTEST_SKIP() << "cannot make a read-only folder here";
  auto written = write_file_atomically(file, R"({"token":""})", FileAccess::OwnerOnly);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(testing::read_file(file), R"({"token":""})");
  EXPECT_EQ(stat_of(file).st_mode & 07777, 0600u);
}

// A scripted write(2): each call takes the next answer; a positive answer
// accepts that many bytes, -1 fails with the paired errno.
struct Script {
  std::vector<std::pair<ssize_t, int>> answers;
  std::size_t next = 0;
  std::string accepted;
};
// scripted_write gets no context argument, so it finds the current case's Script through this
// pointer. Each case sets the pointer and clears it afterwards.
Script* script = nullptr;

// A positive answer larger than the buffer is clamped to the buffer's size. accepted records
// exactly the bytes taken, in order, so each case can compare what reached the "file".
ssize_t scripted_write(int, const void* data, std::size_t size) {
  // Past the script every write takes everything.
  const auto [n, err] = script->next < script->answers.size() ? script->answers[script->next++]
                                                              : std::pair<ssize_t, int>(static_cast<ssize_t>(size), 0);
  if (n < 0) {
    errno = err;
    return -1;
  }
  const std::size_t taken = std::min(size, static_cast<std::size_t>(n));
  script->accepted.append(static_cast<const char*>(data), taken);
  return static_cast<ssize_t>(taken);
}

TEST(WriteWhole, PartialInterruptedZeroAndFailingWrites) {
  struct Case {
    const char* name;
    std::vector<std::pair<ssize_t, int>> answers;
    std::string error;  // empty: success
    std::string accepted;
  };
  const std::string data = "0123456789";
  // In the first case, write_whole sends ten bytes and 3 are taken. It then resends "3456789" and
  // 4 are taken. The script is then spent, so "789" goes whole and accepted equals data. In the
  // zero case, "0123" is taken and then a 0 stops the write with its fixed text. ENOSPC shows the
  // OS text followed by its number.
  const Case cases[] = {
      {"partial writes continue", {{3, 0}, {4, 0}}, "", data},
      {"interrupted writes repeat", {{-1, EINTR}, {2, 0}, {-1, EINTR}}, "", data},
      {"a write that accepts nothing stops", {{4, 0}, {0, 0}}, "failed to write whole buffer", "0123"},
      {"a failing write reports the OS error", {{-1, ENOSPC}}, "No space left on device (os error 28)", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script s{c.answers};
    script = &s;
    // The descriptor -1 is never used, because scripted_write ignores its first argument.
    auto written = write_whole(-1, data.data(), data.size(), scripted_write);
    script = nullptr;
    if (c.error.empty()) {
      EXPECT_TRUE(written) << written.error();
      EXPECT_EQ(s.accepted, c.accepted);
    } else {
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error(), c.error);
      EXPECT_EQ(s.accepted, c.accepted);
    }
  }
}

}  // namespace
}  // namespace keltrove::base
