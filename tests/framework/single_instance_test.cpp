#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "framework/single_instance.hpp"
#include "support/test_support.hpp"

namespace keltrove::framework {
namespace {

namespace fs = std::filesystem;

// What the primary's UI thread was handed.
struct Received {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> args;
  std::string cwd;
  int count = 0;

  SingleInstance::Receive receiver() {
    return [this](std::vector<std::string> a, std::string c) {
      std::lock_guard<std::mutex> lock(mutex);
      args = std::move(a);
      cwd = std::move(c);
      ++count;
      cv.notify_all();
    };
  }
  bool wait_for(int n) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return count >= n; });
  }
};

// A UI thread that runs what is posted at once.
void run_now(std::function<void()> task) { task(); }

// A test's own identifier, so parallel suites never meet on one name.
std::string test_identifier() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string("com.keltrove.test.") + info->name() + "." + std::to_string(::getpid());
}

TEST(SingleInstance, SecondLaunchHandsOverUntilTheFirstReleases) {
  testing::TempDir dir;
  ::chmod(dir.path().c_str(), 0700);
  testing::EnvGuard runtime("XDG_RUNTIME_DIR", dir.path().string());
  const std::string id = test_identifier();
  Received received;
  auto first = SingleInstance::acquire(id, {"first"}, "/", run_now, received.receiver());
  ASSERT_TRUE(first);
  EXPECT_TRUE((*first)->holds_name());

  auto second = SingleInstance::acquire(id, {"/bin/x", "--flag", "a b"}, "/work/here", run_now, {});
  EXPECT_FALSE(second) << "a running instance takes the launch over";
  ASSERT_TRUE(received.wait_for(1));
  EXPECT_EQ(received.args, (std::vector<std::string>{"/bin/x", "--flag", "a b"}));
  EXPECT_EQ(received.cwd, "/work/here");
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    const auto mode = fs::symlink_status(entry.path()).permissions();
    EXPECT_EQ(mode & (fs::perms::group_all | fs::perms::others_all), fs::perms::none) << entry.path();
  }

  // Giving up ownership (as a restart does first) lets the next launch run.
  (*first)->release();
  EXPECT_TRUE(fs::is_empty(dir.path())) << "nothing is left in the runtime folder";
  auto third = SingleInstance::acquire(id, {}, "/", run_now, {});
  ASSERT_TRUE(third);
  EXPECT_TRUE((*third)->holds_name());
}

