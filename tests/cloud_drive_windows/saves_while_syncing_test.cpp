// Saves by other programs that land while the drive syncs the same file: just
// after it is marked in sync, while its upload is answered, just before the
// refresh removes it as gone from the server, and while the server reads it;
// and renames and deletes of a file whose upload the server has not answered.
// Each runs on the mounted folder with real child processes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <glib.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <optional>
#include <string>
#include <thread>

#include "cloud_drive_windows/mounted_drive.hpp"
#include "platform/cloud_files/cloud_files.hpp"
#include "platform/cloud_files/driver.hpp"
#include "platform/cloud_files/fuse_front.hpp"

namespace keltrove::cloud_drive::saves_while_syncing {
namespace {

namespace fs = std::filesystem;
namespace cf = platform::cloud_files;
namespace driver = platform::cloud_files::driver;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr auto kGiveUp = 30s;

bool eventually(const std::function<bool()>& done) { return testing::eventually(done, kGiveUp); }
using testing::quoted;
using testing::sh;

std::string sha256(const std::string& bytes) {
  gchar* sum = g_compute_checksum_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(bytes.data()),
                                           bytes.size());
  std::string out(sum);
  g_free(sum);
  return out;
}

// Another program: a child process that runs `body` once told to (at once
// without `waits`), reports the int it returns and ends. It is killed and
// reaped when it goes, whatever the test's outcome. The body keeps to system
// calls: the parent has other threads.
class Program {
 public:
  explicit Program(std::function<int()> body, bool waits = false) {
    int go[2];
    int report[2];
    if (::pipe2(go, O_CLOEXEC) != 0) return;
    if (::pipe2(report, O_CLOEXEC) != 0) {
      ::close(go[0]);
      ::close(go[1]);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(go[1]);
      ::close(report[0]);
      char byte = 0;
      if (waits && ::read(go[0], &byte, 1) != 1) ::_exit(1);
      const int result = body();
      if (::write(report[1], &result, sizeof result) != sizeof result) ::_exit(1);
      ::_exit(0);
    }
    ::close(go[0]);
    ::close(report[1]);
    go_ = go[1];
    report_ = report[0];
  }
  ~Program() {
    if (go_ >= 0) ::close(go_);
    if (report_ >= 0) ::close(report_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  bool tell() { return go_ >= 0 && ::write(go_, "g", 1) == 1; }
  // What it reported, once it did within `within`.
  std::optional<int> report(std::chrono::milliseconds within = kGiveUp) {
    if (got_) return got_;
    if (report_ < 0) return std::nullopt;
    struct pollfd pfd{report_, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(within.count())) != 1) return std::nullopt;
    int result = 0;
    if (::read(report_, &result, sizeof result) != sizeof result) return std::nullopt;
    got_ = result;
    return got_;
  }

 private:
  pid_t pid_ = -1;
  int go_ = -1;
  int report_ = -1;
  std::optional<int> got_;
};

// Writes all of `bytes` at `offset`; 0 or the errno.
int write_at(int fd, const std::string& bytes, off_t offset) {
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, offset + static_cast<off_t>(done));
    if (n < 0) return errno;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

// A save as a shell's "> file" makes it; 0 or the errno. The path is kept as
// text before the fork.
int save(const char* path, const std::string& bytes) {
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  const int e = write_at(fd, bytes, 0);
  if (::close(fd) != 0 && e == 0) return errno;
  return e;
}

// Rewrites the file in place with bytes of the same size and puts its times
// back, as a program that keeps a file's date does; 0 or the errno.
int rewrite_keeping_time(const char* path, const std::string& bytes, bool read_first) {
  const int fd = ::open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) return errno;
  char buf[4096];
  if (read_first)
    while (::read(fd, buf, sizeof buf) > 0) {
    }
  struct stat st{};
  if (::fstat(fd, &st) != 0) return errno;
  int e = write_at(fd, bytes, 0);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (e == 0 && ::futimens(fd, times) != 0) e = errno;
  if (::close(fd) != 0 && e == 0) e = errno;
  return e;
}

class SavesWhileSyncingTest : public testing_mount::MountedDriveTest {
 protected:
  void SetUp() override {
    start_mounted_drive(dir / "Keltrove");
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(eventually([&] { return listed_top(); }));
  }
  void TearDown() override {
    driver::set_step_hook({});
    stop_cloud_drive();
    cf::use_fuse_front(false);
  }
  fs::path remote(const std::string& name) { return dir / "remote" / name; }
  // A file on the server, and its placeholder here.
  fs::path server_file(const std::string& name, const std::string& bytes) {
    const fs::path temp = dir / ("." + name + ".writing");
    testing::write_file(temp, bytes);
    fs::rename(temp, remote(name));
    return placeholder_for(name);
  }
  bool in_sync(const fs::path& file) {
    const auto state = local_placeholder_state(file);
    return state && state->is_placeholder && state->in_sync;
  }
  // The server holds `bytes` as `name`, and the file here is in sync.
  bool synced(const std::string& name, const std::string& bytes) {
    return eventually([&] { return testing::read_file(remote(name)) == bytes && in_sync(root / name); });
  }
  // The server's first log line of `event` ("request": its answer) for `path`.
  std::optional<json> logged(const std::string& method, const std::string& path, const std::string& event) {
    std::optional<json> found;
    eventually([&] {
      for (const json& r : server->events(event))
        if (r.value("method", "") == method && r.value("path", "") == path) {
          found = r;
          break;
        }
      return found.has_value();
    });
    return found;
  }
};

// A step of the layer's that a test stops at for one file until let go, and
// whether a thread had to wait for that file's lock meanwhile.
class StopAt {
 public:
  StopAt(driver::Step at, std::string name) : at_(at), name_(std::move(name)) {
    driver::set_step_hook([this](driver::Step step, const fs::path& path) {
      if (path.filename() != name_) return;
      std::unique_lock<std::mutex> lock(mu_);
      if (step == driver::Step::LockWaits || step == driver::Step::WriterWaits) {
        waited_ = true;
        cv_.notify_all();
        return;
      }
      if (step != at_ || stopped_) return;
      stopped_ = true;
      cv_.notify_all();
      // Bounded, so a failed test never leaves the drive stuck here.
      cv_.wait_for(lock, kGiveUp, [&] { return released_; });
    });
  }
  ~StopAt() {
    release();
    driver::set_step_hook({});
  }
  bool wait_stopped() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kGiveUp, [&] { return stopped_; });
  }
  bool waited() {
    std::lock_guard<std::mutex> lock(mu_);
    return waited_;
  }
  void release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  driver::Step at_;
  std::string name_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  bool waited_ = false;
  bool released_ = false;
};

