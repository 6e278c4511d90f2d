#pragma once
// Helpers shared by the test suites.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace keltrove::testing {

// A fresh folder under the build tree (tmpfs lacks user xattrs), removed at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets (or, with nullopt, unsets) an environment variable for one scope.
class EnvGuard {
 public:
  EnvGuard(std::string name, std::optional<std::string> value);
  ~EnvGuard();
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Owns a child process of the test: when the scope ends, however it ends (a
// failed assertion returns early), a child still running is killed and
// reaped. Left running, it would hold the test runner's output open, and the
// runner would wait for it.
class ChildGuard {
 public:
  explicit ChildGuard(pid_t pid = -1) : pid_(pid) {}
  ~ChildGuard() { reset(); }
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;

  pid_t get() const { return pid_; }
  // Kills and reaps the child it owns, then owns `pid`.
  void reset(pid_t pid = -1);
  // Waits for the child to end and gives its wait status; it is no longer owned.
  int wait();
  // The test reaped the child itself: no longer owned.
  void release() { pid_ = -1; }

 private:
  pid_t pid_;
};

std::string read_file(const std::filesystem::path& path);

// The environment of a client started as a child in `root`: its own data
// folder (appdata/), profile (profile/) and private runtime folder (runtime/,
// created here), so that it shares no file or single-instance name.
std::map<std::string, std::string> child_client_env(const std::filesystem::path& root);
// That client's record of the folders the user picked in its dialogs in an
// earlier run: each folder is made and kept by its real path.
void record_picked_folders(const std::filesystem::path& root, const std::vector<std::filesystem::path>& folders);
void write_file(const std::filesystem::path& path, const std::string& bytes);

// Bytes that differ at every offset, so a piece in the wrong place shows.
std::string pattern(std::size_t size, unsigned seed = 7);
// The mount points at or below `folder`, from /proc/self/mounts.
std::vector<std::string> mounts_below(const std::filesystem::path& folder);

// Runs `command` in a shell, another program with real system calls: its exit
// status, -1 when it did not exit.
int sh(const std::string& command);
// `path` in single quotes, as one word of a shell command.
std::string quoted(const std::filesystem::path& path);
// Polls `done` until it holds, for up to `within`; the result tells whether it
// came true.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds within);

// Whether the user nobody can read the file (or list the folder) at `path`,
// tried as that user would: none where this process cannot run a program as
// another user (only root can).
std::optional<bool> nobody_can_read(const std::filesystem::path& path);

}  // namespace keltrove::testing
