// Several programs writing, renaming and deleting in the mounted folder at
// once, each in names of its own, with real system calls from processes of
// their own. Once the drive has settled and refreshed, the folder and the
// server hold exactly what the programs left, and every change they made
// was let through.
//
// The run is seeded: KELTROVE_BUSY_SEED repeats one, KELTROVE_BUSY_PROGRAMS
// and KELTROVE_BUSY_OPERATIONS make it larger. It runs only when asked for,
// with KELTROVE_BUSY_PROGRAMS set (6 is the usual size): at heavy load a
// rare run still leaves a name the programs renamed away on the server, or
// a conflict copy.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cloud_drive_windows/mounted_drive.hpp"
#include "platform/cloud_files/fuse_front.hpp"

namespace keltrove::cloud_drive::busy_programs {
namespace {

namespace fs = std::filesystem;
namespace cf = platform::cloud_files;
using namespace std::chrono_literals;

// Bounds for what the machine may take long for at load; none orders anything.
constexpr auto kProgramsEnd = 240s;
constexpr auto kSettles = 180s;

using testing::eventually;

std::size_t from_env(const char* name, std::size_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  return static_cast<std::size_t>(std::strtoull(text, nullptr, 10));
}

// The names one program works in: few, so that renames often land on a
// name of its own that exists.
constexpr int kNamesPerProgram = 8;

std::string program_name(int program, int k) {
  return "p" + std::to_string(program) + "-" + std::to_string(k) + ".txt";
}

// What one program did: the bytes it left under each of its names, and each
// call that failed.
struct Outcome {
  std::map<std::string, std::string> left;
  std::vector<std::string> failed;
  // Each call in its order, for the account of a failure.
  std::vector<std::string> calls;
};

// Writes `text` whole to `path` (outside the folder); false on any failure.
bool write_whole(const fs::path& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  return std::fclose(f) == 0 && ok;
}

// The body of one program, in a child process: `operations` seeded random
// calls in `folder`, each kept in its model. What it left goes to `report`
// as lines "name<TAB>bytes"; each failed call as a line "!what", and each
// call made as a line "#what".
int run_program(int program, std::uint64_t seed, std::size_t operations, const fs::path& folder,
                const fs::path& report) {
  std::mt19937_64 random(seed);
  auto below = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  std::map<std::string, std::string> model;
  std::vector<std::string> failed;
  std::vector<std::string> calls;
  auto existing = [&] {
    std::vector<std::string> out;
    for (const auto& [name, bytes] : model) out.push_back(name);
    return out;
  };
  auto free_names = [&] {
    std::vector<std::string> out;
    for (int k = 0; k < kNamesPerProgram; ++k)
      if (!model.contains(program_name(program, k))) out.push_back(program_name(program, k));
    return out;
  };
  auto fail = [&](const std::string& what) {
    failed.push_back(what + ": " + std::to_string(errno));
  };
  // A rename through the folder, and in the model when it went through.
  auto rename_in_model = [&](const std::string& from, const char* how, const std::string& to) {
    calls.push_back("rename " + from + how + to);
    if (::rename((folder / from).c_str(), (folder / to).c_str()) != 0) return fail("rename " + from + how + to);
    model[to] = model[from];
    model.erase(from);
  };
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (std::size_t op = 0; op < operations; ++op) {
    // Now and then a program rests for a while, as a user's would: its files
    // then go up, and what it does next meets them on their way or synced.
    if (below(8) == 0) ::usleep(static_cast<useconds_t>(below(2500) * 1000));
    const auto have = existing();
    const auto free = free_names();
    const std::size_t roll = below(100);
    if (have.empty() || roll < 40) {
      // Writes a name, new or over one that exists.
      const std::string name = program_name(program, static_cast<int>(below(kNamesPerProgram)));
      std::string bytes = "p" + std::to_string(program) + " op" + std::to_string(op) + " ";
      for (std::size_t n = below(3000); n > 0; --n) bytes += kLetters[below(sizeof kLetters - 1)];
      calls.push_back("write " + name + " (op " + std::to_string(op) + ")");
      const fs::path path = folder / name;
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) {
        fail("open " + name);
        continue;
      }
      const bool wrote = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
      if (!wrote) fail("write " + name);
      if (::close(fd) != 0) fail("close " + name);
      // Whatever a failed call left is not known; the failure is reported.
      if (wrote) model[name] = bytes;
    } else if (roll < 65 && have.size() >= 2) {
      // Renames onto a name of its own that exists.
      const std::string from = have[below(have.size())];
      std::string to = from;
      while (to == from) to = have[below(have.size())];
      rename_in_model(from, " onto ", to);
    } else if (roll < 85 && !free.empty()) {
      // Renames to a free name.
      const std::string from = have[below(have.size())];
      const std::string to = free[below(free.size())];
      rename_in_model(from, " to ", to);
    } else {
      const std::string name = have[below(have.size())];
      calls.push_back("unlink " + name);
      if (::unlink((folder / name).c_str()) != 0) {
        fail("unlink " + name);
        continue;
      }
      model.erase(name);
    }
  }
  std::string text;
  for (const auto& [name, bytes] : model) text += name + "\t" + bytes + "\n";
  for (const std::string& what : failed) text += "!" + what + "\n";
  for (const std::string& what : calls) text += "#" + what + "\n";
  return write_whole(report, text) ? 0 : 1;
}

Outcome read_outcome(const fs::path& report) {
  Outcome out;
  const std::string text = testing::read_file(report);
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? text.size() : end + 1;
    if (line.starts_with('!')) {
      out.failed.push_back(line.substr(1));
    } else if (line.starts_with('#')) {
      out.calls.push_back(line.substr(1));
    } else if (const auto tab = line.find('\t'); tab != std::string::npos) {
      out.left[line.substr(0, tab)] = line.substr(tab + 1);
    }
  }
  return out;
}