// Waits until the program has reported or a thread of the drive waits on its
// behalf (the fix keeps it out), whichever comes first.
bool reported_or_waited(Program& program, const std::function<bool()>& waited) {
  return eventually([&] { return program.report(0ms).has_value() || waited(); });
}

// A same-size save that puts the file's time back lands within moments of
// the in-sync mark's stamp: once after a read brought the data down (and
// stamped the file), once right after an upload marked it. Either must go up.
TEST_F(SavesWhileSyncingTest, ASameSizeSaveThatPutsTheTimeBackRightAfterTheMarkIsUploaded) {
  {
    SCOPED_TRACE("after a read brought its data");
    const std::string before = "version one of the notes\n";
    const std::string after = "version TWO of the notes\n";
    const fs::path file = server_file("read.txt", before);
    const std::string path = file.string();
    Program editor([&] { return rewrite_keeping_time(path.c_str(), after, true); });
    ASSERT_EQ(editor.report(), 0);
    EXPECT_EQ(testing::read_file(file), after);
    EXPECT_TRUE(synced("read.txt", after)) << "the edit never went up";
  }
  {
    SCOPED_TRACE("right after an upload marked it");
    const std::string before = "draft one\n";
    const std::string after = "draft two\n";
    const fs::path file = root / "draft.txt";
    const std::string path = file.string();
    Program writer([&] { return save(path.c_str(), before); });
    ASSERT_EQ(writer.report(), 0);
    Program editor([&] { return rewrite_keeping_time(path.c_str(), after, false); }, true);
    // Told the moment the mark shows.
    const auto until = std::chrono::steady_clock::now() + kGiveUp;
    while (!in_sync(file) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(in_sync(file));
    ASSERT_TRUE(editor.tell());
    ASSERT_EQ(editor.report(), 0);
    EXPECT_TRUE(synced("draft.txt", after)) << "the edit never went up";
  }
  {
    SCOPED_TRACE("a new access time alone");
    const fs::path file = root / "read.txt";
    ASSERT_TRUE(in_sync(file));
    ASSERT_EQ(sh("touch -a " + quoted(file)), 0);
    EXPECT_TRUE(in_sync(file)) << "reading a file changes nothing of it";
  }
}

// The server has stored the upload; before the drive marks it, a program
// saves the file again with the same size and puts its time back. The save
// goes up next instead of being marked as the server's version.
TEST_F(SavesWhileSyncingTest, ASaveWhileTheUploadIsAnsweredGoesUpNext) {
  const fs::path flag = dir / "answer-the-look";
  // The upload's look at the server goes through; the one after the PUT
  // that the marking makes waits for the flag.
  server->faults(json::array({{{"method", "PROPFIND"}, {"path", "/report.txt"}, {"times", 1}},
                              {{"method", "PROPFIND"}, {"path", "/report.txt"}, {"holdUntil", flag.string()},
                               {"times", 1}}}));
  const std::string first = "quarterly report, first cut\n";
  const std::string second = "quarterly report, final cut\n";
  const fs::path file = root / "report.txt";
  const std::string path = file.string();
  Program writer([&] { return save(path.c_str(), first); });
  ASSERT_EQ(writer.report(), 0);
  ASSERT_TRUE(logged("PROPFIND", "/report.txt", "arrived")) << "the marking never looked";
  EXPECT_EQ(testing::read_file(remote("report.txt")), first);
  Program editor([&] { return rewrite_keeping_time(path.c_str(), second, false); });
  ASSERT_EQ(editor.report(), 0);
  testing::write_file(flag, "");
  EXPECT_TRUE(synced("report.txt", second)) << "the save was taken for the uploaded version";
  EXPECT_EQ(testing::read_file(file), second);
}

// The refresh finds a file gone from the server and in sync here; a program
// saves it just before it is removed. The save is never lost: either it
// lands first and the file stays, or the program is told the file is gone
// and saves it anew, and it goes up.
TEST_F(SavesWhileSyncingTest, ASaveJustBeforeAFileGoneFromTheServerIsRemovedIsKept) {
  const fs::path file = server_file("gone.txt", "the server's text\n");
  ASSERT_EQ(sh("cat " + quoted(file) + " > /dev/null"), 0);
  ASSERT_TRUE(in_sync(file));
  StopAt stop(driver::Step::RemoveChecked, "gone.txt");
  fs::remove(remote("gone.txt"));
  drive->refresh_requested = true;
  ASSERT_TRUE(stop.wait_stopped()) << "the refresh never came to remove it";

  const std::string saved = "saved here just now\n";
  const std::string path = file.string();
  // Told the file is gone, it saves again, as an editor would; the kernel
  // may still know the old name for a moment.
  Program editor([&] {
    int e = 0;
    for (int attempt = 0; attempt < 600; ++attempt) {
      e = save(path.c_str(), saved);
      if (e != ENOENT) return e;
      const struct timespec pause{0, 50'000'000};
      ::nanosleep(&pause, nullptr);
    }
    return e;
  });
  ASSERT_TRUE(reported_or_waited(editor, [&] { return stop.waited(); }));
  stop.release();
  ASSERT_EQ(editor.report(), 0);
  EXPECT_EQ(testing::read_file(file), saved) << "the save was removed with the file";
  EXPECT_TRUE(synced("gone.txt", saved));
}

// The server reads a file for its upload when a program rewrites its start
// and its end. The server gets one state of the file, never the old start
// with the new end; the new state goes up next.
TEST_F(SavesWhileSyncingTest, ASaveWhileTheServerReadsTheFileNeverReachesItTorn) {
  constexpr std::size_t kSize = 4 << 20;
  constexpr std::size_t kPiece = 64 << 10;
  const std::string old_bytes(kSize, 'o');
  const std::string piece(kPiece, 'n');
  std::string new_bytes = old_bytes;
  new_bytes.replace(0, kPiece, piece);
  new_bytes.replace(kSize - kPiece, kPiece, piece);

  const fs::path flag = dir / "read-on";
  server->faults(json::array({{{"method", "PUT"}, {"path", "/big.bin"}, {"readPauseUntil", flag.string()},
                               {"times", 1}}}));
  StopAt watch(driver::Step::RemoveChecked, "big.bin");  // only its waits are seen
  const fs::path file = root / "big.bin";
  const std::string path = file.string();
  Program writer([&] { return save(path.c_str(), old_bytes); });
  ASSERT_EQ(writer.report(), 0);
  ASSERT_TRUE(logged("PUT", "/big.bin", "paused")) << "the upload never began";

  Program editor([&] {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    int e = write_at(fd, piece, 0);
    if (e == 0) e = write_at(fd, piece, static_cast<off_t>(kSize - kPiece));
    if (::close(fd) != 0 && e == 0) e = errno;
    return e;
  });
  ASSERT_TRUE(reported_or_waited(editor, [&] { return watch.waited(); }));
  testing::write_file(flag, "");
  const auto put = logged("PUT", "/big.bin", "request");
  ASSERT_TRUE(put);
  const std::string stored = put->value("storedSha256", "");
  EXPECT_TRUE(stored == sha256(old_bytes) || stored == sha256(new_bytes)) << "the server stored a torn file";
  ASSERT_EQ(editor.report(), 0);
  EXPECT_TRUE(synced("big.bin", new_bytes)) << "the rewrite never went up";
}


// The drive's clocks run ahead when the test says, so the time in which a
// name removed here is not shown again from the server passes at once.
class RenamesWhileUploadingTest : public SavesWhileSyncingTest {
 protected:
  void SetUp() override {
    DriveClock clock;
    clock.monotonic = [ahead = ahead_] { return std::chrono::steady_clock::now() + std::chrono::seconds(ahead->load()); };
    start_mounted_drive(dir / "Keltrove", clock);
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(eventually([&] { return listed_top(); }));
  }
  // The top folder's files by name with their bytes, on the server and here
  // (read by another program, as the drive's own reads fetch nothing).
  std::map<std::string, std::string> files_in(const fs::path& folder) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    const fs::path shown = dir / "shown.out";
    for (const auto& item : fs::directory_iterator(folder, ec)) {
      const std::string name = item.path().filename().string();
      if (name.starts_with(".")) continue;
      out[name] = folder == root && sh("cat " + quoted(item.path()) + " > " + quoted(shown)) == 0
                      ? testing::read_file(shown)
                      : testing::read_file(item.path());
    }
    return out;
  }
  std::string both_sides() {
    std::string out = "server:";
    for (const auto& [name, bytes] : files_in(dir / "remote")) out += " [" + name + ": " + bytes + "]";
    out += "; here:";
    for (const auto& [name, bytes] : files_in(root))
      out += " [" + name + ": " + bytes + (in_sync(root / name) ? "" : ", not in sync") + "]";
    return out;
  }
  // Two refreshes list the top folder, each asked for once the last began.
  void refresh_twice() {
    for (int refresh = 0; refresh < 2; ++refresh) {
      const std::size_t listed = top_listings();
      drive->refresh_requested = true;
      ASSERT_TRUE(eventually([&] { return top_listings() > listed; }));
    }
  }
  // After refreshes past the time a name removed here is kept from showing
  // again, both sides still hold `kept`, and the drive warned of nothing.
  void expect_kept_after_refresh(const std::map<std::string, std::string>& kept) {
    ahead_->fetch_add(125);
    refresh_twice();
    if (HasFatalFailure()) return;
    EXPECT_EQ(files_in(dir / "remote"), kept) << "after the refresh: " << both_sides();
    EXPECT_EQ(files_in(root), kept) << "after the refresh: " << both_sides();
    std::lock_guard<std::mutex> guard(drive_warnings_mu);
    for (const std::string& warning : drive_warnings) ADD_FAILURE() << warning;
  }
  std::shared_ptr<std::atomic<int>> ahead_ = std::make_shared<std::atomic<int>>(0);
};