// Another user on the machine gets there first with whatever it can bind:
// the abstract name the channel once had, and a socket file where the
// channel's goes. It neither takes the launch nor keeps the primary from
// holding the channel.
TEST(SingleInstance, AnotherUsersSocketNeitherTakesNorStopsIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "running a process as another user needs root";
  testing::TempDir dir;
  ::chmod(dir.path().c_str(), 0700);
  testing::EnvGuard runtime("XDG_RUNTIME_DIR", dir.path().string());
  const std::string id = test_identifier();
  const std::string name = SingleInstance::socket_name(id);

  // Everything the other user's process needs is made before it forks.
  sockaddr_un abstract_name{};
  abstract_name.sun_family = AF_UNIX;
  std::memcpy(abstract_name.sun_path + 1, name.data(), name.size());
  const auto abstract_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  sockaddr_un file_name{};
  file_name.sun_family = AF_UNIX;
  const std::string file = (dir.path() / (name + ".sock")).string();
  ASSERT_LT(file.size(), sizeof file_name.sun_path);
  std::memcpy(file_name.sun_path, file.c_str(), file.size() + 1);
  int ready[2];
  int done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  testing::ChildGuard other(::fork());
  ASSERT_GE(other.get(), 0);
  if (other.get() == 0) {
    ::close(ready[0]);
    ::close(done[1]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    const int held = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::bind(held, reinterpret_cast<sockaddr*>(&abstract_name), abstract_len) != 0 || ::listen(held, 8) != 0) {
      ::_exit(3);
    }
    const int planted = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const bool got_file = ::bind(planted, reinterpret_cast<sockaddr*>(&file_name), sizeof file_name) == 0 &&
                          ::listen(planted, 8) == 0;
    const char answer = got_file ? 'F' : 'A';
    if (::write(ready[1], &answer, 1) != 1) ::_exit(4);
    char stop;
    (void)!::read(done[0], &stop, 1);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(done[0]);
  char answer = 0;
  ASSERT_EQ(::read(ready[0], &answer, 1), 1);
  EXPECT_EQ(answer, 'A') << "the other user holds the abstract name and no file in the runtime folder";

  Received received;
  auto first = SingleInstance::acquire(id, {"first"}, "/", run_now, received.receiver());
  ASSERT_TRUE(first);
  EXPECT_TRUE((*first)->holds_name()) << "the primary holds the channel";
  auto second = SingleInstance::acquire(id, {"second"}, "/second", run_now, {});
  EXPECT_FALSE(second) << "the next launch hands over to the primary";
  ASSERT_TRUE(received.wait_for(1));
  EXPECT_EQ(received.cwd, "/second");

  ::close(done[1]);
  ::close(ready[0]);
  const int status = other.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Wherever the runtime folder points, and from whatever working folder, the
// second launch finds the first one.
TEST(SingleInstance, AnyRuntimeFolderOrWorkingFolderFindsThePrimary) {
  testing::TempDir dir;
  const fs::path long_folder = dir.path() / std::string(120, 'r');
  fs::create_directories(long_folder);
  ::chmod(long_folder.c_str(), 0700);
  fs::create_directories(dir.path() / "ro");
  ::chmod((dir.path() / "ro").c_str(), 0500);
  fs::create_directories(dir.path() / "one");
  fs::create_directories(dir.path() / "two");
  const fs::path start = fs::current_path();
  // Where the channel goes without a private runtime folder.
  testing::EnvGuard data("XDG_DATA_HOME", (dir.path() / "data").string());

  struct Case {
    const char* name;
    std::optional<std::string> runtime;
  };
  const Case cases[] = {
      {"a runtime folder longer than a socket path", long_folder.string()},
      {"a read-only runtime folder", (dir.path() / "ro").string()},
      {"a runtime folder that does not exist", (dir.path() / "missing").string()},
      {"no runtime folder", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::EnvGuard runtime("XDG_RUNTIME_DIR", c.runtime);
    const std::string id = test_identifier();
    EXPECT_LT(SingleInstance::socket_name(id).size(), 100u);
    Received received;
    fs::current_path(dir.path() / "one");
    auto first = SingleInstance::acquire(id, {"a"}, "/one", run_now, received.receiver());
    ASSERT_TRUE(first);
    EXPECT_TRUE((*first)->holds_name());
    fs::current_path(dir.path() / "two");
    auto second = SingleInstance::acquire(id, {"b"}, "/two", run_now, {});
    fs::current_path(start);
    EXPECT_FALSE(second);
    ASSERT_TRUE(received.wait_for(1));
    EXPECT_EQ(received.cwd, "/two");
  }
  ::chmod((dir.path() / "ro").c_str(), 0700);
}

// A runtime folder that is not private (open to others, or another user's)
// is passed over for a folder of our own, the user's and 0700, where the
// second launch finds the primary; another user holding the abstract name
// the channel once fell back to changes nothing. A folder of that name that
// another user made is never used: the launch then runs alone, and says so.
TEST(SingleInstance, WithoutAPrivateRuntimeFolderTheChannelIsInAFolderOfOurOwn) {
  const bool root = ::geteuid() == 0;
  testing::TempDir dir;
  const fs::path open_runtime = dir.path() / "open";
  const fs::path foreign_runtime = dir.path() / "foreign";
  fs::create_directories(open_runtime);
  fs::create_directories(foreign_runtime);
  ::chmod(open_runtime.c_str(), 0755);
  ::chmod(foreign_runtime.c_str(), 0700);
  if (root) {
    ASSERT_EQ(::chown(foreign_runtime.c_str(), 65534, 65534), 0);
  }
  testing::EnvGuard data("XDG_DATA_HOME", (dir.path() / "data").string());

  struct Case {
    const char* name;
    fs::path runtime;
    bool needs_root;
  };
  const Case cases[] = {
      {"a runtime folder open to others", open_runtime, false},
      {"another user's runtime folder", foreign_runtime, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && !root) continue;
    testing::EnvGuard runtime("XDG_RUNTIME_DIR", c.runtime.string());
    const std::string id = test_identifier();
    const fs::path own = dir.path() / "data" / id / "instance";

    // Another user takes the abstract name first.
    testing::ChildGuard other;
    int done[2] = {-1, -1};
    if (root) {
      const std::string name = SingleInstance::socket_name(id);
      sockaddr_un abstract_name{};
      abstract_name.sun_family = AF_UNIX;
      std::memcpy(abstract_name.sun_path + 1, name.data(), name.size());
      const auto abstract_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
      int ready[2];
      ASSERT_EQ(::pipe(ready), 0);
      ASSERT_EQ(::pipe(done), 0);
      other.reset(::fork());
      ASSERT_GE(other.get(), 0);
      if (other.get() == 0) {
        ::close(ready[0]);
        ::close(done[1]);
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        const int held = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::bind(held, reinterpret_cast<sockaddr*>(&abstract_name), abstract_len) != 0 || ::listen(held, 8) != 0) {
          ::_exit(3);
        }
        if (::write(ready[1], "A", 1) != 1) ::_exit(4);
        char stop;
        (void)!::read(done[0], &stop, 1);
        ::_exit(0);
      }
      ::close(ready[1]);
      ::close(done[0]);
      char answer = 0;
      ASSERT_EQ(::read(ready[0], &answer, 1), 1);
      ::close(ready[0]);
    }

    Received received;
    auto first = SingleInstance::acquire(id, {"first"}, "/", run_now, received.receiver());
    ASSERT_TRUE(first);
    EXPECT_TRUE((*first)->holds_name());
    struct stat st {};
    ASSERT_EQ(::lstat(own.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, ::getuid());
    EXPECT_FALSE(fs::is_empty(own)) << "the channel's files are there";
    EXPECT_TRUE(fs::is_empty(c.runtime)) << "nothing in the runtime folder";

    auto second = SingleInstance::acquire(id, {"second"}, "/second", run_now, {});
    EXPECT_FALSE(second) << "the next launch hands over: one primary";
    ASSERT_TRUE(received.wait_for(1));
    EXPECT_EQ(received.cwd, "/second");
    (*first)->release();

    if (root) {
      ::close(done[1]);
      const int status = other.wait();
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
  }

  if (!root) return;
  // The folder of our own was made by another user first.
  testing::EnvGuard runtime("XDG_RUNTIME_DIR", open_runtime.string());
  const std::string id = test_identifier() + ".planted";
  const fs::path own = dir.path() / "data" / id / "instance";
  fs::create_directories(own);
  ASSERT_EQ(::chown(own.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(own.c_str(), 0777), 0);
  auto alone = SingleInstance::acquire(id, {}, "/", run_now, {});
  ASSERT_TRUE(alone);
  EXPECT_FALSE((*alone)->holds_name()) << "runs alone rather than on another user's folder";
  EXPECT_TRUE(fs::is_empty(own));
  struct stat st {};
  ASSERT_EQ(::lstat(own.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u) << "another user's folder is left as it is";
}

// A primary whose loop has ended never confirms a hand-over it will not show:
// the waiting launch becomes the primary once the old one lets go.
TEST(SingleInstance, AnEndedLoopTakesNoHandOver) {
  testing::TempDir dir;
  ::chmod(dir.path().c_str(), 0700);
  testing::EnvGuard runtime("XDG_RUNTIME_DIR", dir.path().string());
  const std::string id = test_identifier();

  // The old primary's UI queue: its loop has stopped running tasks.
  std::mutex queue_mutex;
  std::deque<std::function<void()>> queue;
  std::condition_variable posted;
  Received received;
  auto first = SingleInstance::acquire(
      id, {}, "/",
      [&](std::function<void()> task) {
        std::lock_guard<std::mutex> lock(queue_mutex);
        queue.push_back(std::move(task));
        posted.notify_all();
      },
      received.receiver());
  ASSERT_TRUE(first);

  auto second = std::async(std::launch::async, [&] { return SingleInstance::acquire(id, {"late"}, "/", run_now, {}); });
  {
    std::unique_lock<std::mutex> lock(queue_mutex);
    ASSERT_TRUE(posted.wait_for(lock, std::chrono::seconds(10), [&] { return !queue.empty(); }));
  }
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
      << "no answer while the hand-over waits for the UI thread";
  (*first)->release();
  auto late = second.get();
  ASSERT_TRUE(late) << "the launch runs as the primary instead";
  EXPECT_TRUE((*late)->holds_name());
  // The task left in the old queue does nothing when it runs after all.
  for (auto& task : queue) task();
  EXPECT_EQ(received.count, 0);
}

}  // namespace
}  // namespace keltrove::framework
