// The live drive mounted as a real file system: ordinary programs read the
// drive folder while the stand-in drive server answers, and the server's log
// shows what they made the drive fetch. Skipped where FUSE cannot mount.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <glib.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <fstream>
#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <functional>
#include <map>
#include <future>
#include <optional>
#include <thread>

#include "cloud_drive_windows/dav_client.hpp"
#include "cloud_drive_windows/listing.hpp"
#include "cloud_drive_windows/placeholder_toolkit.hpp"
#include "cloud_drive_windows/session.hpp"
#include "cloud_drive_windows/session_slots.hpp"
#include "cloud_drive_windows/uploads.hpp"
#include "cloud_drive_windows/cloud_drive.hpp"
#include "lib/app_state.hpp"
#include "platform/cloud_files/cloud_files.hpp"
#include "platform/cloud_files/driver.hpp"
#include "platform/cloud_files/fuse_front.hpp"
#include "cloud_drive_windows/mounted_drive.hpp"
#include "support/log_capture.hpp"
#include "support/stand_in_drive.hpp"
#include "support/stepped_drive_clock.hpp"
#include "support/test_support.hpp"

namespace keltrove::cloud_drive {
namespace {

namespace fs = std::filesystem;
namespace cf = platform::cloud_files;
namespace driver = platform::cloud_files::driver;
using nlohmann::json;
using testing::EnvGuard;

constexpr std::size_t MiB = 1 << 20;

using testing::quoted;
using testing::sh;

// Reads a file through a shared mapping in a child process: a page fault on
// the mount, not a read call. The bytes go to `out`; false when it fails.
bool mmap_copy(const fs::path& in, const fs::path& out) {
  const pid_t child = ::fork();
  if (child == 0) {
    const int fd = ::open(in.c_str(), O_RDONLY);
    struct stat st{};
    if (fd < 0 || ::fstat(fd, &st) != 0) ::_exit(1);
    void* map = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) ::_exit(1);
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const char* p = static_cast<const char*>(map);
    for (std::size_t done = 0, size = static_cast<std::size_t>(st.st_size); done < size;) {
      const ssize_t n = ::write(o, p + done, size - done);
      if (n <= 0) ::_exit(1);
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// What a program saw of a file it held open while the file lost its name.
struct GoneWhileOpen {
  int read_errno = 0;
  std::size_t bytes_read = 0;
  int fstat_errno = 0;
  off_t size = -1;
  nlink_t links = 99;
  int fchmod_errno = 0;
};

// In a child process (another program): opens `file`, unlinks it or renames
// `replacement` over it, then reads it to the end into `out`, stats it and
// changes its mode through the descriptor.
std::optional<GoneWhileOpen> hold_while_gone(const fs::path& file, bool replace, const fs::path& replacement,
                                            const fs::path& out) {
  int report[2];
  if (::pipe(report) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child == 0) {
    GoneWhileOpen seen;
    const int fd = ::open(file.c_str(), O_RDONLY);
    if (fd < 0) ::_exit(1);
    if (replace ? ::rename(replacement.c_str(), file.c_str()) != 0 : ::unlink(file.c_str()) != 0) ::_exit(2);
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) seen.read_errno = errno;
      if (n <= 0) break;
      seen.bytes_read += static_cast<std::size_t>(n);
      if (::write(o, buf, static_cast<std::size_t>(n)) != n) ::_exit(3);
    }
    struct stat st{};
    if (::fstat(fd, &st) == 0) {
      seen.size = st.st_size;
      seen.links = st.st_nlink;
    } else {
      seen.fstat_errno = errno;
    }
    if (::fchmod(fd, 0600) != 0) seen.fchmod_errno = errno;
    if (::write(report[1], &seen, sizeof seen) != static_cast<ssize_t>(sizeof seen)) ::_exit(4);
    ::_exit(0);
  }
  ::close(report[1]);
  GoneWhileOpen seen;
  const bool got = ::read(report[0], &seen, sizeof seen) == static_cast<ssize_t>(sizeof seen);
  ::close(report[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return seen;
}

// Another program that holds a file open: it reads the file to the end
// when it opens it, so the kernel holds its pages, and when told reads it
// again from the start on the same descriptor into `out`.
class HeldOpen : public testing_mount::OtherProgram {
 public:
  HeldOpen(const fs::path& file, const fs::path& out)
      : OtherProgram([&file, &out](int told, int report) {
          static char buf[65536];
          const int fd = ::open(file.c_str(), O_RDONLY);
          char opened = fd >= 0 ? 1 : 0;
          for (ssize_t n = 1; opened && n > 0;) {
            n = ::read(fd, buf, sizeof buf);
            if (n < 0) opened = 0;
          }
          if (::write(report, &opened, 1) != 1 || !opened) ::_exit(1);
          char c = 0;
          if (::read(told, &c, 1) != 1) ::_exit(2);
          const int err = testing_mount::copy_from_start(fd, out, buf, sizeof buf);
          if (err < 0) ::_exit(3);
          if (::write(report, &err, sizeof err) != static_cast<ssize_t>(sizeof err)) ::_exit(4);
        }) {}

  // The errno of the second read (0 when it reached the end); none when
  // the program did not get that far.
  std::optional<int> read_again() { return go_on_and_end(); }
};

class FuseDriveTest : public testing_mount::MountedDriveTest {
 protected:
  void SetUp() override {
    start_drive(dir / "Keltrove");
    if (IsSkipped() || HasFatalFailure()) return;
    // The loop's first refresh lists the empty top folder; files the tests
    // put on the server afterwards are left to them until the next one.
    for (int i = 0; i < 2400 && !listed_top(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  // Starts the drive on `folder` (stopping one that runs), with the loop on
  // `clock` when one is given.
  void start_drive(const fs::path& folder, std::optional<DriveClock> clock = std::nullopt) {
    start_mounted_drive(folder, std::move(clock));
  }
  void TearDown() override {
    driver::set_wall_clock({});
    stop_cloud_drive();
    cf::use_fuse_front(false);
  }

  // A file on the server and its dehydrated placeholder in the drive folder.
  fs::path remote_file(const std::string& name, const std::string& bytes) {
    // Renamed into place, so a refresh listing the server folder meanwhile
    // sees no file or the whole one, never a half-written one.
    const fs::path temp = dir / ("." + name + ".writing");
    testing::write_file(temp, bytes);
    fs::rename(temp, dir / "remote" / name);
    return placeholder_for(name);
  }
  std::vector<json> gets(std::size_t at_least = 0) {
    std::vector<json> out;
    for (auto& r : server->requests(at_least))
      if (r.value("method", "") == "GET") out.push_back(r);
    return out;
  }
  // Hydration workers are not joined, and the server logs an answer only
  // once it has gone out: wait until both have settled.
  void settle() {
    for (int i = 0; i < 2000 && drive->hydrating.load() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
};

TEST_F(FuseDriveTest, OrdinaryProgramsReadTheServersBytesAndHydrateTheFile) {
  struct Case {
    const char* program;
    std::function<bool(const fs::path& in, const fs::path& out)> run;
  };
  const Case cases[] = {
      {"cp", [](const fs::path& in, const fs::path& out) { return sh("cp " + quoted(in) + " " + quoted(out)) == 0; }},
      {"sha256sum",
       [](const fs::path& in, const fs::path& out) { return sh("sha256sum < " + quoted(in) + " > " + quoted(out)) == 0; }},
      {"mmap", mmap_copy},
  };
  const std::string bytes = testing::pattern(5 * MiB + 321);
  for (const Case& c : cases) {
    const std::string name = std::string(c.program) + ".bin";
    const fs::path file = remote_file(name, bytes);
    ASSERT_TRUE(c.run(dir / "remote" / name, dir / ("expected-" + name))) << c.program;
    const std::size_t before = gets().size();
    ASSERT_TRUE(c.run(file, dir / ("got-" + name))) << c.program;
    EXPECT_TRUE(testing::read_file(dir / ("got-" + name)) == testing::read_file(dir / ("expected-" + name))) << c.program;
    settle();
    EXPECT_GT(gets().size(), before) << c.program;
    // The whole file is on disk now, and a second read asks the server nothing.
    auto on_disk = cf::ranges_on_disk(file);
    ASSERT_TRUE(on_disk.has_value());
    ASSERT_EQ(on_disk->size(), 1u) << c.program;
    EXPECT_EQ((*on_disk)[0].length, static_cast<std::int64_t>(bytes.size())) << c.program;
    const std::size_t after = gets().size();
    ASSERT_EQ(sh("cat " + quoted(file) + " > /dev/null"), 0);
    settle();
    EXPECT_EQ(gets().size(), after) << c.program;
  }
}

// The kernel reads ahead with several reads at once; each byte is still
// asked of the server once.
TEST_F(FuseDriveTest, ASequentialReadAsksTheServerForEachByteOnce) {
  const std::string bytes = testing::pattern(40 * MiB + 5000);
  const fs::path file = remote_file("long.bin", bytes);
  const fs::path out = dir / "long.bin";
  ASSERT_EQ(sh("cat " + quoted(file) + " > " + quoted(out)), 0);
  EXPECT_TRUE(testing::read_file(out) == bytes);
  settle();
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  for (const json& r : gets()) {
    std::uint64_t first = 0, last = 0;
    ASSERT_EQ(std::sscanf(r["headers"]["range"].get<std::string>().c_str(), "bytes=%lu-%lu", &first, &last), 2);
    ranges.emplace_back(first, last + 1);
  }
  std::sort(ranges.begin(), ranges.end());
  std::string asked_for;
  for (const auto& [first, end] : ranges) asked_for += " [" + std::to_string(first) + ", " + std::to_string(end) + ")";
  std::uint64_t asked = 0;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    if (i > 0) {
      EXPECT_LE(ranges[i - 1].second, ranges[i].first) << "bytes asked for twice:" << asked_for;
    }
    asked += ranges[i].second - ranges[i].first;
  }
  EXPECT_EQ(asked, bytes.size()) << asked_for;
}

TEST_F(FuseDriveTest, AReadInTheMiddleOfALargeFileFetchesOnlyFromThereAndLeavesHoles) {
  constexpr std::size_t kSize = 100 * MiB;
  constexpr std::size_t kMiddle = 50 * MiB + 4096;
  // Sparse on the server too, with real bytes where the reader looks.
  const fs::path remote = dir / ".large.bin.writing";
  testing::write_file(remote, "");
  fs::resize_file(remote, kSize);
  const std::string middle = testing::pattern(MiB);
  {
    std::fstream f(remote, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(kMiddle));
    f.write(middle.data(), static_cast<std::streamsize>(middle.size()));
  }
  fs::rename(remote, dir / "remote" / "large.bin");
  const fs::path file = placeholder_for("large.bin");
  const fs::path out = dir / "middle.bin";
  ASSERT_EQ(sh("dd if=" + quoted(file) + " of=" + quoted(out) + " bs=4096 skip=" + std::to_string(kMiddle / 4096) +
               " count=2 status=none"),
            0);
  EXPECT_EQ(testing::read_file(out), middle.substr(0, 8192));
  settle();

  // Every GET asks for a range from the read on, and together they stay within
  // the drive's read-ahead (the reader may close before it has all come).
  const auto requests = gets(2);
  ASSERT_FALSE(requests.empty());
  std::uint64_t fetched = 0;
  for (const json& r : requests) {
    const std::string range = r["headers"]["range"].get<std::string>();
    std::uint64_t first = 0, last = 0;
    ASSERT_EQ(std::sscanf(range.c_str(), "bytes=%lu-%lu", &first, &last), 2) << range;
    EXPECT_GE(first, kMiddle) << range;
    EXPECT_EQ(first % 4096, 0u) << range;
    fetched += last - first + 1;
  }
  EXPECT_LE(fetched, 17 * MiB);
  // The rest of the file is holes: not on disk, and no blocks behind it.
  auto on_disk = cf::ranges_on_disk(file);
  ASSERT_TRUE(on_disk.has_value());
  for (const auto& r : *on_disk) EXPECT_GE(r.offset, static_cast<std::int64_t>(kMiddle));
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(static_cast<std::size_t>(st.st_size), kSize);
  EXPECT_LE(static_cast<std::size_t>(st.st_blocks) * 512, 18 * MiB);
}

// Editors save by writing a temporary file and renaming it over the
// original, or by moving the original aside and writing a new one: either
// way the file that arrives under the name is the server's file saved, and
// it replaces it in one upload, with no conflict copy.
TEST_F(FuseDriveTest, AnEditorStyleSaveIsUploadedOnce) {
  struct Case {
    const char* name;
    std::string save;  // run in the folder
  };
  const Case cases[] = {
      {"doc.txt", "printf 'new text' > .doc.txt.swp && mv .doc.txt.swp doc.txt"},
      {"aside.txt", "mv aside.txt aside.txt.tmp && printf 'new text' > aside.txt && rm aside.txt.tmp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path doc = remote_file(c.name, "old text");
    const auto id = dav_propfind_entry(drive->dav, RemoteComponents{c.name})->id;
    ASSERT_EQ(sh("cd " + quoted(root) + " && " + c.save), 0);
    auto puts = [&] {
      std::vector<json> out;
      for (auto& r : server->requests())
        if (r.value("method", "") == "PUT" && r.value("path", "") != "/aside.txt.tmp") out.push_back(r);
      return out;
    };
    for (int i = 0; i < 600 && testing::read_file(dir / "remote" / c.name) != "new text"; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(testing::read_file(dir / "remote" / c.name), "new text");
    // Several passes of the loop later, still the one upload.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const auto all = puts();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0]["path"], std::string("/") + c.name);
    EXPECT_EQ(dav_propfind_entry(drive->dav, RemoteComponents{c.name})->id, id) << "the same file, saved";
    for (const auto& item : fs::directory_iterator(dir / "remote"))
      EXPECT_EQ(item.path().filename().string().find("conflict"), std::string::npos) << item.path();
    fs::remove(dir / "work" / "dav.log");
  }
}

TEST_F(FuseDriveTest, AServerThatDiesMidReadGivesAnIoErrorAndTheFileReadsOnceItIsBack) {
  const std::string bytes = testing::pattern(16 * MiB);
  const fs::path file = remote_file("film.bin", bytes);
  // Half of each answer, then silence until the server goes.
  server->faults(json::array({{{"method", "GET"}, {"stallBody", true}}}));
  driver::clear_call_log();
  const fs::path out = dir / "partial.bin";
  const fs::path err = dir / "cat.err";
  auto reader = std::async(std::launch::async,
                           [&] { return sh("cat " + quoted(file) + " > " + quoted(out) + " 2> " + quoted(err)); });
  ASSERT_TRUE(driver::wait_for_call("TRANSFER_DATA"));
  const std::uint16_t port = server->port();
  const std::string secret = server->secret();
  server->kill();
  // A hang would show here rather than stall the suite.
  ASSERT_EQ(reader.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  EXPECT_NE(reader.get(), 0);
  EXPECT_NE(testing::read_file(err).find("Input/output error"), std::string::npos) << testing::read_file(err);
  // What the reader got is the server's bytes, never zeros; the file keeps its size.
  const std::string got = testing::read_file(out);
  EXPECT_LT(got.size(), bytes.size());
  EXPECT_TRUE(got == bytes.substr(0, got.size()));
  EXPECT_EQ(fs::file_size(file), bytes.size());
  settle();

  server.reset();
  server.emplace(dir / "Keltrove", dir / "remote", dir / "work-2",
                 std::map<std::string, std::string>{{"KT_FAKE_DAV_PORT", std::to_string(port)},
                                                    {"KT_FAKE_DAV_SECRET", secret}});
  ASSERT_EQ(server->port(), port);
  const fs::path whole = dir / "whole.bin";
  ASSERT_EQ(sh("cat " + quoted(file) + " > " + quoted(whole)), 0);
  EXPECT_TRUE(testing::read_file(whole) == bytes);
}

// Starts `cat file > /dev/null` and returns its pid.
pid_t start_cat(const fs::path& file) {
  const pid_t child = ::fork();
  if (child == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::execlp("cat", "cat", file.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return child;
}

bool wait_until(const std::function<bool()>& done, std::chrono::seconds give_up_after = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + give_up_after;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A download whose server went quiet halfway ends when the drive stops: it
// never waits out the day-long read time-out, holding a hydration thread.
TEST_F(FuseDriveTest, AStalledDownloadEndsWhenTheDriveStops) {
  // Half of it comes, less than a piece: nothing reaches the file.
  const fs::path file = remote_file("stalled.bin", testing::pattern(1 * MiB));
  server->faults(json::array({{{"method", "GET"}, {"path", "/stalled.bin"}, {"stallBody", true}}}));
  testing::ChildGuard reader(start_cat(file));
  ASSERT_TRUE(wait_until([&] { return drive->hydrating.load() == 1; }));
  stop_cloud_drive();
  reader.wait();
  EXPECT_TRUE(wait_until([&] { return drive->hydrating.load() == 0; })) << "the download still holds its thread";
}

// The kernel cannot drop the pages of a file that a program's read holds
// while it waits for the server: a change of the file goes on without
// waiting for that read, and the stop that ends the read ends the mount as
// ever.
TEST_F(FuseDriveTest, AChangeWhileAReadWaitsForTheServerHoldsUpNeitherTheChangeNorTheStop) {
  const std::string name = "waited.bin";
  const std::string old = testing::pattern(1 * MiB, 5);
  const fs::path file = remote_file(name, old);
  server->faults(json::array({{{"method", "GET"}, {"path", "/" + name}, {"stallBody", true}}}));
  testing::ChildGuard reader(start_cat(file));
  ASSERT_TRUE(wait_until([&] { return drive->hydrating.load() == 1; }));
  const fs::path temp = dir / ("." + name + ".new");
  testing::write_file(temp, testing::pattern(old.size(), 6));
  fs::rename(temp, dir / "remote" / name);
  auto entry = dav_propfind_entry(drive->dav, RemoteComponents{name});
  ASSERT_TRUE(entry.has_value());
  const cf::FsMetadata metadata = placeholder_fs_metadata(*entry);
  const std::string identity = placeholder_identity(*entry);
  // On a thread of its own, so a change that hangs fails the test without
  // holding it up: the stop at its end lets the change go.
  std::packaged_task<cf::Status()> change([file, metadata, identity] {
    return cf::update_placeholder(file, &metadata, &identity, {}, cf::kUpdateFlagDehydrate | cf::kUpdateFlagMarkInSync);
  });
  auto changed = change.get_future();
  std::thread(std::move(change)).detach();
  ASSERT_EQ(changed.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the change waits for the read";
  const auto done = changed.get();
  EXPECT_TRUE(done.has_value()) << done.error().text();
  auto stopped = std::async(std::launch::async, [] { stop_cloud_drive(); });
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the stop hangs";
  reader.wait();
}

// A save that replaces a file's whole content needs none of its old data, so
// it works while the server cannot send any. The new content goes up.
TEST_F(FuseDriveTest, ReplacingTheWholeContentOfAFileNotOnThisDeviceNeedsNoDownload) {
  struct Case {
    const char* what;
    std::string command;  // {} stands for the file
  };
  const Case cases[] = {
      {"a shell redirect", "printf 'saved text' > {}"},
      {"truncate, then append", "truncate -s 0 {} && printf 'saved text' >> {}"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string name = "replaced-" + std::to_string(n++) + ".txt";
    const fs::path file = remote_file(name, testing::pattern(3 * MiB));
    server->faults(json::array({{{"method", "GET"}, {"path", "/" + name}, {"status", 503}}}));
    std::string command = c.command;
    for (auto at = command.find("{}"); at != std::string::npos; at = command.find("{}"))
      command.replace(at, 2, quoted(file));
    EXPECT_EQ(sh(command), 0) << c.what;
    EXPECT_EQ(testing::read_file(file), "saved text") << c.what;
    for (auto& get : gets()) EXPECT_NE(get.value("path", ""), "/" + name) << c.what << ": the old data was fetched";
    EXPECT_TRUE(wait_until([&] { return testing::read_file(dir / "remote" / name) == "saved text"; }))
        << c.what << ": the new content did not go up";
  }
}

// The kernel keeps a file's pages from one program to the next only while
// the file is unchanged: whatever the layer, a refresh or a writer does to
// it, the next read through the mount has the new bytes and the new size,
// also for a program that held the file open across the change and had its
// pages from before.
TEST_F(FuseDriveTest, AReadAfterTheFileChangesNeverSeesTheOldBytes) {
  struct Case {
    const char* what;
    // Changes the file; returns what it holds afterwards.
    std::function<std::string(const fs::path& file, const std::string& name, const std::string& old)> change;
  };
  // What a program that opens the file after the holder closed it reads,
  // when that differs from what the holder read.
  std::function<std::string()> after_close;
  const Case cases[] = {
      {"dehydrated",
       [](const fs::path& file, const std::string&, const std::string& old) {
         auto r = cf::dehydrate_placeholder(file, 0, -1, cf::kDehydrateFlagNone);
         EXPECT_TRUE(r.has_value()) << r.error().text();
         return old;
       }},
      {"updated from the server, same size",
       [this](const fs::path& file, const std::string& name, const std::string& old) {
         const std::string now = testing::pattern(old.size(), 99);
         const fs::path temp = dir / ("." + name + ".new");
         testing::write_file(temp, now);
         fs::rename(temp, dir / "remote" / name);
         auto entry = dav_propfind_entry(drive->dav, RemoteComponents{name});
         EXPECT_TRUE(entry.has_value());
         const cf::FsMetadata metadata = placeholder_fs_metadata(*entry);
         const std::string identity = placeholder_identity(*entry);
         auto r = cf::update_placeholder(file, &metadata, &identity, {}, cf::kUpdateFlagDehydrate | cf::kUpdateFlagMarkInSync);
         EXPECT_TRUE(r.has_value()) << r.error().text();
         return now;
       }},
      // The program holding the file keeps the version it opened; the next
      // program gets the new one, which the refresh brings after the close.
      {"refreshed from the server, same size",
       [this, &after_close](const fs::path& file, const std::string& name, const std::string& old) {
         const std::string now = testing::pattern(old.size(), 98);
         const fs::path temp = dir / ("." + name + ".new");
         testing::write_file(temp, now);
         fs::rename(temp, dir / "remote" / name);
         const std::string before = cf::get_item_state(file).value().file_identity;
         // Two refreshes begin, so one has run to its end.
         for (int i = 0; i < 2; ++i) {
           drive->refresh_requested = true;
           EXPECT_TRUE(wait_until([&] { return !drive->refresh_requested.load(); }));
         }
         EXPECT_EQ(cf::get_item_state(file).value().file_identity, before) << "the file changed under the program";
         after_close = [this, file, before, now] {
           EXPECT_TRUE(wait_until([&] {
             drive->refresh_requested = true;
             auto state = cf::get_item_state(file);
             return state && state->file_identity != before;
           })) << "the refresh did not bring the new version";
           // The refresh that brought it is over once the next one begins.
           drive->refresh_requested = true;
           EXPECT_TRUE(wait_until([&] { return !drive->refresh_requested.load(); }));
           return now;
         };
         return old;
       }},
      {"written in place",
       [](const fs::path& file, const std::string&, const std::string& old) {
         EXPECT_TRUE(driver::write(file, 4096, "written").has_value());
         return old.substr(0, 4096) + "written" + old.substr(4096 + 7);
       }},
      {"written through the folder by another program",
       [](const fs::path& file, const std::string&, const std::string& old) {
         EXPECT_EQ(sh("printf 'a program wrote' | dd of=" + quoted(file) +
                      " bs=4096 seek=2 conv=notrunc status=none"),
                   0);
         return old.substr(0, 8192) + "a program wrote" + old.substr(8192 + 15);
       }},
      {"written through the folder by a program that has it open to read too",
       [](const fs::path& file, const std::string&, const std::string& old) {
         EXPECT_EQ(sh("printf 'read and written' 1<> " + quoted(file)), 0);
         return "read and written" + old.substr(16);
       }},
      {"grown",
       [](const fs::path& file, const std::string&, const std::string& old) {
         EXPECT_TRUE(driver::write(file, static_cast<std::int64_t>(old.size()), "and a tail").has_value());
         return old + "and a tail";
       }},
  };
  unsigned seed = 1;
  for (const Case& c : cases) {
    const std::string name = "cached-" + std::to_string(seed) + ".bin";
    const std::string old = testing::pattern(3 * MiB + 17, seed++);
    const fs::path file = remote_file(name, old);
    const fs::path out = dir / ("out-" + name);
    // The second read is served from the kernel's pages where it can be.
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(sh("cat " + quoted(file) + " > " + quoted(out)), 0) << c.what;
      ASSERT_TRUE(testing::read_file(out) == old) << c.what;
    }
    const fs::path held_out = dir / ("held-" + name);
    HeldOpen held(file, held_out);
    ASSERT_TRUE(held.opened()) << c.what;
    settle();
    after_close = nullptr;
    std::string expected = c.change(file, name, old);
    const auto held_errno = held.read_again();
    ASSERT_TRUE(held_errno.has_value()) << c.what;
    EXPECT_EQ(*held_errno, 0) << c.what;
    const std::string held_got = testing::read_file(held_out);
    EXPECT_EQ(held_got.size(), expected.size()) << c.what << ": the program holding the file open";
    EXPECT_TRUE(held_got == expected) << c.what << ": the program holding the file open";
    if (after_close) expected = after_close();
    ASSERT_EQ(sh("cat " + quoted(file) + " > " + quoted(out)), 0) << c.what;
    const std::string got = testing::read_file(out);
    EXPECT_EQ(got.size(), expected.size()) << c.what;
    EXPECT_TRUE(got == expected) << c.what;
    settle();
  }
}

// Another program that opens a file and reads its first block, then, when
// told, goes on with it on the same descriptor: it reads the file from the
// start in pieces of 1 MiB into `out`, or writes `bytes` at offset 0 and
// closes it.
class ProgramGoingOn : public testing_mount::OtherProgram {
 public:
  ProgramGoingOn(const fs::path& file, const fs::path& out, std::optional<std::string> bytes = std::nullopt)
      : OtherProgram([&file, &out, &bytes](int told, int report) {
          static char buf[1 << 20];
          const int fd = ::open(file.c_str(), bytes ? O_RDWR : O_RDONLY);
          const char opened = fd >= 0 && ::pread(fd, buf, 4096, 0) == 4096 ? 1 : 0;
          if (::write(report, &opened, 1) != 1 || !opened) ::_exit(1);
          char c = 0;
          if (::read(told, &c, 1) != 1) ::_exit(2);
          int err = 0;
          if (bytes) {
            if (::pwrite(fd, bytes->data(), bytes->size(), 0) != static_cast<ssize_t>(bytes->size())) err = errno;
            if (::close(fd) != 0 && err == 0) err = errno;
          } else {
            err = testing_mount::copy_from_start(fd, out, buf, sizeof buf);
            if (err < 0) ::_exit(3);
          }
          if (::write(report, &err, sizeof err) != static_cast<ssize_t>(sizeof err)) ::_exit(4);
        }) {}

  // The errno of what it did then (0 for none); none when it did not get
  // that far. The program has ended.
  std::optional<int> go_on() { return go_on_and_end(); }
};

// The other device saves a new version while a program here holds the file
// open. The program keeps to the version it opened: what it reads is that
// version's bytes or an I/O error, never the other's, and what it writes is a
// change of that version. The new version comes down once it has closed it.
TEST_F(FuseDriveTest, AProgramHoldingAFileKeepsItsVersionWhileTheOtherDeviceSavesAnother) {
  struct Case {
    const char* what;
    bool read_first;                      // the whole file was read here before
    std::optional<std::string> writes;    // else the program reads on
  };
  const Case cases[] = {
      {"reading on past what is here", false, std::nullopt},
      {"reading on, all of it here", true, std::nullopt},
      {"writing at the start, all of it here", true, "MINE"},
  };
  auto warned = [&] {
    std::lock_guard<std::mutex> guard(drive_warnings_mu);
    std::string all;
    for (const std::string& w : drive_warnings) all += "\n" + w;
    return all;
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "held-" + std::to_string(n) + ".bin";
    // Larger than one read's fetch, so reading on needs the server.
    const std::string v1 = testing::pattern(20 * MiB + 5, 40 + n);
    const std::string v2 = testing::pattern(20 * MiB + 5, 60 + n++);
    const fs::path file = remote_file(name, v1);
    const fs::path out = dir / ("out-" + name);
    if (c.read_first) {
      ASSERT_EQ(sh("cat " + quoted(file) + " > " + quoted(out)), 0) << warned();
    }
    ProgramGoingOn program(file, out, c.writes);
    ASSERT_TRUE(program.opened());
    settle();
    const std::string before = cf::get_item_state(file).value().file_identity;
    const fs::path temp = dir / ("." + name + ".new");
    testing::write_file(temp, v2);
    fs::rename(temp, dir / "remote" / name);
    // Two refreshes begin, so one has run to its end.
    for (int i = 0; i < 2; ++i) {
      drive->refresh_requested = true;
      ASSERT_TRUE(wait_until([&] { return !drive->refresh_requested.load(); }));
    }
    EXPECT_EQ(cf::get_item_state(file).value().file_identity, before) << "the file changed under the program";

    const auto err = program.go_on();
    ASSERT_TRUE(err.has_value());
    if (c.writes) {
      EXPECT_EQ(*err, 0);
      // A change of the version it opened; whether it or the server's goes
      // under the name is the upload's to decide.
      const std::string mine = *c.writes + v1.substr(c.writes->size());
      ASSERT_EQ(sh("cat " + quoted(file) + " > " + quoted(out)), 0);
      EXPECT_TRUE(testing::read_file(out) == mine || testing::read_file(out) == v2) << "neither version";
      continue;
    }
    const std::string got = testing::read_file(out);
    EXPECT_TRUE(v1.starts_with(got)) << "the program read bytes of another version";
    if (c.read_first) {
      EXPECT_EQ(*err, 0);
      EXPECT_EQ(got.size(), v1.size());
    } else {
      EXPECT_EQ(*err, EIO) << "read " << got.size() << " bytes";
      EXPECT_LT(got.size(), v1.size());
      std::lock_guard<std::mutex> guard(drive_warnings_mu);
      EXPECT_TRUE(std::ranges::any_of(drive_warnings, [](const std::string& w) {
        return w == "warning: download into the Keltrove folder failed: the file changed on the server, refreshing";
      }));
    }
    EXPECT_TRUE(testing::read_file(dir / "remote" / name) == v2) << "the server's version";
    // Closed: the next refresh brings the new version.
    EXPECT_TRUE(wait_until([&] {
      drive->refresh_requested = true;
      auto state = cf::get_item_state(file);
      return state && state->file_identity != before;
    }));
    ASSERT_EQ(sh("cat " + quoted(file) + " > " + quoted(out)), 0);
    EXPECT_TRUE(testing::read_file(out) == v2);
    settle();
  }
}

// A program without CAP_FSETID that writes or truncates a set-user-ID file
// clears the bit, and a set-group-ID bit where the group may execute, as on a
// local disk; the drive serving the folder may hold the capability itself.
TEST_F(FuseDriveTest, AWriteByAnUnprivilegedProgramClearsSetUserIdBits) {
  // Root keeps CAP_FSETID unless it leaves it out of the bounding set.
  const bool root_user = ::geteuid() == 0;
  const std::string unprivileged = root_user ? "setpriv --bounding-set -fsetid -- " : "";
  if (root_user && sh("setpriv --bounding-set -fsetid -- true") != 0) GTEST_SKIP() << "setpriv cannot drop CAP_FSETID";
  struct Case {
    const char* what;
    std::string command;  // run with the file's path appended
    mode_t before;
    mode_t after;
  };
  const std::vector<Case> cases = [&] {
    std::vector<Case> c = {
        {"appended to", unprivileged + "sh -c 'printf more >> \"$0\"'", 04755, 0755},
        {"appended to, both bits", unprivileged + "sh -c 'printf more >> \"$0\"'", 06755, 0755},
        {"appended to, group may not execute", unprivileged + "sh -c 'printf more >> \"$0\"'", 02745, 02745},
        {"truncated", unprivileged + "truncate -s 3", 04755, 0755},
        {"opened to be replaced", unprivileged + "sh -c 'printf new > \"$0\"'", 06775, 0775},
    };
    if (root_user) c.push_back({"appended to by a privileged program", "sh -c 'printf more >> \"$0\"'", 04755, 04755});
    return c;
  }();
  int n = 0;
  for (const Case& c : cases) {
    const fs::path file = root / ("tool-" + std::to_string(n++));
    testing::write_file(file, "#!/bin/sh\n");
    ASSERT_EQ(::chmod(file.c_str(), c.before), 0) << c.what << ": " << std::strerror(errno);
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    ASSERT_EQ(st.st_mode & 07777, c.before) << c.what;
    ASSERT_EQ(sh(c.command + " " + quoted(file)), 0) << c.what;
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.after) << c.what;
  }
}

// While its data comes down, a file keeps the server's modification time for
// every program that looks (and for the kernel, which would drop the pages
// it holds on seeing the time change).
TEST_F(FuseDriveTest, AFileKeepsItsTimeWhileItsDataComesDown) {
  const fs::path file = remote_file("timed.bin", testing::pattern(64 * MiB, 7));
  struct stat before{};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  testing::ChildGuard reader(start_cat(file));
  int looks = 0;
  int changed = 0;
  for (int status = 0; ::waitpid(reader.get(), &status, WNOHANG) == 0; ++looks) {
    struct statx now{};
    // Past the kernel's cache of attributes, to the drive each time.
    if (::statx(AT_FDCWD, file.c_str(), AT_STATX_FORCE_SYNC, STATX_MTIME, &now) != 0) continue;
    if (now.stx_mtime.tv_sec != before.st_mtim.tv_sec || now.stx_mtime.tv_nsec != before.st_mtim.tv_nsec) ++changed;
  }
  reader.release();
  EXPECT_GT(looks, 0);
  EXPECT_EQ(changed, 0) << "of " << looks << " looks";
  settle();
}

// A file that is unlinked, or that an editor's save replaces, while another
// program still reads it: that program reads the bytes it opened (or an I/O
// error where they never came), fstat and fchmod work on it, and the mount
// keeps serving.
TEST_F(FuseDriveTest, AFileGoneWhileOpenReadsItsOwnBytesOrFailsAndTheMountStays) {
  struct Case {
    const char* name;
    bool replace;
    bool hydrated;
  };
  const Case cases[] = {
      {"unlinked-whole.bin", false, true},
      {"unlinked-cold.bin", false, false},
      {"replaced-whole.bin", true, true},
      {"replaced-cold.bin", true, false},
  };
  unsigned seed = 40;
  for (const Case& c : cases) {
    const std::string bytes = testing::pattern(3 * MiB + 99, seed++);
    const fs::path file = remote_file(c.name, bytes);
    if (c.hydrated) {
      ASSERT_EQ(sh("cat " + quoted(file) + " > /dev/null"), 0) << c.name;
    }
    const fs::path replacement = root / (std::string(c.name) + ".new");
    if (c.replace) {
      ASSERT_EQ(sh("printf 'the new version' > " + quoted(replacement)), 0) << c.name;
    }
    const fs::path out = dir / ("held-" + std::string(c.name));
    const auto seen = hold_while_gone(file, c.replace, replacement, out);
    ASSERT_TRUE(seen.has_value()) << c.name;
    if (c.hydrated) {
      EXPECT_EQ(seen->read_errno, 0) << c.name;
      EXPECT_TRUE(testing::read_file(out) == bytes) << c.name;
    } else {
      EXPECT_EQ(seen->read_errno, EIO) << c.name;
      // Never zeros in place of the server's bytes.
      EXPECT_TRUE(testing::read_file(out) == bytes.substr(0, seen->bytes_read)) << c.name;
    }
    EXPECT_EQ(seen->fstat_errno, 0) << c.name;
    EXPECT_EQ(seen->size, static_cast<off_t>(bytes.size())) << c.name;
    EXPECT_EQ(seen->links, 0u) << c.name;
    EXPECT_EQ(seen->fchmod_errno, 0) << c.name;
    // The mount is alive and the name shows what became of it.
    if (c.replace) {
      EXPECT_EQ(testing::read_file(file), "the new version") << c.name;
    } else {
      EXPECT_FALSE(fs::exists(file)) << c.name;
      for (int i = 0; i < 1200 && fs::exists(dir / "remote" / c.name); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
      EXPECT_FALSE(fs::exists(dir / "remote" / c.name)) << c.name << ": the unlink reaches the server";
    }
    settle();
  }
  const fs::path listing = dir / "listing-after.txt";
  ASSERT_EQ(sh("ls -a " + quoted(root) + " > " + quoted(listing)), 0);
  EXPECT_EQ(testing::read_file(listing).find(".fuse_hidden"), std::string::npos);
  const fs::path other = remote_file("still-served.txt", "still here");
  ASSERT_EQ(sh("cat " + quoted(other) + " > " + quoted(dir / "still-served.txt")), 0);
  EXPECT_EQ(testing::read_file(dir / "still-served.txt"), "still here");
}

// What the folder cannot hold is refused with a clear error, and a symbolic
// link, which it holds only locally, is reported once.
TEST_F(FuseDriveTest, WhatTheFolderCannotHoldIsRefusedClearly) {
  testing::write_file(root / "plain.txt", "plain");
  testing::write_file(root / "other.txt", "other");
  auto error_of = [](int result) { return result == 0 ? 0 : errno; };
  struct Case {
    const char* what;
    std::function<int()> attempt;
    int error;
  };
  const Case cases[] = {
      {"hard link", [&] { return error_of(::link((root / "plain.txt").c_str(), (root / "hard.txt").c_str())); }, EPERM},
      {"named pipe", [&] { return error_of(::mkfifo((root / "pipe").c_str(), 0600)); }, EPERM},
      {"unix socket",
       [&] {
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         struct sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         const std::string path = (root / "sock").string();
         if (fd < 0 || path.size() >= sizeof addr.sun_path) return -1;
         std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
         const int e = error_of(::bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr));
         ::close(fd);
         return e;
       },
       EPERM},
      {"reserved space",
       [&] {
         const int fd = ::open((root / "plain.txt").c_str(), O_RDWR);
         const int e = fd < 0 ? -1 : error_of(::fallocate(fd, 0, 0, 1 << 20));
         if (fd >= 0) ::close(fd);
         return e;
       },
       EOPNOTSUPP},
      {"libfuse's own name",
       [&] {
         const int fd = ::open((root / ".fuse_hidden0000000100000001").c_str(), O_WRONLY | O_CREAT, 0644);
         if (fd >= 0) ::close(fd);
         return fd >= 0 ? 0 : errno;
       },
       EPERM},
      {"exchange", [&] {
         return error_of(::renameat2(AT_FDCWD, (root / "plain.txt").c_str(), AT_FDCWD, (root / "other.txt").c_str(),
                                     RENAME_EXCHANGE));
       },
       EOPNOTSUPP},
  };
  for (const Case& c : cases) EXPECT_EQ(c.attempt(), c.error) << c.what << ": " << std::strerror(c.attempt());
  for (const char* name : {"hard.txt", "pipe", "sock"}) EXPECT_FALSE(fs::exists(fs::symlink_status(root / name))) << name;
  EXPECT_EQ(testing::read_file(root / "plain.txt"), "plain");
  EXPECT_EQ(testing::read_file(root / "other.txt"), "other");
  // posix_fallocate falls back to writing the space itself.
  ASSERT_EQ(sh("fallocate -x -l 8192 " + quoted(root / "plain.txt")), 0);
  EXPECT_EQ(fs::file_size(root / "plain.txt"), 8192u);

  ASSERT_EQ(sh("ln -s plain.txt " + quoted(root / "shortcut")), 0);
  const std::string warning = "warning: the symbolic link shortcut stays on this device; links are not uploaded.";
  auto last = [&] {
    auto w = drive->last_warning.lock();
    return w ? **w : std::string();
  };
  for (int i = 0; i < 1200 && last() != warning; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_EQ(last(), warning);
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "remote" / "shortcut")));
}

// A folder of a couple of thousand items, not populated yet, is listed
// through the mount in one go, each item with its own size.
TEST_F(FuseDriveTest, ALargeUnpopulatedFolderListsEveryItemWithItsSize) {
  constexpr int kItems = 2000;
  const fs::path making = dir / ".many.writing";
  fs::create_directories(making);
  auto item = [](int i) {
    char name[32];
    std::snprintf(name, sizeof name, "item-%04d.txt", i);
    return std::string(name);
  };
  for (int i = 0; i < kItems; ++i) testing::write_file(making / item(i), std::string(static_cast<std::size_t>(i % 97), 'x'));
  fs::rename(making, dir / "remote" / "many");
  const fs::path folder = placeholder_for("many");
  const fs::path out = dir / "listing.txt";
  ASSERT_EQ(sh("ls -l --time-style=+%s " + quoted(folder) + " > " + quoted(out)), 0);
  std::ifstream listing(out);
  std::map<std::string, std::uint64_t> sizes;
  for (std::string line; std::getline(listing, line);) {
    char mode[16], user[64], group[64], name[64];
    unsigned long links = 0, time = 0;
    std::uint64_t size = 0;
    if (std::sscanf(line.c_str(), "%15s %lu %63s %63s %lu %lu %63s", mode, &links, user, group, &size, &time, name) == 7)
      sizes[name] = size;
  }
  ASSERT_EQ(sizes.size(), static_cast<std::size_t>(kItems));
  for (int i = 0; i < kItems; ++i) EXPECT_EQ(sizes[item(i)], static_cast<std::uint64_t>(i % 97)) << item(i);
}

// The drive is stopped, so its items wait behind the bare folder, and then
// removed: the dehydrated file goes, the hydrated one comes back into the
// folder as a plain file with its bytes, never as zeros.
TEST_F(FuseDriveTest, RemovingAStoppedDriveBringsBackOnlyRealBytes) {
  const fs::path read = remote_file("read.txt", "fetched before the stop");
  const fs::path cold = remote_file("report.txt", std::string(20, 'r'));
  ASSERT_EQ(sh("cat " + quoted(read) + " > /dev/null"), 0);
  settle();
  stop_cloud_drive();
  lib::DriveState state;
  ASSERT_TRUE(remove_cloud_drive(state).has_value());
  EXPECT_EQ(testing::read_file(root / "read.txt"), "fetched before the stop");
  EXPECT_FALSE(cf::get_placeholder_info(root / "read.txt").has_value());
  EXPECT_FALSE(fs::exists(cold)) << "a file whose bytes were never here is not left as zeros";
  EXPECT_TRUE(fs::exists(dir / "remote" / "report.txt"));
}

// While mounted, other users cannot enter the folder at all; once the drive
// is removed they read none of the files copied in through the mount either,
// even when the bare folder had been left open to them.
TEST_F(FuseDriveTest, RemovingTheDriveLeavesItsFolderAsPrivateAsItWasWhileMounted) {
  testing::write_file(root / "copied.txt", "copied in through the mount");
  ASSERT_EQ(::chmod((root / "copied.txt").c_str(), 0644), 0);
  struct stat shown {};
  ASSERT_EQ(::stat(root.c_str(), &shown), 0);
  EXPECT_EQ(shown.st_mode & 077, 0u) << "the mount shows the folder closed to others";
  settle();
  stop_cloud_drive();
  // As an earlier version left it.
  ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  lib::DriveState state;
  ASSERT_TRUE(remove_cloud_drive(state).has_value());
  ASSERT_EQ(testing::read_file(root / "copied.txt"), "copied in through the mount");
  struct stat bare {};
  ASSERT_EQ(::stat(root.c_str(), &bare), 0);
  EXPECT_EQ(bare.st_mode & 077, shown.st_mode & 077);
  if (const auto nobody = testing::nobody_can_read(root / "copied.txt")) {
    EXPECT_FALSE(*nobody);
  }

  // A folder the drive makes is the user's alone from the start.
  fs::remove_all(root);
  start_drive(root);
  if (HasFatalFailure()) return;
  stop_cloud_drive();
  ASSERT_EQ(::stat(root.c_str(), &bare), 0);
  EXPECT_EQ(bare.st_mode & 07777, 0700u);
}

// ---- names the server has that the folder has not shown yet ----------------

// Waits (bounded) until `done` holds.
bool eventually(const std::function<bool()>& done, std::chrono::seconds within = std::chrono::seconds(30)) {
  return testing::eventually(done, within);
}

// Programs that act in a folder nobody has listed yet meet the server's
// names: nothing of the server's is deleted, replaced or missed.
TEST_F(FuseDriveTest, ProgramsInAFolderNeverListedMeetTheServersNames) {
  struct Case {
    const char* what;
    // Server items below the case's folder; a trailing "/" makes a folder.
    std::vector<std::pair<std::string, std::string>> server;
    // Run in the drive folder with $F the case's folder.
    std::string command;
    bool succeeds;
    // In the program's output or error.
    std::string shows;
  };
  const Case cases[] = {
      {"rmdir of a folder that holds files", {{"a.jpg", "photo a"}, {"b.jpg", "photo b"}}, "rmdir \"$F\"", false,
       "Directory not empty"},
      {"exclusive create of a name the server has", {{"notes.txt", "theirs"}},
       "set -C; echo mine > \"$F/notes.txt\"", false, "File exists"},
      {"read without a listing", {{"notes.txt", "theirs"}}, "cat \"$F/notes.txt\"", true, "theirs"},
      {"mkdir of a folder the server has", {{"sub/", ""}}, "mkdir \"$F/sub\"", false, "File exists"},
      {"a rename that must not replace", {{"notes.txt", "theirs"}},
       "printf mine > \"$F.mine\" && mv -n \"$F.mine\" \"$F/notes.txt\"; cat \"$F/notes.txt\"", true, "theirs"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string name = "folder-" + std::to_string(++n);
    const fs::path making = dir / ("." + name + ".writing");
    fs::create_directories(making);
    for (const auto& [item, bytes] : c.server) {
      if (item.ends_with("/")) {
        fs::create_directories(making / item);
      } else {
        testing::write_file(making / item, bytes);
      }
    }
    fs::rename(making, dir / "remote" / name);
    const fs::path folder = placeholder_for(name);
    const fs::path out = dir / (name + ".out");
    const int status = sh("cd " + quoted(root) + " && F=" + name + " && (" + c.command + ") > " + quoted(out) + " 2>&1");
    EXPECT_EQ(status == 0, c.succeeds) << c.what << ": " << testing::read_file(out);
    EXPECT_NE(testing::read_file(out).find(c.shows), std::string::npos) << c.what << ": " << testing::read_file(out);
  }
  // Past the loop's quiet period: the server still holds every item as it
  // was, and nothing was uploaded over it.
  std::this_thread::sleep_for(std::chrono::seconds(4));
  n = 0;
  for (const Case& c : cases) {
    const fs::path remote = dir / "remote" / ("folder-" + std::to_string(++n));
    for (const auto& [item, bytes] : c.server) {
      if (item.ends_with("/")) {
        EXPECT_TRUE(fs::is_directory(remote / item)) << c.what;
      } else {
        EXPECT_EQ(testing::read_file(remote / item), bytes) << c.what;
      }
    }
  }
  for (const json& r : server->requests()) {
    // Below a case's folder; the rename case's own file is uploaded.
    const std::string path = r.value("path", "");
    if (!path.starts_with("/folder-") || path.find('/', 1) == std::string::npos) continue;
    EXPECT_NE(r.value("method", ""), "PUT") << r.dump();
    EXPECT_NE(r.value("method", ""), "DELETE") << r.dump();
  }
}

// A repository that sits on the server works at once, without a listing.
TEST_F(FuseDriveTest, GitStatusWorksInARepositoryOnTheServer) {
  const fs::path making = dir / ".repo.writing";
  fs::create_directories(making / "src");
  testing::write_file(making / "README.md", "# project\n");
  testing::write_file(making / "src" / "main.c", "int main(void) { return 0; }\n");
  ASSERT_EQ(sh("cd " + quoted(making) + " && git init -q && git add -A && git -c user.name=t -c user.email=t@e "
               "commit -q -m first"),
            0);
  fs::rename(making, dir / "remote" / "project");
  placeholder_for("project");
  const fs::path out = dir / "git.out";
  ASSERT_EQ(sh("cd " + quoted(root / "project") + " && git status --porcelain > " + quoted(out) + " 2>&1"), 0)
      << testing::read_file(out);
  EXPECT_EQ(testing::read_file(out), "");
  ASSERT_EQ(sh("git -C " + quoted(root / "project") + " log -1 --format=%s > " + quoted(out) + " 2>&1"), 0)
      << testing::read_file(out);
  EXPECT_EQ(testing::read_file(out), "first\n");
}

// The drive's own folders are watched like any other: a save or a pin in a
// folder the refresh or a listing made is acted on at once, not at the next
// refresh.
TEST_F(FuseDriveTest, ChangesInFoldersTheDriveMadeAreSeenAtOnce) {
  fs::create_directories(dir / "remote" / ".made.writing" / "inner");
  testing::write_file(dir / "remote" / ".made.writing" / "kept.txt", testing::pattern(100'000));
  fs::rename(dir / "remote" / ".made.writing", dir / "remote" / "made");
  // The refresh makes the folder, a listing its items and its subfolder.
  drive->refresh_requested = true;
  ASSERT_TRUE(eventually([&] { return fs::exists(root / "made"); }));
  ASSERT_EQ(sh("ls " + quoted(root / "made") + " > /dev/null"), 0);
  ASSERT_EQ(sh("printf new > " + quoted(root / "made" / "new.txt") + " && printf deep > " +
               quoted(root / "made" / "inner" / "deep.txt")),
            0);
  const std::string pinned = "1";
  ASSERT_EQ(::setxattr((root / "made" / "kept.txt").c_str(), cf::kPinnedAttr, pinned.data(), pinned.size(), 0), 0);
  auto asked = [&](const std::string& method, const std::string& path) {
    for (const json& r : server->requests())
      if (r.value("method", "") == method && r.value("path", "") == path) return true;
    return false;
  };
  EXPECT_TRUE(eventually([&] { return asked("PUT", "/made/new.txt"); }));
  EXPECT_TRUE(eventually([&] { return asked("PUT", "/made/inner/deep.txt"); }));
  EXPECT_TRUE(eventually([&] { return asked("GET", "/made/kept.txt"); }));
  EXPECT_EQ(testing::read_file(dir / "remote" / "made" / "inner" / "deep.txt"), "deep");
}

// The other device removes a folder, or moves it away, while its files are
// here. What was on the server goes from here with it, unless too much goes
// at once; what exists only here stays, named in one warning, and nothing of
// it is sent up again uninvited.
TEST_F(FuseDriveTest, AFolderTheOtherDeviceRemovesTakesAlongOnlyWhatWasOnTheServer) {
  // Two refreshes begin, so one has run to its end.
  auto refreshed = [&] {
    for (int i = 0; i < 2; ++i) {
      drive->refresh_requested = true;
      if (!wait_until([&] { return !drive->refresh_requested.load(); })) return false;
    }
    return true;
  };
  auto warnings = [&] {
    std::lock_guard<std::mutex> guard(drive_warnings_mu);
    return drive_warnings;
  };

  // album/photos/, 30 files read here, moves out of the server's listing.
  fs::create_directories(dir / "remote" / ".album.writing" / "photos");
  for (int i = 0; i < 30; ++i)
    testing::write_file(dir / "remote" / ".album.writing" / "photos" / ("p" + std::to_string(i) + ".jpg"),
                        testing::pattern(10'000, i));
  fs::rename(dir / "remote" / ".album.writing", dir / "remote" / "album");
  ASSERT_TRUE(refreshed());
  const fs::path photos = root / "album" / "photos";
  ASSERT_EQ(sh("cat " + quoted(photos) + "/* > /dev/null"), 0);
  // proj/: one file goes up, two never do (their names are not synchronised).
  ASSERT_EQ(sh("mkdir " + quoted(root / "proj") + " && printf notes > " + quoted(root / "proj" / "notes.txt") +
               " && printf draft > " + quoted(root / "proj" / "draft.tmp") + " && printf film > " +
               quoted(root / "proj" / "movie.part")),
            0);
  ASSERT_TRUE(wait_until([&] {
    auto state = local_placeholder_state(root / "proj" / "notes.txt");
    return testing::read_file(dir / "remote" / "proj" / "notes.txt") == "notes" && state && state->in_sync;
  }));
  const std::size_t warned_before = warnings().size();

  fs::rename(dir / "remote" / "album" / "photos", dir / "photos-moved-away");
  fs::remove_all(dir / "remote" / "proj");
  ASSERT_TRUE(refreshed());
  // A refresh more: nothing of it goes up again.
  ASSERT_TRUE(refreshed());

  for (int i = 0; i < 30; ++i)
    EXPECT_TRUE(testing::read_file(photos / ("p" + std::to_string(i) + ".jpg")) == testing::pattern(10'000, i)) << i;
  EXPECT_FALSE(fs::exists(root / "proj" / "notes.txt"));
  EXPECT_EQ(testing::read_file(root / "proj" / "draft.tmp"), "draft");
  EXPECT_EQ(testing::read_file(root / "proj" / "movie.part"), "film");
  EXPECT_FALSE(fs::exists(dir / "remote" / "album" / "photos"));
  EXPECT_FALSE(fs::exists(dir / "remote" / "proj"));
  EXPECT_EQ(fs::file_size(dir / "photos-moved-away" / "p29.jpg"), 10'000u);

  const auto now = warnings();
  ASSERT_GE(now.size(), warned_before);
  const std::vector<std::string> added(now.begin() + static_cast<std::ptrdiff_t>(warned_before), now.end());
  const auto count = [&](const std::string& start) {
    return std::ranges::count_if(added, [&](const std::string& w) { return w.starts_with(start); });
  };
  // photos/ and its 30 files are more than half of what album/ holds.
  EXPECT_GE(count("warning: 31 items disappeared from a Keltrove folder at once"), 1);
  EXPECT_EQ(count("warning: the folder proj "), 1);
  for (const std::string& w : added) {
    if (!w.starts_with("warning: the folder proj ")) continue;
    EXPECT_NE(w.find("proj/draft.tmp"), std::string::npos) << w;
    EXPECT_NE(w.find("proj/movie.part"), std::string::npos) << w;
    EXPECT_EQ(w.find("notes.txt"), std::string::npos) << w;
  }
}

// A rename over a synced file replaces it on the server too, and the file
// left in its place is the moved one, in sync.
TEST_F(FuseDriveTest, ARenameOverASyncedFileReplacesItOnTheServer) {
  struct Case {
    const char* what;
    // Makes the source, synced, at `from`.
    std::function<void(const std::string& from, const std::string& bytes)> make;
    std::string program;
  };
  auto puts_of = [&](const std::string& path) {
    std::size_t n = 0;
    for (const json& r : server->requests()) n += r.value("method", "") == "PUT" && r.value("path", "") == path;
    return n;
  };
  const Case cases[] = {
      {"mv -f of a file from the server", [&](const std::string& from, const std::string& bytes) { remote_file(from, bytes); },
       "mv -f"},
      {"an editor's save through a temporary file uploaded once",
       [&](const std::string& from, const std::string& bytes) {
         ASSERT_EQ(sh("printf '" + bytes + "' > " + quoted(root / from)), 0);
         ASSERT_TRUE(eventually([&] {
           auto state = local_placeholder_state(root / from);
           return puts_of("/" + from) == 1 && state && state->is_placeholder && state->in_sync;
         }));
       },
       "mv"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string target = "target-" + std::to_string(++n) + ".txt";
    const std::string source = "source-" + std::to_string(n) + ".txt";
    const std::string bytes = "new content " + std::to_string(n);
    remote_file(target, "old content");
    c.make(source, bytes);
    ASSERT_EQ(sh(c.program + " " + quoted(root / source) + " " + quoted(root / target)), 0) << c.what;
    EXPECT_EQ(testing::read_file(dir / "remote" / target), bytes) << c.what;
    EXPECT_FALSE(fs::exists(dir / "remote" / source)) << c.what;
    bool overwrote = false;
    for (const json& r : server->requests())
      if (r.value("method", "") == "MOVE" && r.value("path", "") == "/" + source)
        overwrote = r["headers"].value("overwrite", "") == "T";
    EXPECT_TRUE(overwrote) << c.what;
    // The local file is the moved one: its bytes, and the server's identity
    // of what now lies at the target.
    const fs::path out = dir / ("cat-" + target);
    ASSERT_EQ(sh("cat " + quoted(root / target) + " > " + quoted(out)), 0) << c.what;
    EXPECT_EQ(testing::read_file(out), bytes) << c.what;
    auto entry = dav_propfind_entry(drive->dav, RemoteComponents{target});
    ASSERT_TRUE(entry.has_value()) << c.what;
    auto state = local_placeholder_state(root / target);
    ASSERT_TRUE(state.has_value()) << c.what;
    EXPECT_EQ(state->identity, placeholder_identity(*entry)) << c.what;
    // The rename moved its change time; the loop finds it unchanged.
    EXPECT_TRUE(eventually([&] {
      auto now = local_placeholder_state(root / target);
      return now && now->in_sync;
    })) << c.what;
  }
  // Nothing is uploaded again once the loop has looked at the files.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(puts_of("/target-1.txt") + puts_of("/target-2.txt"), 0u);
}

// A folder is replaced only when it is empty on the server as well.
TEST_F(FuseDriveTest, AFolderRenamedOverAFolderWithItemsOnTheServerIsRefused) {
  fs::create_directories(dir / "remote" / ".full.writing");
  testing::write_file(dir / "remote" / ".full.writing" / "inside.txt", "inside");
  fs::rename(dir / "remote" / ".full.writing", dir / "remote" / "full");
  placeholder_for("full");
  fs::create_directories(dir / "remote" / "empty");
  placeholder_for("empty");
  fs::create_directories(dir / "remote" / "moving");
  placeholder_for("moving");
  const fs::path err = dir / "mv.err";
  EXPECT_NE(sh("mv -T " + quoted(root / "moving") + " " + quoted(root / "full") + " 2> " + quoted(err)), 0);
  EXPECT_NE(testing::read_file(err).find("Directory not empty"), std::string::npos) << testing::read_file(err);
  EXPECT_EQ(testing::read_file(dir / "remote" / "full" / "inside.txt"), "inside");
  EXPECT_TRUE(fs::is_directory(dir / "remote" / "moving"));
  // Onto an empty one it goes.
  ASSERT_EQ(sh("mv -T " + quoted(root / "moving") + " " + quoted(root / "empty")), 0);
  EXPECT_FALSE(fs::exists(dir / "remote" / "moving"));
  EXPECT_TRUE(fs::is_directory(dir / "remote" / "empty"));
}

// ---- items saved in the folder while it was not connected -------------------

std::vector<std::string> warnings_logged() { return testing::logged_warnings(); }

// With the client stopped the folder is a bare folder, and what is saved
// there moves into the drive at the next start. Where the drive holds the
// name already, both are shown: the drive's item as it was, the saved one
// beside it under a conflict name, which goes to the server as a new item.
// A folder merges into a folder the drive has listed; into one it never
// listed (its server names unknown) it goes whole, under a conflict name.
TEST_F(FuseDriveTest, ItemsSavedWhileTheFolderWasNotConnectedAreKeptBesideTheDrivesOwn) {
  (void)warnings_logged();
  const auto mounted_at = std::chrono::system_clock::now() - std::chrono::hours(30);
  const std::time_t t = std::chrono::system_clock::to_time_t(mounted_at);
  std::tm local{};
  ::localtime_r(&t, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H%M%S", &local);
  const std::string at = stamp;
  struct Case {
    const char* what;
    std::string saved;  // saved in the bare folder, below its root
    std::string kept;   // where it shows once the drive is back
    // The drive's own item of that name, as the server holds it; empty for none.
    std::string theirs;
    bool whole_folder = false;  // the saved item's folder is what met a name
  };
  const Case cases[] = {
      {"a file of a name the drive shows, not on this device", "cold.txt", "cold (conflict " + at + ").txt",
       "cold.txt"},
      {"a file of a name the drive holds with its data", "warm.txt", "warm (conflict " + at + ").txt", "warm.txt"},
      {"a name without an extension", "README", "README (conflict " + at + ")", "README"},
      {"a conflict name that is taken too", "taken.txt", "taken (conflict " + at + " 2).txt", "taken.txt"},
      {"a file of a listed folder's name, merged", "Listed/a.jpg", "Listed/a (conflict " + at + ").jpg",
       "Listed/a.jpg"},
      {"a new file in a listed folder, merged", "Listed/b.jpg", "Listed/b.jpg", ""},
      {"a folder the drive never listed, kept whole", "Unlisted/y.txt", "Unlisted (conflict " + at + ")/y.txt",
       "Unlisted/x.txt", true},
      {"a file the drive has no name for", "new.txt", "new.txt", ""},
  };
  // The server's side, shown by the drive before it stops.
  auto on_server = [&](const std::string& path, const std::string& bytes) {
    const fs::path temp = dir / ".making";
    testing::write_file(temp, bytes);
    fs::create_directories((dir / "remote" / path).parent_path());
    fs::rename(temp, dir / "remote" / path);
  };
  for (const Case& c : cases)
    if (!c.theirs.empty()) on_server(c.theirs, "server's " + c.theirs);
  on_server("taken (conflict " + at + ").txt", "server's own conflict copy");
  for (const char* name : {"cold.txt", "warm.txt", "README", "taken.txt", "Listed", "Unlisted"}) placeholder_for(name);
  placeholder_for("taken (conflict " + at + ").txt");
  ASSERT_EQ(sh("cat " + quoted(root / "warm.txt") + " > /dev/null && ls " + quoted(root / "Listed") + " > /dev/null"),
            0);
  settle();
  const auto warm = cf::ranges_on_disk(root / "warm.txt");
  ASSERT_TRUE(warm && warm->size() == 1u);

  stop_cloud_drive();
  ASSERT_TRUE(fs::is_empty(root)) << "the folder is bare while the drive is stopped";
  for (const Case& c : cases) testing::write_file(root / c.saved, "mine: " + c.saved);
  driver::set_wall_clock([mounted_at] { return mounted_at; });
  start_drive(dir / "Keltrove");
  driver::set_wall_clock({});
  if (IsSkipped() || HasFatalFailure()) return;

  const std::vector<std::string> warnings = warnings_logged();
  for (const Case& c : cases) {
    const fs::path out = dir / "shown.out";
    ASSERT_EQ(sh("cat " + quoted(root / c.kept) + " > " + quoted(out) + " 2>&1"), 0) << c.what;
    EXPECT_EQ(testing::read_file(out), "mine: " + c.saved) << c.what;
    if (c.theirs.empty()) continue;
    ASSERT_EQ(sh("cat " + quoted(root / c.theirs) + " > " + quoted(out) + " 2>&1"), 0) << c.what;
    EXPECT_EQ(testing::read_file(out), "server's " + c.theirs) << c.what;
    // The warning names the item that met a name (the folder that went
    // whole) and where it is kept.
    const fs::path saved = c.whole_folder ? (root / c.saved).parent_path() : root / c.saved;
    const fs::path kept = c.whole_folder ? (root / c.kept).parent_path() : root / c.kept;
    const std::string warning = "cloud folder: " + saved.string() +
                                ", saved while the folder was not connected, has the name of an item the drive "
                                "holds; it is kept beside it as " +
                                kept.string();
    EXPECT_EQ(std::count(warnings.begin(), warnings.end(), warning), 1) << c.what << ": " << warning;
  }
  // Each saved item reaches the server as a new one; the server's own stay
  // as they were.
  for (const Case& c : cases) {
    EXPECT_TRUE(eventually([&] { return testing::read_file(dir / "remote" / c.kept) == "mine: " + c.saved; },
                           std::chrono::seconds(60)))
        << c.what;
  }
  for (const Case& c : cases) {
    if (c.theirs.empty()) continue;
    EXPECT_EQ(testing::read_file(dir / "remote" / c.theirs), "server's " + c.theirs) << c.what;
  }
  EXPECT_EQ(testing::read_file(dir / "remote" / ("taken (conflict " + at + ").txt")), "server's own conflict copy");
  for (const json& r : server->requests()) {
    if (r.value("method", "") != "PUT" && r.value("method", "") != "DELETE") continue;
    for (const Case& c : cases) EXPECT_NE(r.value("path", ""), "/" + c.theirs) << r.dump();
  }
  // Nothing stayed behind in the bare folder, hidden below the mount.
  stop_cloud_drive();
  EXPECT_TRUE(fs::is_empty(root));
}

// The drive added again to a folder a removal left its files in: each file
// there was the server's once, but only one that still is the server's
// version (its size and exact time) is taken for it. Any other, and a file
// saved under a name the server gained meanwhile, is a different file: it is
// kept beside the server's, which shows under its own name and is never
// replaced, and goes up as a new file. Folders merge.
TEST_F(FuseDriveTest, FilesLeftInTheFolderNeverReplaceTheServersWhenTheDriveIsAddedAgain) {
  auto on_server = [&](const std::string& path, const std::string& bytes) {
    const fs::path temp = dir / ".making";
    testing::write_file(temp, bytes);
    fs::create_directories((dir / "remote" / path).parent_path());
    fs::rename(temp, dir / "remote" / path);
  };
  for (const char* path : {"same.txt", "edited.txt", "Docs/same.jpg", "Docs/edited.jpg"})
    on_server(path, std::string("server's ") + path);
  for (const char* name : {"same.txt", "edited.txt", "Docs"}) placeholder_for(name);
  ASSERT_EQ(sh("cd " + quoted(root) + " && cat same.txt edited.txt Docs/same.jpg Docs/edited.jpg > /dev/null"), 0);
  settle();
  stop_cloud_drive();
  lib::DriveState state;
  ASSERT_TRUE(remove_cloud_drive(state).has_value());
  ASSERT_EQ(testing::read_file(root / "Docs" / "same.jpg"), "server's Docs/same.jpg");

  // While the drive is not there: two edits, and a save under a name the
  // server gains meanwhile.
  for (const char* path : {"edited.txt", "Docs/edited.jpg", "gained.txt"})
    testing::write_file(root / path, std::string("mine: ") + path);
  on_server("gained.txt", "server's gained.txt");
  // A time ahead of the files' own, so none waits for it to pass.
  const auto later = std::chrono::system_clock::now() + std::chrono::hours(2);
  const std::time_t t = std::chrono::system_clock::to_time_t(later);
  std::tm local{};
  ::localtime_r(&t, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H%M%S", &local);
  DriveClock clock;
  clock.system = [later] { return later; };
  start_drive(dir / "Keltrove", clock);
  if (IsSkipped() || HasFatalFailure()) return;

  struct Case {
    std::string name;
    std::string kept;  // where this device's bytes end up; the name itself when taken for the server's
  };
  const std::string at = stamp;
  const Case cases[] = {
      {"same.txt", "same.txt"},
      {"Docs/same.jpg", "Docs/same.jpg"},
      {"edited.txt", "edited (conflict " + at + ").txt"},
      {"Docs/edited.jpg", "Docs/edited (conflict " + at + ").jpg"},
      {"gained.txt", "gained (conflict " + at + ").txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string mine = c.kept == c.name ? "server's " + c.name : "mine: " + c.name;
    EXPECT_TRUE(eventually([&] { return testing::read_file(dir / "remote" / c.kept) == mine; },
                           std::chrono::seconds(60)));
    const fs::path out = dir / "shown.out";
    ASSERT_EQ(sh("cat " + quoted(root / c.kept) + " > " + quoted(out) + " 2>&1"), 0);
    EXPECT_EQ(testing::read_file(out), mine);
    EXPECT_TRUE(eventually([&] {
      auto synced = local_placeholder_state(root / c.kept);
      return synced && synced->is_placeholder && synced->in_sync;
    }));
    if (c.kept == c.name) continue;
    EXPECT_TRUE(eventually([&] { return fs::exists(root / c.name); })) << "the server's item shows";
    ASSERT_EQ(sh("cat " + quoted(root / c.name) + " > " + quoted(out) + " 2>&1"), 0);
    EXPECT_EQ(testing::read_file(out), "server's " + c.name);
    const std::string warning = "warning: the server holds another item named " + c.name +
                                "; the file of that name on this device is kept beside it as " + c.kept +
                                " and uploaded as a new file.";
    std::lock_guard<std::mutex> guard(drive_warnings_mu);
    EXPECT_EQ(std::count(drive_warnings.begin(), drive_warnings.end(), warning), 1) << warning;
  }
  for (const Case& c : cases) EXPECT_EQ(testing::read_file(dir / "remote" / c.name), "server's " + c.name);
  for (const json& r : server->requests()) {
    if (r.value("method", "") != "PUT" && r.value("method", "") != "DELETE") continue;
    for (const Case& c : cases) EXPECT_NE(r.value("path", ""), "/" + c.name) << r.dump();
  }
}

// ---- saves cut by a stop ---------------------------------------------------

// A shell that saves two halves into `target` with one redirect, waiting for
// the test between them. Its exit status tells whether the save went through.
class GatedSave {
 public:
  GatedSave(const fs::path& work, const fs::path& target, const std::string& first, const std::string& second)
      : gate_(work / "gate"), ready_(work / "ready") {
    fs::create_directories(work);
    testing::write_file(work / "first", first);
    testing::write_file(work / "second", second);
    EXPECT_EQ(::mkfifo(gate_.c_str(), 0600), 0);
    const std::string script = "{ cat " + quoted(work / "first") + " && : > " + quoted(ready_) + " && read go < " +
                               quoted(gate_) + " && cat " + quoted(work / "second") + "; } > " + quoted(target) +
                               " 2>/dev/null";
    status_ = std::async(std::launch::async, [script] { return sh(script); });
  }
  ~GatedSave() {
    if (!went_) go();
    if (status_.valid()) status_.wait();
  }
  // The first half is written.
  bool wait_ready() {
    for (int i = 0; i < 3000 && !fs::exists(ready_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return fs::exists(ready_);
  }
  // Lets it write the second half and close the file.
  void go() {
    went_ = true;
    std::ofstream(gate_) << "go\n";
  }
  int status() { return status_.get(); }

 private:
  fs::path gate_;
  fs::path ready_;
  bool went_ = false;
  std::future<int> status_;
};

bool mounted_at(const fs::path& folder) {
  for (const std::string& m : testing::mounts_below(folder))
    if (fs::path(m) == folder) return true;
  return false;
}

std::size_t puts_of(testing::StandInDrive& server, const std::string& path) {
  std::size_t n = 0;
  for (auto& r : server.requests()) n += r.value("method", "") == "PUT" && r.value("path", "") == path;
  return n;
}

// A stop while a program saves a large file over a synced one: the folder is
// detached for new opens at once, but the save under way finishes, and the
// next start uploads the whole file.
TEST_F(FuseDriveTest, AStopLetsASaveUnderWayFinishAndTheNextStartUploadsIt) {
  const fs::path file = remote_file("big.bin", "the server's version\n");
  const std::string first = testing::pattern(4 * MiB, 3);
  const std::string second = testing::pattern(4 * MiB, 5);
  GatedSave save(dir / "save", file, first, second);
  ASSERT_TRUE(save.wait_ready());
  std::thread stopping([] { stop_cloud_drive(); });
  for (int i = 0; i < 1000 && mounted_at(root); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(mounted_at(root)) << "detached for new opens";
  save.go();
  EXPECT_EQ(save.status(), 0) << "the save went through";
  stopping.join();
  EXPECT_EQ(puts_of(*server, "/big.bin"), 0u);

  start_drive(dir / "Keltrove");
  ASSERT_FALSE(HasFatalFailure());
  for (int i = 0; i < 1200 && testing::read_file(dir / "remote" / "big.bin").size() != first.size() + second.size(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(testing::read_file(dir / "remote" / "big.bin") == first + second) << "the server has the whole save";
}

// A program that goes on saving past the stop's wait is cut off: its write
// fails, and at the next start the file is kept as it is, the server keeps
// its version and the user is told. Saved again, it is uploaded.
TEST_F(FuseDriveTest, ASaveCutOffByAStopIsKeptLocallyAndUploadedOnlyWhenSavedAgain) {
  const std::string old_version = "the server's version\n";
  const fs::path file = remote_file("big.bin", old_version);
  const std::string first = testing::pattern(4 * MiB, 3);
  GatedSave save(dir / "save", file, first, testing::pattern(4 * MiB, 5));
  ASSERT_TRUE(save.wait_ready());
  stop_cloud_drive();  // waits its bound for the save, then cuts it
  save.go();
  EXPECT_NE(save.status(), 0) << "the program's save failed";

  start_drive(dir / "Keltrove");
  ASSERT_FALSE(HasFatalFailure());
  const std::string told = cut_save_warning("big.bin");
  auto last_warning = [&] {
    auto last = drive->last_warning.lock();
    return last ? **last : std::string();
  };
  for (int i = 0; i < 1200 && last_warning() != told; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_EQ(last_warning(), told);
  EXPECT_EQ(testing::read_file(dir / "remote" / "big.bin"), old_version);
  EXPECT_EQ(puts_of(*server, "/big.bin"), 0u);
  EXPECT_TRUE(testing::read_file(file) == first) << "the file keeps what was written";

  const std::string whole = testing::pattern(3 * MiB, 11);
  testing::write_file(dir / "whole", whole);
  ASSERT_EQ(sh("cat " + quoted(dir / "whole") + " > " + quoted(file)), 0);
  for (int i = 0; i < 1200 && testing::read_file(dir / "remote" / "big.bin").size() != whole.size(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(testing::read_file(dir / "remote" / "big.bin") == whole) << "saved again, it is uploaded";
}

// ---- paths near the system's bound -----------------------------------------

// Another program, in the folder, works with a path of PATH_MAX - 1 bytes
// (folders of 255-byte names) as it would on a local disk: the prefix of the
// backing folder never takes the drive past the bound, and one byte more is
// refused by the system as too long.
TEST_F(FuseDriveTest, PathsNearTheSystemsBoundWorkAsOnALocalDisk) {
  std::vector<std::string> folders;
  std::string parent;
  for (char c = 'a'; parent.size() + 1 + 255 + 1 + 1 < 4095; ++c) {
    parent += (parent.empty() ? "" : "/") + std::string(255, c);
    folders.push_back(parent);
  }
  const std::string nx = parent + "/" + std::string(4095 - parent.size() - 1, 'x');
  ASSERT_EQ(nx.size(), 4095u);
  const std::string nxx = nx + "x";
  const std::string moved = parent + "/moved";
  const std::string name255 = parent + "/" + std::string(255, 'n');
  const std::string other255 = parent + "/" + std::string(255, 'o');
  struct Step {
    const char* what;
    std::function<int()> run;  // 0 or the errno
    int expected;
  };
  auto ok = [](int r) { return r == 0 ? 0 : errno; };
  auto open_close = [](const std::string& p, int flags) {
    const int fd = ::open(p.c_str(), flags, 0644);
    if (fd < 0) return errno;
    const int written = (flags & O_ACCMODE) == O_RDONLY ? 0 : (::write(fd, "bytes", 5) == 5 ? 0 : errno);
    ::close(fd);
    return written;
  };
  struct stat st{};
  char link[16];
  const std::vector<Step> steps = {
      {"mkdir", [&] { return ok(::mkdir(nx.c_str(), 0755)); }, 0},
      {"stat of the folder", [&] { return ok(::stat(nx.c_str(), &st)); }, 0},
      {"rmdir", [&] { return ok(::rmdir(nx.c_str())); }, 0},
      {"mkdir, one byte more", [&] { return ok(::mkdir(nxx.c_str(), 0755)); }, ENAMETOOLONG},
      {"create", [&] { return open_close(nx, O_WRONLY | O_CREAT | O_EXCL); }, 0},
      {"open with O_CREAT", [&] { return open_close(nx, O_RDWR | O_CREAT); }, 0},
      {"stat", [&] { return ok(::stat(nx.c_str(), &st)); }, 0},
      {"chmod", [&] { return ok(::chmod(nx.c_str(), 0600)); }, 0},
      {"chown", [&] { return ok(::chown(nx.c_str(), ::geteuid(), ::getegid())); }, 0},
      {"truncate", [&] { return ok(::truncate(nx.c_str(), 3)); }, 0},
      {"utimes", [&] { return ok(::utimensat(AT_FDCWD, nx.c_str(), nullptr, 0)); }, 0},
      {"open to read", [&] { return open_close(nx, O_RDONLY); }, 0},
      {"rename away", [&] { return ok(::rename(nx.c_str(), moved.c_str())); }, 0},
      {"rename back", [&] { return ok(::rename(moved.c_str(), nx.c_str())); }, 0},
      {"unlink", [&] { return ok(::unlink(nx.c_str())); }, 0},
      {"create, one byte more", [&] { return open_close(nxx, O_WRONLY | O_CREAT | O_EXCL); }, ENAMETOOLONG},
      {"symlink", [&] { return ok(::symlink("target", nx.c_str())); }, 0},
      {"readlink", [&] { return ::readlink(nx.c_str(), link, sizeof link) == 6 ? 0 : errno; }, 0},
      {"unlink of the link", [&] { return ok(::unlink(nx.c_str())); }, 0},
      {"create a 255-byte name", [&] { return open_close(name255, O_WRONLY | O_CREAT | O_EXCL); }, 0},
      {"rename it to another", [&] { return ok(::rename(name255.c_str(), other255.c_str())); }, 0},
      {"unlink that", [&] { return ok(::unlink(other255.c_str())); }, 0},
  };
  std::vector<int> results(steps.size(), -1);
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    if (::chdir(root.c_str()) != 0) ::_exit(1);
    for (const std::string& folder : folders)
      if (::mkdir(folder.c_str(), 0755) != 0) ::_exit(2);
    for (std::size_t i = 0; i < steps.size(); ++i) results[i] = steps[i].run();
    const auto bytes = static_cast<ssize_t>(results.size() * sizeof(int));
    ::_exit(::write(report[1], results.data(), static_cast<std::size_t>(bytes)) == bytes ? 0 : 3);
  }
  ::close(report[1]);
  const auto bytes = static_cast<ssize_t>(results.size() * sizeof(int));
  const ssize_t got = ::read(report[0], results.data(), static_cast<std::size_t>(bytes));
  ::close(report[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the program could not make the folders";
  ASSERT_EQ(got, bytes);
  for (std::size_t i = 0; i < steps.size(); ++i)
    EXPECT_EQ(results[i], steps[i].expected) << steps[i].what << ": " << std::strerror(results[i]);
  EXPECT_EQ(sh("rm -rf " + quoted(root / folders.front())), 0);
  EXPECT_TRUE(fs::is_empty(root));
}

// ---- uploads the server never answers --------------------------------------

// The drive gives up waiting for a silent server's answer to an upload
// after a second, not a minute.
class FuseDriveQuickStallTest : public FuseDriveTest {
 protected:
  void SetUp() override {
    upload_stalled_after = std::chrono::seconds(1);
    FuseDriveTest::SetUp();
  }
};

// Two uploads that the server never answers fill both upload slots; a third
// file saved meanwhile still reaches the server, and the two stay unsynced.
TEST_F(FuseDriveQuickStallTest, UploadsTheServerNeverAnswersHoldUpNoOtherFile) {
  server->faults(json::array({{{"method", "PUT"}, {"path", "/hung-1.txt"}, {"hang", true}},
                              {{"method", "PUT"}, {"path", "/hung-2.txt"}, {"hang", true}}}));
  testing::write_file(root / "hung-1.txt", "first");
  testing::write_file(root / "hung-2.txt", "second");
  const auto hung = [&] {
    std::size_t n = 0;
    for (const json& r : server->requests()) n += r.value("method", "") == "PUT" && r.value("status", json()) == "hang";
    return n;
  };
  ASSERT_TRUE(wait_until([&] { return hung() == 2; })) << "both uploads are held";
  testing::write_file(root / "third.txt", "third");
  const fs::path third = dir / "remote" / "third.txt";
  EXPECT_TRUE(wait_until([&] { return fs::exists(third) && testing::read_file(third) == "third"; }))
      << "the third file reaches the server";
  EXPECT_FALSE(fs::exists(dir / "remote" / "hung-1.txt"));
  EXPECT_FALSE(fs::exists(dir / "remote" / "hung-2.txt"));
  for (const char* name : {"hung-1.txt", "hung-2.txt"}) {
    const auto state = local_placeholder_state(root / name);
    ASSERT_TRUE(state.has_value()) << name;
    EXPECT_FALSE(state->is_placeholder && state->in_sync) << name;
  }
}

// ---- a worker that throws ----------------------------------------------------

// The drive's log throws at the line an upload logs before its request,
// while `breaking` holds: the upload's thread meets an exception.
class FuseDriveThrowingLogTest : public FuseDriveTest {
 protected:
  void SetUp() override {
    log_hook = [this](const std::string& level, const std::string& text) {
      if (level != "info" || !text.starts_with("cloud drive: uploading") || !breaking) return;
      ++thrown;
      throw std::runtime_error("the log is broken");
    };
    FuseDriveTest::SetUp();
  }
  std::atomic<bool> breaking{false};
  std::atomic<int> thrown{0};
};

// The exception ends neither the drive nor the process: the user is told
// once, however often it comes, and the file goes up once the cause is gone.
TEST_F(FuseDriveThrowingLogTest, AWorkerThatThrowsIsToldOnceAndItsFileGoesUpLater) {
  const std::string told =
      "warning: a task of the cloud drive (kt-upload) failed: the log is broken; it is answered as failed and tried "
      "again later.";
  const auto times_told = [&] {
    std::lock_guard<std::mutex> guard(drive_warnings_mu);
    return std::count(drive_warnings.begin(), drive_warnings.end(), told);
  };
  breaking = true;
  testing::write_file(root / "thrown.txt", "goes up later");
  ASSERT_TRUE(wait_until([&] { return thrown >= 3; })) << "the upload is tried again after each throw";
  EXPECT_EQ(times_told(), 1);
  EXPECT_EQ(puts_of(*server, "/thrown.txt"), 0u);
  breaking = false;
  const fs::path remote = dir / "remote" / "thrown.txt";
  EXPECT_TRUE(wait_until([&] { return fs::exists(remote) && testing::read_file(remote) == "goes up later"; }));
  EXPECT_EQ(times_told(), 1);
}

// ---- saves that fail on a full disk -------------------------------------------

// The drive's backing folder on a small file system of its own, so that a
// program saving through the folder runs out of space.
class FuseDriveFullDiskTest : public FuseDriveTest {
 protected:
  void SetUp() override {
    fs::create_directories(small);
    if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=4m,mode=0700") != 0)
      GTEST_SKIP() << "a small file system cannot be mounted here: " << std::strerror(errno);
    mounted = true;
    FuseDriveTest::SetUp();
  }
  void TearDown() override {
    FuseDriveTest::TearDown();
    if (mounted) ::umount2(small.c_str(), MNT_DETACH);
  }
  bool warned(const std::string& text) {
    std::lock_guard<std::mutex> guard(drive_warnings_mu);
    return std::find(drive_warnings.begin(), drive_warnings.end(), text) != drive_warnings.end();
  }

  fs::path small = dir / "small";
  bool mounted = false;
  EnvGuard small_backing{"KELTROVE_CLOUD_FILES_BACKING", small.string()};
};

// A save that fails for want of space never reaches the server: the file
// stays here as the program left it, the server keeps its version (or never
// hears of a file the failed save made), and the user is told. Saved whole
// again, the file is uploaded.
TEST_F(FuseDriveFullDiskTest, ASaveThatRanOutOfSpaceIsKeptLocallyAndUploadedOnlyWhenSavedAgain) {
  const std::string servers = testing::pattern(1 * MiB, 9);
  const fs::path kept = remote_file("keep.bin", servers);
  // A program reads it, so it is on this device.
  ASSERT_EQ(sh("cat " + quoted(kept) + " > /dev/null"), 0);
  testing::write_file(dir / "big.bin", testing::pattern(8 * MiB, 4));
  struct Case {
    const char* name;
    std::string save;  // the program, given the file's path
  };
  const Case cases[] = {
      {"keep.bin", "cp " + quoted(dir / "big.bin") + " "},
      {"new.bin", "dd bs=64k status=none if=" + quoted(dir / "big.bin") + " of="},
  };
  for (const auto& c : cases) EXPECT_NE(sh(c.save + quoted(root / c.name) + " 2>/dev/null"), 0) << c.name << " was saved";
  auto settled = [&] {
    for (const auto& c : cases)
      if (!warned(cut_save_warning(c.name)) && puts_of(*server, std::string("/") + c.name) == 0) return false;
    return true;
  };
  for (int i = 0; i < 2400 && !settled(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  for (const auto& c : cases) {
    EXPECT_TRUE(warned(cut_save_warning(c.name))) << c.name;
    EXPECT_EQ(puts_of(*server, std::string("/") + c.name), 0u) << c.name;
    EXPECT_TRUE(fs::exists(root / c.name)) << c.name << " stays here";
  }
  EXPECT_TRUE(testing::read_file(dir / "remote" / "keep.bin") == servers) << "the server keeps its version";
  EXPECT_FALSE(fs::exists(dir / "remote" / "new.bin"));

  for (const auto& c : cases) {
    const std::string whole = std::string("saved whole: ") + c.name;
    testing::write_file(dir / "whole", whole);
    ASSERT_EQ(sh("cat " + quoted(dir / "whole") + " > " + quoted(root / c.name)), 0) << c.name;
    const fs::path remote = dir / "remote" / c.name;
    for (int i = 0; i < 2400 && !(fs::exists(remote) && testing::read_file(remote) == whole); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_EQ(fs::exists(remote) ? testing::read_file(remote) : std::string(), whole) << "saved again, it is uploaded";
  }
}

// ---- the folder's first mount ------------------------------------------------

class FuseDriveFirstMountTest : public FuseDriveTest {
 protected:
  void SetUp() override {}
};

// Before the first refresh has shown the server's items, a program that
// looks at the folder waits for the server's listing instead of finding it
// empty; after that refresh nothing waits.
TEST_F(FuseDriveFirstMountTest, TheFolderShowsTheServersItemsBeforeTheFirstRefresh) {
  testing::write_file(dir / "remote" / "a.txt", "alpha");
  fs::create_directories(dir / "remote" / "Folder");
  struct Case {
    const char* program;
    std::string shows;
  };
  const Case cases[] = {
      {"ls", "Folder\na.txt\n"},
      {"cat a.txt", "alpha"},
      {"stat -c %F Folder", "directory\n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // The loop stays parked: no refresh runs.
    testing::SteppedDriveClock parked;
    start_drive(dir / ("Keltrove " + std::to_string(++n)), parked.clock());
    if (IsSkipped() || HasFatalFailure()) return;
    parked.attach(drive);
    const fs::path out = dir / ("first-" + std::to_string(n) + ".out");
    EXPECT_EQ(sh("cd " + quoted(root) + " && " + c.program + " > " + quoted(out) + " 2>&1"), 0) << c.program;
    EXPECT_EQ(testing::read_file(out), c.shows) << c.program;
  }
  testing::SteppedDriveClock loop;
  start_drive(dir / "Keltrove refreshed", loop.clock());
  if (IsSkipped() || HasFatalFailure()) return;
  loop.attach(drive);
  ASSERT_TRUE(loop.pass());
  ASSERT_TRUE(fs::exists(root / "a.txt"));
  driver::clear_call_log();
  const fs::path out = dir / "refreshed.out";
  ASSERT_EQ(sh("ls " + quoted(root) + " > " + quoted(out)), 0);
  EXPECT_EQ(testing::read_file(out), "Folder\na.txt\n");
  for (const auto& call : driver::call_log()) EXPECT_NE(call.kind, "FETCH_PLACEHOLDERS") << call.path;
}

}  // namespace
}  // namespace keltrove::cloud_drive