// A program renames or deletes a file while the server holds its upload
// unanswered: stored already, or read only after the change. Both sides end
// with the names the folder has here, each with its bytes here, and no name
// renamed or deleted away comes back, after the upload and after a refresh
// past the time a name removed here is kept from showing again. A version
// another device saved under the old name meanwhile stays on both sides.
TEST_F(RenamesWhileUploadingTest, AFileRenamedOrDeletedWhileItsUploadIsUnansweredLeavesOnlyItsNamesHere) {
  struct Row {
    std::string name;
    bool on_server_before;  // an edit of the server's file; else a new file
    std::string renamed_to;  // empty: deleted
    std::string server;      // the fault that holds the upload
    // Another device saves the file right after the upload's answer: its
    // version stays under the old name and shows here again, with a warning.
    std::string warning = {};
  };
  const std::string other = "the other device's version\n";
  const Row rows[] = {
      {"new-a.txt", false, "new-a moved.txt", "answerHoldUntil"},
      {"new-b.txt", false, "", "answerHoldUntil"},
      {"edited-a.txt", true, "edited-a moved.txt", "answerHoldUntil"},
      {"edited-b.txt", true, "", "answerHoldUntil"},
      {"new-c.txt", false, "new-c moved.txt", "readPauseUntil"},
      {"new-d.txt", false, "", "readPauseUntil"},
      {"edited-c.txt", true, "edited-c moved.txt", "readPauseUntil"},
      {"edited-d.txt", true, "", "readPauseUntil"},
      {"new-e.txt", false, "new-e moved.txt", "answerHoldUntil",
       "warning: new-e.txt was renamed here, but the server holds another file of that name, which this device "
       "never had; it is kept and shows here again."},
      {"edited-e.txt", true, "", "readPauseUntil",
       "warning: edited-e.txt was deleted here, but the server holds a newer version of it from another device; that "
       "version is kept and shows here again."},
  };
  // Each row's names as left here, on both sides; and the whole folder.
  const auto left_as_here = [&](const Row& row) {
    const auto server = files_in(dir / "remote");
    const auto here = files_in(root);
    if (row.warning.empty() ? server.contains(row.name) || here.contains(row.name)
                            : !server.contains(row.name) || server.at(row.name) != other ||
                                  !here.contains(row.name) || here.at(row.name) != other)
      return false;
    if (row.renamed_to.empty()) return true;
    const std::string mine = "written here: " + row.name + "\n";
    return server.contains(row.renamed_to) && server.at(row.renamed_to) == mine && here.contains(row.renamed_to) &&
           here.at(row.renamed_to) == mine && in_sync(root / row.renamed_to);
  };
  std::map<std::string, std::string> kept;
  const auto as_kept = [&] { return files_in(dir / "remote") == kept && files_in(root) == kept; };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name + (row.renamed_to.empty() ? " deleted" : " renamed") + ", the server's " + row.server);
    if (row.on_server_before) {
      server_file(row.name, "the server's version\n");
      ASSERT_TRUE(eventually([&] { return in_sync(root / row.name); }));
    }
    const fs::path flag = dir / (row.name + ".go-on");
    json fault = {{"method", "PUT"}, {"path", "/" + row.name}, {row.server, flag.string()}, {"times", 1}};
    if (!row.warning.empty()) {
      fault["then"] = {{"write", "/" + row.name}, {"text", other}};
      kept[row.name] = other;
    }
    server->faults(json::array({fault}));
    ASSERT_EQ(sh("printf 'written here: %s\\n' '" + row.name + "' > " + quoted(root / row.name)), 0);
    ASSERT_TRUE(logged("PUT", "/" + row.name, row.server == "answerHoldUntil" ? "stored" : "paused"))
        << "the upload never began";
    if (row.renamed_to.empty()) {
      ASSERT_EQ(sh("rm " + quoted(root / row.name)), 0);
    } else {
      ASSERT_EQ(sh("mv " + quoted(root / row.name) + " " + quoted(root / row.renamed_to)), 0);
      kept[row.renamed_to] = "written here: " + row.name + "\n";
    }
    // Unanswered past the time a name removed here is kept from showing
    // again, the name stays away while the upload waits.
    ahead_->fetch_add(125);
    refresh_twice();
    if (HasFatalFailure()) return;
    EXPECT_FALSE(files_in(root).contains(row.name)) << "shown again while its upload waits: " << both_sides();
    testing::write_file(flag, "");
    ASSERT_TRUE(logged("PUT", "/" + row.name, "request")) << "the upload was never answered";
    EXPECT_TRUE(eventually([&] { return left_as_here(row); })) << both_sides();
  }
  EXPECT_TRUE(eventually(as_kept)) << both_sides();
  ahead_->fetch_add(125);
  refresh_twice();
  if (HasFatalFailure()) return;
  for (const Row& row : rows) EXPECT_TRUE(left_as_here(row)) << row.name << " after the refresh: " << both_sides();
  EXPECT_TRUE(as_kept()) << "after the refresh: " << both_sides();
  std::vector<std::string> warned;
  for (const Row& row : rows)
    if (!row.warning.empty()) warned.push_back(row.warning);
  std::lock_guard<std::mutex> guard(drive_warnings_mu);
  EXPECT_EQ(drive_warnings, warned);
}

