#pragma once
// What the tests of the drive folder share: the drive mounted over FUSE on a
// stand-in server, server files given their placeholders in the folder, and
// other programs (child processes) that hold a file open and go on with it
// when told.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cloud_drive_windows/cloud_drive.hpp"
#include "cloud_drive_windows/dav_client.hpp"
#include "cloud_drive_windows/listing.hpp"
#include "cloud_drive_windows/placeholder_toolkit.hpp"
#include "cloud_drive_windows/session.hpp"
#include "cloud_drive_windows/session_slots.hpp"
#include "platform/cloud_files/cloud_files.hpp"
#include "platform/cloud_files/fuse_front.hpp"
#include "support/stand_in_drive.hpp"
#include "support/test_support.hpp"

namespace keltrove::cloud_drive::testing_mount {

// Gives the server's file `name` its placeholder under `root`, marked in sync,
// with nothing on disk yet.
inline std::filesystem::path place_in_sync(const DavClient& dav, const std::filesystem::path& root,
                                           const std::string& name) {
  namespace cf = platform::cloud_files;
  auto entry = dav_propfind_entry(dav, RemoteComponents{name});
  EXPECT_TRUE(entry.has_value());
  cf::PlaceholderCreateInfo info;
  info.relative_file_name = name;
  info.fs_metadata = placeholder_fs_metadata(*entry);
  info.file_identity = placeholder_identity(*entry);
  info.flags = cf::kPlaceholderCreateFlagMarkInSync;
  auto made = cf::create_placeholders(root, std::span(&info, 1), cf::kCreateFlagNone);
  // A refresh may have made it from the same entry already.
  EXPECT_TRUE(made.has_value() || info.result == cf::kAlreadyExists) << made.error().text();
  return root / name;
}

// Reads `fd` from the start into a new file `out`, `size` bytes of `buf` at a
// time: the errno of a failed read, 0 at the end, -1 when `out` took less.
inline int copy_from_start(int fd, const std::filesystem::path& out, char* buf, std::size_t size) {
  const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int err = 0;
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buf, size, at);
    if (n < 0) err = errno;
    if (n <= 0) break;
    if (::write(o, buf, static_cast<std::size_t>(n)) != n) return -1;
    at += n;
  }
  return err;
}

// Another program: a child process running `body` with the end of a pipe the
// test tells it through and the end of one it reports through. Its first
// report is one byte, 1 once it holds what it opened; it ends with _exit.
class OtherProgram {
 public:
  explicit OtherProgram(const std::function<void(int told, int report)>& body) {
    int go[2];
    int report[2];
    if (::pipe(go) != 0) return;
    if (::pipe(report) != 0) {
      ::close(go[0]);
      ::close(go[1]);
      return;
    }
    child_ = ::fork();
    if (child_ == 0) {
      ::close(go[1]);
      ::close(report[0]);
      body(go[0], report[1]);
      ::_exit(0);
    }
    ::close(go[0]);
    ::close(report[1]);
    go_ = go[1];
    report_ = report[0];
    char opened = 0;
    opened_ = child_ > 0 && ::read(report_, &opened, 1) == 1 && opened == 1;
  }
  ~OtherProgram() {
    if (go_ >= 0) ::close(go_);
    if (report_ >= 0) ::close(report_);
    if (child_ > 0) {
      ::kill(child_, SIGKILL);
      ::waitpid(child_, nullptr, 0);
    }
  }
  OtherProgram(const OtherProgram&) = delete;
  OtherProgram& operator=(const OtherProgram&) = delete;

  bool opened() const { return opened_; }

