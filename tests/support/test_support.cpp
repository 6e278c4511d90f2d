/*
 * Test helpers that create and remove temporary folders, set environment variables for one scope,
 * own and reap child processes, read and write files, and run shell commands. TempDir, EnvGuard
 * and ChildGuard each undo their change in the destructor, so a test that returns early after a
 * failed assertion still cleans up. The remaining functions are stateless. They build byte
 * patterns and a child client's environment and picked-folder record, list mounts, poll a
 * condition and check read access as the user nobody.
 */
#include "support/test_support.hpp"

#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace keltrove::testing {

TempDir::TempDir() {
  const char* root = std::getenv("KT_TEST_TMP");
  // KT_TEST_TMP, when set, replaces the default base, which is a tmp folder under the build tree
  // fixed at compile time.
  std::filesystem::path base = root != nullptr ? root : KT_TEST_BINARY_DIR "/tmp";
  std::filesystem::create_directories(base);
  std::random_device rd;
  // create_directory returns false when the name already exists, so a clash with another test just
  // draws a new random name. After 100 clashes the constructor throws and no TempDir exists.
  for (int i = 0; i < 100; ++i) {
    auto candidate = base / ("t" + std::to_string(rd()));
    if (std::filesystem::create_directory(candidate)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("could not create a temporary folder");
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing when the folder cannot be removed.
  // Everything below path_ goes with it.
  std::filesystem::remove_all(path_, ec);
}

EnvGuard::EnvGuard(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // The old value is captured before anything changes, so the destructor can restore it. A
  // variable that was absent leaves old_ empty, and the destructor unsets it again.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

EnvGuard::~EnvGuard() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

void ChildGuard::reset(pid_t pid) {
  // The child is killed before it is reaped, so the wait cannot block on a child that would never
  // end. Retrying on EINTR keeps a signal from leaving an unreaped zombie.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  pid_ = pid;
}

int ChildGuard::wait() {
  int status = 0;
  if (pid_ > 0) {
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // Ownership ends even when nothing was owned or waitpid failed; in those cases the status
  // returned stays 0.
  pid_ = -1;
  return status;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  // A file that cannot be opened adds no bytes, so the result is an empty string rather than an
  // error.
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  // The parent folders are made first so a write to a fresh nested path succeeds. Any existing
  // content is truncated.
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string pattern(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  // Every byte is below 251. With seed 7, byte 3 is 21, and byte 4099 gets an extra 1 from i /
  // 4099 before the modulo.
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * seed + i / 4099) % 251);
  return out;
}

std::map<std::string, std::string> child_client_env(const std::filesystem::path& root) {
  // Only runtime/ is created here and closed to the owner (0700). appdata/ and profile/ are named
  // but left for the client or other helpers to make.
  std::filesystem::create_directories(root / "runtime");
  ::chmod((root / "runtime").c_str(), 0700);
  return {{"APPDATA", (root / "appdata").string()},
          {"USERPROFILE", (root / "profile").string()},
          {"XDG_RUNTIME_DIR", (root / "runtime").string()}};
}

void record_picked_folders(const std::filesystem::path& root, const std::vector<std::filesystem::path>& folders) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& folder : folders) {
    std::filesystem::create_directories(folder);
    // canonical needs the folder to exist, hence the create_directories call just before it. The
    // record then holds resolved real paths rather than the paths as given.
    list.push_back(std::filesystem::canonical(folder).string());
  }
  const std::filesystem::path record = root / "appdata" / "keltrove-desktop-client" / "picked-folders.json";
  // The record is a JSON object {"folders": [...]}, written through write_file so its parent
  // folders exist, and then closed to the owner with 0600.
  write_file(record, nlohmann::json{{"folders", list}}.dump());
  ::chmod(record.c_str(), 0600);
}

std::vector<std::string> mounts_below(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  std::ifstream mounts("/proc/self/mounts");
  for (std::string line; std::getline(mounts, line);) {
    std::istringstream fields(line);
    std::string source, target;
    fields >> source >> target;
    // The second whitespace-separated field of each mounts line is the target. rfind at position 0
    // is a prefix test, so the folder itself and anything starting with its text are kept.
    if (target.rfind(folder.string(), 0) == 0) out.push_back(target);
  }
  return out;
}

int sh(const std::string& command) {
  const int status = std::system(command.c_str());
  // A command killed by a signal has no exit code, so it gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds within) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (!done()) {
    // done is tested before the clock, so a condition already true returns at once. Polling runs
    // every 10 ms, and one last test follows the check that finds the deadline passed.
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::optional<bool> nobody_can_read(const std::filesystem::path& path) {
  // Without root, or without runuser on the system, the question cannot be asked, and the result
  // is empty.
  if (::geteuid() != 0 || std::system("command -v runuser >/dev/null 2>&1") != 0) return std::nullopt;
  // The path reaches sh as $1 so it stays one argument. A folder counts as readable when ls
  // succeeds, a file when head reads a byte, and exit status 0 means readable.
  const std::string command = "runuser -u nobody -- sh -c 'if [ -d \"$1\" ]; then ls \"$1\"; else head -c1 \"$1\"; fi' "
                              "sh " + quoted(path) + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

}  // namespace keltrove::testing