// A file's upload is unanswered, or not read yet by the server, when a
// program puts another file under its name: it renames the file away and
// writes a new one there, or renames a file over it (and that one on, over
// another). The server's item under that name is what the upload stored,
// this device's own, even when the server read the file renamed over it, and
// even while the upload's end, once answered, is removing it. So every call
// goes through, and both sides end with the names and bytes the programs
// left, with no warning.
TEST_F(RenamesWhileUploadingTest, AnotherFileUnderTheNameOfAnUnsettledUploadIsRenamedAndDeletedAsAnyOther) {
  struct Row {
    std::string prefix;
    std::string hold;         // the fault that holds the upload of `a`
    std::string before;       // the program, while the upload is held
    bool synced_c = false;    // `c` is a synced file from the server
    bool slow_settle = false;  // the upload's look at `a`, once answered, is slow
    std::string after = {};   // the program, while that look is on its way (or, with
                              // `after_the_end`, once the upload has ended)
    std::map<std::string, std::string> left = {};
    bool after_the_end = false;
    bool synced_b = false;    // `b` is a synced file from the server too
  };
  const std::string first = "the first text";
  const std::string another = "another text";
  const std::string longer = "the final, longer text";
  const Row rows[] = {
      {"back", "answerHoldUntil", "mv {a} {b} && printf '" + another + "' > {a} && mv -f {b} {a}", false, false, "",
       {{"a", first}}},
      {"rm", "answerHoldUntil", "mv {a} {b} && printf '" + another + "' > {a} && rm {a}", false, false, "",
       {{"b", first}}},
      {"on", "answerHoldUntil", "mv {a} {b} && printf '" + another + "' > {a} && mv {a} {c}", false, false, "",
       {{"b", first}, {"c", another}}},
      {"over", "holdUntil", "printf '" + longer + "' > {c} && mv -f {c} {a}", false, false, "", {{"a", longer}}},
      {"synced", "holdUntil", "mv -f {c} {a}", true, false, "", {{"a", longer}}},
      {"slow-rm", "answerHoldUntil", "mv {a} {b}", false, true, "printf '" + another + "' > {a} && rm {a}",
       {{"b", first}}},
      {"slow-on", "answerHoldUntil", "mv {a} {b}", false, true, "printf '" + another + "' > {a} && mv {a} {c}",
       {{"b", first}, {"c", another}}},
      {"back-on", "answerHoldUntil", "mv {a} {b} && printf '" + another + "' > {a} && mv -f {b} {a}", false, false,
       "mv {a} {c}", {{"c", first}}, true},
      {"back-over", "answerHoldUntil", "mv {a} {b} && printf '" + another + "' > {a} && mv -f {b} {a}", false, false,
       "printf '" + longer + "' > {b} && mv -f {b} {a}", {{"a", longer}}, true},
      {"twice", "answerHoldUntil", "mv -f {b} {a} && mv -f {c} {a}", true, false, "", {{"a", longer}}, false, true},
      {"rm-over", "answerHoldUntil", "rm {a} && printf '" + another + "' > {a} && mv -f {c} {a}", true, false, "",
       {{"a", longer}}},
      {"over-on", "answerHoldUntil", "mv -f {c} {a} && mv -f {a} {b}", true, false, "", {{"b", longer}}, false, true},
  };
  const auto program = [&](const Row& row, std::string text) {
    for (const char* letter : {"a", "b", "c"}) {
      const std::string mark = std::string("{") + letter + "}";
      for (std::size_t at; (at = text.find(mark)) != std::string::npos;)
        text.replace(at, mark.size(), quoted(root / (row.prefix + "-" + letter + ".txt")));
    }
    for (std::size_t at; (at = text.find("{go}")) != std::string::npos;)
      text.replace(at, 4, "touch " + quoted(dir / (row.prefix + ".go-on")));
    return text;
  };
  std::map<std::string, std::string> kept;
  const auto as_kept = [&] { return files_in(dir / "remote") == kept && files_in(root) == kept; };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.prefix);
    const std::string a = row.prefix + "-a.txt";
    if (row.synced_c) {
      server_file(row.prefix + "-c.txt", longer);
      ASSERT_TRUE(eventually([&] { return in_sync(root / (row.prefix + "-c.txt")); }));
    }
    if (row.synced_b) {
      server_file(row.prefix + "-b.txt", another);
      ASSERT_TRUE(eventually([&] { return in_sync(root / (row.prefix + "-b.txt")); }));
    }
    const fs::path flag = dir / (row.prefix + ".go-on");
    server->faults(json::array({{{"method", "PUT"}, {"path", "/" + a}, {row.hold, flag.string()}, {"times", 1}}}));
    ASSERT_EQ(sh("printf '" + first + "' > " + quoted(root / a)), 0);
    ASSERT_TRUE(logged("PUT", "/" + a, row.hold == "holdUntil" ? "arrived" : "stored")) << "the upload never began";
    EXPECT_EQ(sh(program(row, row.before)), 0) << "the program's calls are let through";
    if (row.slow_settle)
      server->faults(json::array({{{"method", "PROPFIND"}, {"path", "/" + a}, {"delayMs", 3000}, {"times", 1}}}));
    testing::write_file(flag, "");
    if (row.slow_settle) {
      ASSERT_TRUE(logged("PROPFIND", "/" + a, "arrived")) << "the upload's end never looked at its old name";
      EXPECT_EQ(sh(program(row, row.after)), 0) << "the program's calls are let through while that look is slow";
    }
    if (row.after_the_end) {
      ASSERT_TRUE(eventually([&] { return drive->uploading == 0 && drive->uploads_waiting == 0; }));
      EXPECT_EQ(sh(program(row, row.after)), 0) << "the program's calls are let through once the upload ended";
    }
    for (const auto& [letter, bytes] : row.left) kept[row.prefix + "-" + letter + ".txt"] = bytes;
    EXPECT_TRUE(eventually(as_kept)) << both_sides();
  }
  ahead_->fetch_add(125);
  refresh_twice();
  if (HasFatalFailure()) return;
  EXPECT_TRUE(as_kept()) << "after the refresh: " << both_sides();
  std::lock_guard<std::mutex> guard(drive_warnings_mu);
  for (const std::string& warning : drive_warnings) ADD_FAILURE() << warning;
}