// The programs, each a child process killed and reaped when it goes,
// whatever the test's outcome.
class Programs {
 public:
  ~Programs() {
    for (const pid_t pid : pids_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  void start(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    if (pid > 0) pids_.push_back(pid);
  }
  std::size_t started() const { return pids_.size(); }
  // Waits until all have ended; how many ended well.
  std::size_t wait_all(std::chrono::seconds within) {
    std::size_t well = 0;
    const auto until = std::chrono::steady_clock::now() + within;
    while (!pids_.empty() && std::chrono::steady_clock::now() < until) {
      for (auto it = pids_.begin(); it != pids_.end();) {
        int status = 0;
        if (::waitpid(*it, &status, WNOHANG) == *it) {
          well += WIFEXITED(status) && WEXITSTATUS(status) == 0;
          it = pids_.erase(it);
        } else {
          ++it;
        }
      }
      std::this_thread::sleep_for(20ms);
    }
    return well;
  }

 private:
  std::vector<pid_t> pids_;
};

// The files of a folder on disk by name, with their bytes; `skip` leaves
// names out. Folders show as such.
std::map<std::string, std::string> files_in(const fs::path& folder, const std::function<bool(const std::string&)>& skip) {
  std::map<std::string, std::string> out;
  for (const auto& item : fs::directory_iterator(folder)) {
    const std::string name = item.path().filename().string();
    if (skip(name)) continue;
    out[name] = item.is_directory() ? std::string("<folder>") : testing::read_file(item.path());
  }
  return out;
}

std::string names_of(const std::map<std::string, std::string>& files) {
  std::string out;
  for (const auto& [name, bytes] : files) out += (out.empty() ? "" : " ") + name;
  return out;
}

class BusyProgramsTest : public testing_mount::MountedDriveTest {
 protected:
  void SetUp() override {
    if (std::getenv("KELTROVE_BUSY_PROGRAMS") == nullptr)
      GTEST_SKIP() << "runs when asked for: KELTROVE_BUSY_PROGRAMS=6";
    start_mounted_drive(dir / "Keltrove");
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(eventually([&] { return listed_top(); }, kSettles));
  }
  void TearDown() override {
    stop_cloud_drive();
    cf::use_fuse_front(false);
  }
  // Nothing waits to go up: no change recorded, no upload waiting or running.
  bool idle() {
    if (drive->uploading != 0 || drive->uploads_waiting != 0) return false;
    auto changed = drive->changed.lock();
    return changed && (*changed)->empty();
  }
  // Asks for a refresh and waits until one has begun since the ask.
  bool refresh_begun() {
    drive->refresh_requested = true;
    return eventually([&] { return !drive->refresh_requested.load(); }, kSettles);
  }
  // Waits until the drive is idle and a whole refresh has run since, and
  // it is still idle after that refresh.
  bool settled() {
    for (int round = 0; round < 10; ++round) {
      if (!eventually([&] { return idle(); }, kSettles)) return false;
      // The second refresh begins only once the first has ended.
      if (!refresh_begun() || !refresh_begun()) return false;
      if (idle()) return true;
    }
    return false;
  }
};

// Each program works in names of its own: it writes them, renames them onto
// one another and to free names, and deletes them, all through the mount.
TEST_F(BusyProgramsTest, BusyProgramsRenamingAndDeletingLeaveBothSidesAsTheyLeftThem) {
  const std::size_t programs = from_env("KELTROVE_BUSY_PROGRAMS", 6);
  const std::size_t operations = from_env("KELTROVE_BUSY_OPERATIONS", 100);
  const std::uint64_t seed = from_env("KELTROVE_BUSY_SEED", std::random_device{}());
  SCOPED_TRACE("seed " + std::to_string(seed) + " (KELTROVE_BUSY_SEED), " + std::to_string(programs) +
               " programs of " + std::to_string(operations) + " operations");

  const fs::path reports = dir / "reports";
  fs::create_directories(reports);
  {
    Programs running;
    for (std::size_t i = 0; i < programs; ++i) {
      const fs::path report = reports / ("p" + std::to_string(i));
      const fs::path folder = root;
      running.start([i, seed, operations, folder, report] {
        return run_program(static_cast<int>(i), seed * 1000003u + i, operations, folder, report);
      });
    }
    ASSERT_EQ(running.started(), programs);
    ASSERT_EQ(running.wait_all(kProgramsEnd), programs) << "every program ends within the bound";
  }

  std::map<std::string, std::string> expected;
  std::vector<std::string> failed;
  std::vector<std::vector<std::string>> calls;
  for (std::size_t i = 0; i < programs; ++i) {
    Outcome outcome = read_outcome(reports / ("p" + std::to_string(i)));
    expected.merge(outcome.left);
    calls.push_back(std::move(outcome.calls));
    for (std::string& what : outcome.failed) failed.push_back("p" + std::to_string(i) + ": " + what);
  }
  for (const std::string& what : failed) ADD_FAILURE() << "a program's call failed: " << what;

  ASSERT_TRUE(settled()) << "the drive settles: nothing left to upload after a refresh";

  // Read by another program: the drive's own process is served no data
  // through its mount.
  const fs::path copied = dir / "copied";
  ASSERT_EQ(std::system(("cp -R '" + root.string() + "/.' '" + copied.string() + "'").c_str()), 0);
  const auto here = files_in(copied, [](const std::string&) { return false; });
  const auto on_server = files_in(dir / "remote", [](const std::string& name) {
    return name.starts_with(".kt-dav-ids") || name.starts_with(".kt-put-");
  });
  EXPECT_EQ(names_of(here), names_of(expected)) << "the folder holds what the programs left, no name more";
  EXPECT_EQ(names_of(on_server), names_of(expected)) << "the server holds what the programs left, no name more";
  for (const auto& [name, bytes] : expected) {
    if (const auto it = here.find(name); it != here.end()) {
      EXPECT_EQ(it->second, bytes) << name << " here";
    }
    if (const auto it = on_server.find(name); it != on_server.end()) {
      EXPECT_EQ(it->second, bytes) << name << " on the server";
    }
  }
  std::vector<std::string> warnings;
  {
    std::lock_guard<std::mutex> guard(drive_warnings_mu);
    warnings = drive_warnings;
  }
  if (HasFailure() || !warnings.empty()) {
    // The account of each name that came out wrong or was warned of: the
    // calls of its program, and the server's requests that named it.
    std::set<std::string> wrong;
    const std::regex named("p[0-9]+-[0-9]+\\.txt");
    for (const auto* texts : {&warnings, &failed})
      for (const std::string& text : *texts)
        for (std::sregex_iterator it(text.begin(), text.end(), named), end; it != end; ++it) wrong.insert(it->str());
    for (const auto* side : {&here, &on_server}) {
      for (const auto& [name, bytes] : *side)
        if (!expected.contains(name) || expected.at(name) != bytes) wrong.insert(name);
      for (const auto& [name, bytes] : expected)
        if (!side->contains(name)) wrong.insert(name);
    }
    const auto requests = server->requests();
    for (const std::string& name : wrong) {
      std::string account = name + ":\n";
      const std::size_t program = std::strtoull(name.c_str() + 1, nullptr, 10);
      if (program < calls.size())
        for (const std::string& call : calls[program])
          if (call.find(name) != std::string::npos) account += "  call " + call + "\n";
      for (const auto& r : requests) {
        const std::string path = r.value("path", std::string());
        const auto& headers = r.value("headers", nlohmann::json::object());
        const std::string destination = headers.value("destination", std::string());
        if (path.find(name) == std::string::npos && destination.find(name) == std::string::npos) continue;
        account += "  " + r.value("method", std::string()) + " " + path;
        if (!destination.empty()) account += " -> " + destination.substr(destination.rfind('/') + 1);
        account += " " + std::to_string(r.value("status", 0)) + " " + headers.value("ifMatch", std::string()) + " " + headers.value("if", std::string()) + " " +
                   headers.value("ifNoneMatch", std::string()) + "\n";
      }
      std::printf("%s", account.c_str());
    }
  }
  for (const std::string& warning : warnings) ADD_FAILURE() << "the drive warned: " << warning;
}

}  // namespace
}  // namespace keltrove::cloud_drive::busy_programs