 protected:
  // Tells it `message` and reads its answer of `size` bytes; false when
  // either falls short.
  bool tell(std::string_view message, void* answer, std::size_t size) {
    return ::write(go_, message.data(), message.size()) == static_cast<ssize_t>(message.size()) &&
           ::read(report_, answer, size) == static_cast<ssize_t>(size);
  }
  // Waits for it to end: true when it exited with 0.
  bool ended_well() {
    int status = 0;
    ::waitpid(child_, &status, 0);
    child_ = -1;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  // Tells it to go on and reads the errno it reports; none when it did not
  // get that far. It has ended then.
  std::optional<int> go_on_and_end() {
    int err = -1;
    if (!tell(std::string_view("\x01", 1), &err, sizeof err)) return std::nullopt;
    if (!ended_well()) return std::nullopt;
    return err;
  }

 private:
  pid_t child_ = -1;
  int go_ = -1;
  int report_ = -1;
  bool opened_ = false;
};

// The drive folder mounted over FUSE on a stand-in server in a folder of
// the test's own; the warnings the drive logs are kept. Tests skip where
// FUSE cannot mount.
class MountedDriveTest : public ::testing::Test {
 protected:
  ~MountedDriveTest() override {
    std::lock_guard<std::mutex> guard(alive_->mu);
    alive_->gone = true;
  }
  // Starts the drive on `folder` (the server too, the first time), with the
  // loop on `clock` when one is given.
  void start_mounted_drive(const std::filesystem::path& folder, std::optional<DriveClock> clock = std::nullopt) {
    namespace cf = platform::cloud_files;
    if (auto ok = cf::fuse_available(); !ok) GTEST_SKIP() << ok.error();
    if (!server) server.emplace(dir / "Keltrove", dir / "remote", dir / "work");
    cf::use_fuse_front(true);
    CloudDriveConfig config;
    config.folder = folder;
    config.session_secret = server->secret();
    config.account = "default";
    config.display_name = "Keltrove";
    config.version = "1.1.3";
    config.port = server->port();
    if (clock) config.clock = *clock;
    if (upload_stalled_after) config.upload_stalled_after = *upload_stalled_after;
    config.log_sink = std::make_shared<const DriveLogFunction>(
        [this, alive = alive_](const std::string& level, const std::string& text) {
          // An upload left waiting on the server may log once the test is gone.
          std::lock_guard<std::mutex> still(alive->mu);
          if (alive->gone) return;
          if (log_hook) log_hook(level, text);
          if (level != "warning") return;
          std::lock_guard<std::mutex> guard(drive_warnings_mu);
          drive_warnings.push_back(text);
        });
    auto started = start_cloud_drive(std::move(config));
    if (!started && started.error().find("no permission to mount") != std::string::npos)
      GTEST_SKIP() << "mounting is not permitted here: " << started.error();
    ASSERT_TRUE(started.has_value()) << started.error();
    root = *started;
    drive = current_drive();
  }
  // Listings of the top folder served so far: each refresh asks for one.
  std::size_t top_listings() {
    std::size_t n = 0;
    for (const auto& r : server->requests()) n += r.value("method", "") == "PROPFIND" && r.value("path", "") == "/";
    return n;
  }
  // Whether the server has been asked for its top folder's listing.
  bool listed_top() { return top_listings() > 0; }
  std::filesystem::path placeholder_for(const std::string& name) { return place_in_sync(drive->dav, root, name); }

  // Set before the drive starts: a shorter wait for an unanswered upload,
  // and what the drive's log sink does first with every line.
  std::optional<std::chrono::milliseconds> upload_stalled_after;
  std::function<void(const std::string& level, const std::string& text)> log_hook;
  testing::TempDir dir;
  testing::EnvGuard registry{"KELTROVE_CLOUD_FILES_REGISTRY", (dir / "registry.json").string()};
  testing::EnvGuard backing{"KELTROVE_CLOUD_FILES_BACKING", (dir / "backing").string()};
  testing::EnvGuard profile{"USERPROFILE", (dir / "profile").string()};
  std::optional<testing::StandInDrive> server;
  // What the drives started here reported through their log sink.
  std::mutex drive_warnings_mu;
  std::vector<std::string> drive_warnings;
  std::filesystem::path root;
  std::shared_ptr<CloudDrive> drive;

 private:
  // Whether the test still lives, for the drive's log sink.
  struct Alive {
    std::mutex mu;
    bool gone = false;
  };
  std::shared_ptr<Alive> alive_ = std::make_shared<Alive>();
};

}  // namespace keltrove::cloud_drive::testing_mount