// Two files go up at once and a program renames one over the other, or a
// synced file to the name the first left, before the server answered. Each
// upload's end settles its own name: the replaced file counts as deleted
// here, and the moved file ends on the server once, under the name it has
// here (a synced file by a move, keeping its item). Every call goes through,
// and both sides end as the program left them, with no warning.
TEST_F(RenamesWhileUploadingTest, AFileRenamedOverAnotherWhileBothGoUpEndsOnceUnderItsNewName) {
  enum class B { Uploading, Synced };
  struct Row {
    std::string prefix;
    std::string hold;      // the fault that holds the uploads
    bool edited_a;         // `a` is a synced file edited here; else a new one
    B b;                   // `b` goes up with `a`, or is a synced file
    std::string program;   // while the uploads are held
    std::string answered;  // the order the held uploads are let go
    std::map<std::string, std::string> left;
    char moves = 0;  // the synced file whose server item moves with it
  };
  const std::string text_a = "the text of the moved file";
  const std::string text_b = "the text of the replaced one";
  const Row rows[] = {
      {"over", "answerHoldUntil", false, B::Uploading, "mv -f {a} {b}", "ab", {{"b", text_a}}},
      {"over-late", "answerHoldUntil", false, B::Uploading, "mv -f {a} {b}", "ba", {{"b", text_a}}},
      {"over-unread", "holdUntil", false, B::Uploading, "mv -f {a} {b}", "ab", {{"b", text_a}}},
      {"over-on", "answerHoldUntil", false, B::Uploading, "mv -f {a} {b} && mv {b} {c}", "ab", {{"c", text_a}}},
      {"over-rm", "answerHoldUntil", false, B::Uploading, "mv -f {a} {b} && rm {b}", "ba", {}},
      {"edited", "answerHoldUntil", true, B::Uploading, "mv -f {a} {b}", "ab", {{"b", text_a}}, 'a'},
      {"edited-late", "answerHoldUntil", true, B::Uploading, "mv -f {a} {b}", "ba", {{"b", text_a}}, 'a'},
      {"edited-on", "answerHoldUntil", true, B::Uploading, "mv -f {a} {b} && mv {b} {c}", "ab", {{"c", text_a}},
       'a'},
      {"left", "holdUntil", false, B::Synced, "mv {a} {c} && mv {b} {a}", "a", {{"c", text_a}, {"a", text_b}}, 'b'},
      {"left-stored", "answerHoldUntil", false, B::Synced, "mv {a} {c} && mv {b} {a}", "a",
       {{"c", text_a}, {"a", text_b}}, 'b'},
  };
  const auto name = [](const Row& row, char letter) { return row.prefix + "-" + letter + ".txt"; };
  const auto go_on = [&](const Row& row, char letter) { return dir / (row.prefix + "." + letter + ".go-on"); };
  std::map<std::string, std::string> kept;
  const auto as_kept = [&] { return files_in(dir / "remote") == kept && files_in(root) == kept; };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.prefix);
    if (row.edited_a) server_file(name(row, 'a'), "the version on the server");
    if (row.b == B::Synced) server_file(name(row, 'b'), text_b);
    ASSERT_TRUE(eventually([&] {
      return (!row.edited_a || in_sync(root / name(row, 'a'))) &&
             (row.b != B::Synced || in_sync(root / name(row, 'b')));
    }));
    json faults = json::array();
    for (const char letter : row.answered)
      faults.push_back({{"method", "PUT"},
                        {"path", "/" + name(row, letter)},
                        {row.hold, go_on(row, letter).string()},
                        {"times", 1}});
    server->faults(faults);
    const std::string event = row.hold == "holdUntil" ? "arrived" : "stored";
    ASSERT_EQ(sh("printf '" + text_a + "' > " + quoted(root / name(row, 'a'))), 0);
    ASSERT_TRUE(logged("PUT", "/" + name(row, 'a'), event)) << "the upload of a never began";
    if (row.b == B::Uploading) {
      ASSERT_EQ(sh("printf '" + text_b + "' > " + quoted(root / name(row, 'b'))), 0);
      ASSERT_TRUE(logged("PUT", "/" + name(row, 'b'), event)) << "the upload of b never began";
    }
    std::string program = row.program;
    for (const char letter : {'a', 'b', 'c'}) {
      const std::string mark = std::string("{") + letter + "}";
      for (std::size_t at; (at = program.find(mark)) != std::string::npos;)
        program.replace(at, mark.size(), quoted(root / name(row, letter)));
    }
    EXPECT_EQ(sh(program), 0) << "the program's calls are let through";
    // One upload's end after the other's.
    for (std::size_t i = 0; i < row.answered.size(); ++i) {
      testing::write_file(go_on(row, row.answered[i]), "");
      ASSERT_TRUE(eventually([&] { return drive->uploading <= row.answered.size() - i - 1; }));
    }
    for (const auto& [letter, bytes] : row.left) kept[row.prefix + "-" + letter + ".txt"] = bytes;
    EXPECT_TRUE(eventually(as_kept)) << both_sides();
    if (row.moves != 0) {
      bool moved = false;
      for (const json& r : server->events("request"))
        moved = moved || (r.value("method", "") == "MOVE" && r.value("path", "") == "/" + name(row, row.moves) &&
                          r.value("status", 0) == 201);
      EXPECT_TRUE(moved) << "the server's item of the synced file moved with it";
    }
  }
  expect_kept_after_refresh(kept);
}

// A program renames a new file whose upload runs over a synced file, and the
// upload ends while the rename looks at the file it replaces: the file is a
// synced one by then, so its item moves on the server and replaces the other
// under that one's version. None is left under the old name to come back.
TEST_F(RenamesWhileUploadingTest, AnUploadThatEndsWhileItsFileIsRenamedOverAnotherLeavesOnlyTheNewName) {
  const std::string text = "the new report";
  server_file("report.txt", "the old report");
  ASSERT_TRUE(eventually([&] { return in_sync(root / "report.txt"); }));
  const fs::path go_on = dir / "draft.go-on";
  server->faults(
      json::array({{{"method", "PUT"}, {"path", "/draft.txt"}, {"answerHoldUntil", go_on.string()}, {"times", 1}},
                   {{"method", "PROPFIND"}, {"path", "/report.txt"}, {"delayMs", 3000}, {"times", 1}}}));
  ASSERT_EQ(sh("printf '" + text + "' > " + quoted(root / "draft.txt")), 0);
  ASSERT_TRUE(logged("PUT", "/draft.txt", "stored")) << "the upload never began";
  int done = -1;
  std::thread program([&] { done = sh("mv -f " + quoted(root / "draft.txt") + " " + quoted(root / "report.txt")); });
  const bool looked = logged("PROPFIND", "/report.txt", "arrived").has_value();
  testing::write_file(go_on, "");
  const bool ended = eventually([&] { return drive->uploading == 0; });
  program.join();
  ASSERT_TRUE(looked) << "the rename never looked at the file it replaces";
  ASSERT_TRUE(ended) << "the upload never ended";
  EXPECT_EQ(done, 0) << "the program's rename is let through";
  const std::map<std::string, std::string> kept{{"report.txt", text}};
  EXPECT_TRUE(eventually([&] { return files_in(dir / "remote") == kept && files_in(root) == kept; })) << both_sides();
  expect_kept_after_refresh(kept);
}

// A program saves a new file over a synced one by a rename, and deletes or
// renames the result while its upload waits to be read. The upload was to
// replace the synced file's version on the server, which this device had:
// that version goes with it, and only the names the program left stay.
TEST_F(RenamesWhileUploadingTest, ANewFileSavedOverASyncedOneAndMovedOnWhileItGoesUpTakesTheReplacedVersionWithIt) {
  struct Row {
    std::string prefix;
    std::string then;  // the program, while the upload is held
    std::map<std::string, std::string> left;
  };
  const std::string text = "the saved text";
  const Row rows[] = {
      {"rm", "rm {r}", {}},
      {"mv", "mv {r} {x}", {{"x", text}}},
  };
  std::map<std::string, std::string> kept;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.prefix);
    const fs::path r = root / (row.prefix + "-r.txt");
    const fs::path n = root / (row.prefix + "-n.txt");
    const fs::path x = root / (row.prefix + "-x.txt");
    server_file(r.filename().string(), "the synced text");
    ASSERT_TRUE(eventually([&] { return in_sync(r); }));
    const fs::path go_on = dir / (row.prefix + ".go-on");
    const std::string put = "/" + r.filename().string();
    server->faults(json::array({{{"method", "PUT"}, {"path", put}, {"holdUntil", go_on.string()}, {"times", 1}}}));
    ASSERT_EQ(sh("printf '" + text + "' > " + quoted(n) + " && mv -f " + quoted(n) + " " + quoted(r)), 0);
    ASSERT_TRUE(logged("PUT", "/" + r.filename().string(), "arrived")) << "the upload never began";
    std::string then = row.then;
    for (const auto& [mark, path] : {std::pair{std::string("{r}"), r}, std::pair{std::string("{x}"), x}})
      for (std::size_t at; (at = then.find(mark)) != std::string::npos;) then.replace(at, mark.size(), quoted(path));
    EXPECT_EQ(sh(then), 0) << "the program's calls are let through";
    testing::write_file(go_on, "");
    for (const auto& [letter, bytes] : row.left) kept[row.prefix + "-" + letter + ".txt"] = bytes;
    EXPECT_TRUE(eventually([&] { return files_in(dir / "remote") == kept && files_in(root) == kept; })) << both_sides();
  }
  expect_kept_after_refresh(kept);
}

// A program renames a new file over one whose upload runs, and that upload
// ends while the rename waits for another upload's end to settle the name it
// moves: the file it replaces is a synced one by then, which its upload
// replaces on the server. Nothing is left under another name, and no
// conflict copy comes.
TEST_F(RenamesWhileUploadingTest, ARenameOverAFileWhoseUploadEndsMeanwhileReplacesWhatThatUploadStored) {
  const std::string text = "the final text";
  const fs::path first = root / "first.txt";
  const fs::path moved = root / "moved.txt";
  const fs::path target = root / "target.txt";
  const fs::path first_go_on = dir / "first.go-on";
  const fs::path target_go_on = dir / "target.go-on";
  server->faults(json::array(
      {{{"method", "PUT"}, {"path", "/first.txt"}, {"answerHoldUntil", first_go_on.string()}, {"times", 1}},
       {{"method", "PUT"}, {"path", "/target.txt"}, {"answerHoldUntil", target_go_on.string()}, {"times", 1}}}));
  ASSERT_EQ(sh("printf '" + text + "' > " + quoted(first) + " && printf 'replaced' > " + quoted(target)), 0);
  ASSERT_TRUE(logged("PUT", "/first.txt", "stored")) << "the first upload never began";
  ASSERT_TRUE(logged("PUT", "/target.txt", "stored")) << "the target's upload never began";
  ASSERT_EQ(sh("mv " + quoted(first) + " " + quoted(moved)), 0);
  // The first upload's end looks at its old name slowly, and settles both
  // names meanwhile.
  server->faults(json::array({{{"method", "PROPFIND"}, {"path", "/first.txt"}, {"delayMs", 3000}, {"times", 1}}}));
  testing::write_file(first_go_on, "");
  ASSERT_TRUE(logged("PROPFIND", "/first.txt", "arrived")) << "the first upload's end never looked";
  int done = -1;
  std::thread program([&] { done = sh("mv -f " + quoted(moved) + " " + quoted(target)); });
  testing::write_file(target_go_on, "");
  program.join();
  EXPECT_EQ(done, 0) << "the program's rename is let through";
  const std::map<std::string, std::string> kept{{"target.txt", text}};
  EXPECT_TRUE(eventually([&] { return files_in(dir / "remote") == kept && files_in(root) == kept; })) << both_sides();
  expect_kept_after_refresh(kept);
}

// A program renames a new file over one whose upload the server has just
// answered, while the upload looks at what it stored before marking the file
// synced. The file now under the name is another one: it is not marked as
// the version stored, which goes as the replaced file's, and the new file
// goes up in its place, also when it is renamed over a synced file first.
TEST_F(RenamesWhileUploadingTest, AFileRenamedOverOneJustUploadedIsNotTakenForTheVersionItStored) {
  const std::string text = "the new text";
  server_file("other.txt", "another synced file");
  ASSERT_TRUE(eventually([&] { return in_sync(root / "other.txt"); }));
  const fs::path go_on = dir / "sent.go-on";
  server->faults(
      json::array({{{"method", "PUT"}, {"path", "/sent.txt"}, {"answerHoldUntil", go_on.string()}, {"times", 1}}}));
  ASSERT_EQ(sh("printf 'the sent text' > " + quoted(root / "sent.txt")), 0);
  ASSERT_TRUE(logged("PUT", "/sent.txt", "stored")) << "the upload never began";
  // The upload's look at what it stored, once answered, is slow.
  server->faults(json::array({{{"method", "PROPFIND"}, {"path", "/sent.txt"}, {"delayMs", 3000}, {"times", 1}}}));
  testing::write_file(go_on, "");
  ASSERT_TRUE(logged("PROPFIND", "/sent.txt", "arrived")) << "the upload never looked at what it stored";
  EXPECT_EQ(sh("printf '" + text + "' > " + quoted(root / "new.txt") + " && mv -f " + quoted(root / "new.txt") + " " +
               quoted(root / "sent.txt")),
            0)
      << "the program's calls are let through";
  // Renamed over another synced file once the version stored is gone,
  // before the new file went up: nothing of it is on the server yet.
  ASSERT_TRUE(eventually([&] { return !fs::exists(dir / "remote" / "sent.txt"); })) << both_sides();
  EXPECT_EQ(sh("mv -f " + quoted(root / "sent.txt") + " " + quoted(root / "other.txt")), 0)
      << "the rename is let through";
  const std::map<std::string, std::string> moved{{"other.txt", text}};
  EXPECT_TRUE(eventually([&] { return files_in(dir / "remote") == moved && files_in(root) == moved; }))
      << both_sides();
  expect_kept_after_refresh(moved);
}

// A program edits a synced file and, before the edit went up, renames it
// away or renames another synced file over it. The drive tells the server
// the rename; until the folder has carried it out, which it does just after,
// the file under its old name is the one before the rename, and an upload of
// that name begun then would send it: as another device's change, with a
// conflict copy, or as a new file under the name it was leaving. Held open
// here, that moment passes with no upload.
TEST_F(RenamesWhileUploadingTest, AnEditedFileRenamedBeforeItWentUpIsSentOnlyAsTheFolderHoldsItAfterTheRename) {
  struct Row {
    std::string what;
    std::string edited;    // a synced file, edited here just before the rename
    std::string moved;     // the file the rename moves
    std::string to;        // where it moves
    std::map<std::string, std::string> left;
  };
  const Row rows[] = {
      {"another synced file renamed over the edited one", "plan.txt", "plan-final.txt", "plan.txt",
       {{"plan.txt", "the final plan\n"}}},
      {"the edited file renamed away", "memo.txt", "memo.txt", "memo-sent.txt", {{"memo-sent.txt", "edited here\n"}}},
  };
  std::map<std::string, std::string> kept;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    server_file(row.edited, "the server's version\n");
    if (row.moved != row.edited) server_file(row.moved, "the final plan\n");
    ASSERT_TRUE(eventually([&] { return in_sync(root / row.edited) && in_sync(root / row.moved); }));
    const auto looks_at_edited = [&] {
      std::size_t n = 0;
      for (const json& r : server->events("request"))
        if (r.value("method", "") == "PROPFIND" && r.value("path", "") == "/" + row.edited) ++n;
      return n;
    };
    int done = -1;
    {
      StopAt allowed(driver::Step::ChangeAllowed, row.moved);
      std::thread program([&] {
        done = sh("printf 'edited here\\n' > " + quoted(root / row.edited) + " && mv -f " + quoted(root / row.moved) +
                  " " + quoted(root / row.to));
      });
      const bool stopped = allowed.wait_stopped();
      // Held past the quiet period after the edit: an upload that could
      // begin now looks at the server first.
      const std::size_t looks = looks_at_edited();
      testing::eventually([&] { return looks_at_edited() > looks; }, 4s);
      allowed.release();
      program.join();
      ASSERT_TRUE(stopped) << "the rename was never allowed";
    }
    EXPECT_EQ(done, 0) << "the program's calls are let through";
    for (const auto& [name, bytes] : row.left) kept[name] = bytes;
    EXPECT_TRUE(eventually([&] { return files_in(dir / "remote") == kept && files_in(root) == kept; }))
        << both_sides();
  }
  expect_kept_after_refresh(kept);
}

}  // namespace
}  // namespace keltrove::cloud_drive::saves_while_syncing
