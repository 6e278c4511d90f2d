// Kill drills with the real client called like a page: killed (SIGKILL)
// while it writes a download, while its drive server runs and while the
// cloud drive hydrates a file, then started again. What the user finds is
// never a mix, no child holding a key outlives the client, and the next
// start works.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>

#include <fstream>
#include <future>
#include <sstream>
#include <random>
#include <thread>

#include "cloud_drive_windows/placeholder_toolkit.hpp"
#include "cloud_drive_windows/uploads.hpp"
#include "drills/drill_client.hpp"
#include "platform/cloud_files/fuse_front.hpp"

namespace keltrove::drills {
namespace {

namespace fs = std::filesystem;
using base::Json;
using testing::mounts_below;
using testing::TempDir;

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 3; ++k) v = v << 8 | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    for (std::size_t k = 0; k < 4; ++k) out.push_back(k <= n ? kAlphabet[(v >> (18 - 6 * k)) & 63] : '=');
  }
  return out;
}

// Bytes that differ at every offset, so a piece in the wrong place shows.
std::string pattern(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * seed + i / 4093) % 251);
  return out;
}

bool alive(pid_t pid) {
  // A zombie counts as gone: it holds nothing any more.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  if (text.empty()) return false;
  const auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() || text[close + 2] != 'Z';
}

bool wait_gone(pid_t pid) {
  const auto deadline = Clock::now() + kWait;
  while (alive(pid) && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return !alive(pid);
}

std::vector<Json> json_lines(const fs::path& file) {
  std::vector<Json> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(Json::parse(line, nullptr, false));
  }
  return out;
}

// ---------------------------------------------------------------- downloads

// The page writes a download chunk by chunk; the client is killed at random
// moments. Whatever is on disk is the start of the download, byte for byte
// (never other bytes and never more than was sent), every chunk the client
// confirmed is in it, and a new run does not take the path as prepared.
TEST(KillDrill, ADownloadKilledMidChunkHoldsOnlyTheBytesSentSoFar) {
  constexpr std::size_t kChunk = 2u << 20;
  constexpr std::size_t kChunks = 6;
  const std::string content = pattern(kChunk * kChunks, 13);
  std::vector<std::string> encoded;
  for (std::size_t i = 0; i < kChunks; ++i) encoded.push_back(base64(std::string_view(content).substr(i * kChunk, kChunk)));

  TempDir dir;
  // The user's download folder in the client's profile.
  const fs::path downloads = dir.path() / "profile" / "Downloads";
  std::mt19937 random(20261215);
  std::chrono::microseconds whole{0};
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    fs::remove_all(downloads);
    std::atomic<std::size_t> confirmed{0};
    std::string path;
    {
      DrillClient client(dir.path());
      const Reply prepared = client.call("prepare_download_target", {{"fileName", "report.bin"}, {"directory", downloads.string()}});
      ASSERT_TRUE(prepared.ok) << prepared.value;
      path = prepared.value.get<std::string>();
      std::thread page([&] {
        try {
          for (std::size_t i = 0; i < kChunks; ++i) {
            const Reply r = client.call("write_download_chunk", {{"path", path}, {"dataBase64", encoded[i]}, {"append", i > 0}});
            if (!r.ok) return;
            confirmed = i + 1;
          }
        } catch (const std::exception&) {
          // Killed: no reply comes.
        }
      });
      const auto began = Clock::now();
      if (round == 0) {
        // The first round runs to the end, to know how long a download takes.
        page.join();
        whole = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - began);
        ASSERT_EQ(confirmed, kChunks);
        ASSERT_EQ(testing::read_file(path), content);
        continue;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<long>(0, whole.count())(random)));
      client.kill();
      page.join();
    }
    const std::string on_disk = testing::read_file(path);
    EXPECT_LE(on_disk.size(), content.size());
    EXPECT_GE(on_disk.size(), confirmed * kChunk) << "a confirmed chunk is on disk";
    EXPECT_TRUE(on_disk == std::string_view(content).substr(0, on_disk.size())) << "the file is the start of the download";

    // A new run knows nothing of the old target: the page cannot carry on
    // writing it as if it had been prepared, and a new download of the same
    // name goes beside it.
    DrillClient again(dir.path());
    const Reply write = again.call("write_download_chunk", {{"path", path}, {"dataBase64", "aGk="}, {"append", true}});
    EXPECT_FALSE(write.ok);
    EXPECT_EQ(write.value, "Target path was not prepared by the desktop client.");
    const Reply fresh = again.call("prepare_download_target", {{"fileName", "report.bin"}, {"directory", downloads.string()}});
    ASSERT_TRUE(fresh.ok) << fresh.value;
    if (fs::exists(path)) {
      EXPECT_NE(fresh.value.get<std::string>(), path);
      EXPECT_EQ(testing::read_file(path), on_disk) << "the partial file is left as it was";
    }
  }
}

// ---------------------------------------------------------------- the drive server

class DriveKillDrill : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path log = dir.path() / "drive.log";
  fs::path control = dir.path() / "drive-control.json";
  fs::path remote = dir.path() / "remote";

  void SetUp() override { fs::create_directories(remote); }

  // A client killed with its cloud drive mounted leaves the mount behind
  // until the next start; one the test itself ends is detached here.
  void TearDown() override {
    std::ifstream mounts("/proc/self/mounts");
    for (std::string line; std::getline(mounts, line);) {
      std::istringstream fields(line);
      std::string source, target;
      fields >> source >> target;
      if (target.rfind(dir.path().string(), 0) == 0) {
        (void)platform::ChildProcess::run_and_capture({.program = "fusermount3", .args = {"-u", "-z", target}});
      }
    }
  }

  std::map<std::string, std::string> env() const {
    return {{"KELTROVE_DRIVE_SCRIPT_PATH", std::string(KT_SOURCE_DIR) + "/tests/fixtures/webdav-server.mjs"},
            {"KT_FAKE_DAV_LOG", log.string()},
            {"KT_FAKE_DAV_CONTROL", control.string()},
            {"KT_FAKE_DAV_REMOTE_ROOT", remote.string()},
            // The layer's own bookkeeping stays in this test's folder.
            {"KELTROVE_CLOUD_FILES_REGISTRY", (dir.path() / "sync-roots.json").string()},
            {"KELTROVE_CLOUD_FILES_BACKING", (dir.path() / "backing").string()},
            {"XDG_DATA_HOME", (dir.path() / "data").string()}};
  }

  static Reply start_drive(DrillClient& client) {
    return client.call("start_webdav_drive",
                       {{"payload", {{"accountKey", "drill"}, {"apiToken", "drill-token-61c2"}, {"umkBase64", "ZHJpbGwta2V5"}}}});
  }

  std::vector<pid_t> server_pids() const {
    std::vector<pid_t> out;
    for (const Json& line : json_lines(log)) {
      if (line.value("event", "") == "start") out.push_back(line["pid"].get<pid_t>());
    }
    return out;
  }

  void faults(const Json& list) const {
    std::ofstream(control) << Json{{"faults", list}}.dump();
  }
};

// Killed while its drive server runs, the client leaves no server behind
// (the server holds the account's key), and the next client starts one again.
TEST_F(DriveKillDrill, AKilledClientLeavesNoDriveServerAndTheNextStartWorks) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    DrillClient client(dir.path(), env());
    const Reply started = start_drive(client);
    ASSERT_TRUE(started.ok) << started.value;
    ASSERT_EQ(started.value["running"], true);
    const auto servers = server_pids();
    ASSERT_EQ(servers.size(), static_cast<std::size_t>(round + 1));
    ASSERT_TRUE(alive(servers.back()));
    client.kill();
    EXPECT_TRUE(wait_gone(servers.back())) << "the drive server ended with its client";
  }
}

// The pid of the helper a stand-in started, once it has written it.
pid_t helper_pid(const fs::path& file) {
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("pid ", 0) == 0) return std::stoi(line.substr(4));
  }
  return -1;
}

// The drive server's helper (which ignores SIGTERM and the end of its
// input) holds the token and the master key as the server does. Killed, the
// client takes its server with it at once; the helper it could not reach
// is ended by the next start, before the page can ask for anything, through
// the record of the server's group, which only the user may read.
TEST_F(DriveKillDrill, AKilledClientsDriveHelperIsEndedByTheNextStart) {
  const fs::path helper_file = dir.path() / "drive-helper.txt";
  const fs::path record = dir.path() / "appdata" / "keltrove-desktop-client" / "drive-server.json";
  auto with_helper = env();
  with_helper["KT_FAKE_DAV_HELPER"] = helper_file.string();
  pid_t server = -1;
  pid_t helper = -1;
  {
    DrillClient client(dir.path(), with_helper);
    const Reply started = start_drive(client);
    ASSERT_TRUE(started.ok) << started.value;
    const auto until = Clock::now() + kWait;
    while ((helper = helper_pid(helper_file)) < 0 && Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_GT(helper, 0) << "the stand-in started its helper";
    server = server_pids().back();
    struct stat st{};
    ASSERT_EQ(::stat(record.c_str(), &st), 0) << "the server's group is recorded";
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    client.kill();
  }
  EXPECT_TRUE(wait_gone(server)) << "the drive server ended with its client";
  EXPECT_TRUE(alive(helper)) << "the helper outlives the server, which could not end it";

  DrillClient next(dir.path(), env());
  EXPECT_FALSE(alive(helper)) << "the next start ended the helper before its window came";
  EXPECT_FALSE(fs::exists(record));
  const Reply again = start_drive(next);
  ASSERT_TRUE(again.ok) << again.value;
  EXPECT_TRUE(next.call("stop_webdav_drive").ok);
  EXPECT_FALSE(fs::exists(record)) << "a stopped server leaves no record";
}

// ---------------------------------------------------------------- the cloud drive

// A client killed with its cloud drive mounted leaves a mount that answers
// nothing ("Transport endpoint is not connected"). The next start detaches
// it, so the folder is the plain one while no drive is connected.
TEST_F(DriveKillDrill, TheNextStartDetachesTheDeadMountOfAKilledClient) {
  if (auto ok = platform::cloud_files::fuse_available(); !ok) GTEST_SKIP() << ok.error();
  const fs::path folder = dir.path() / "profile" / "Keltrove";
  testing::write_file(remote / "note.txt", "on the server");
  {
    DrillClient client(dir.path(), env());
    ASSERT_TRUE(start_drive(client).ok);
    const Reply mounted = client.call("mount_webdav_drive");
    ASSERT_TRUE(mounted.ok) << mounted.value;
    ASSERT_EQ(mounted.value["cloudDrive"]["connected"], true);
    // Killed once the drive's first refresh has brought the placeholder.
    const auto listed = Clock::now() + kWait;
    while (!fs::exists(folder / "note.txt") && Clock::now() < listed) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(fs::exists(folder / "note.txt"));
    client.kill();
  }
  struct statvfs st{};
  ASSERT_NE(::statvfs(folder.c_str(), &st), 0);
  ASSERT_EQ(errno, ENOTCONN) << "the killed client left a dead mount";

  DrillClient next(dir.path(), env());
  EXPECT_EQ(::statvfs(folder.c_str(), &st), 0) << std::strerror(errno);
  EXPECT_TRUE(mounts_below(folder).empty());
  std::error_code ec;
  EXPECT_TRUE(fs::is_directory(folder, ec)) << ec.message();
  EXPECT_TRUE(fs::directory_iterator(folder, ec) == fs::directory_iterator()) << "empty while nothing is connected";
}

// Reads a whole file; an error (the mount gone with its client) ends it.
std::optional<std::string> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

std::optional<fs::path> find_file(const fs::path& folder, const std::string& name) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename() == name) return it->path();
  }
  return std::nullopt;
}

// The client is killed while a program reads a file of the cloud drive that
// is still being fetched. Afterwards no drive server is left; at the next
// start the stale mount is gone, the file does not claim to be whole, and
// reading it gives the server's bytes.
TEST_F(DriveKillDrill, AKilledHydrationLeavesAFileThatReadsRightNextTime) {
  if (auto ok = platform::cloud_files::fuse_available(); !ok) GTEST_SKIP() << ok.error();
  const std::string content = pattern(6u << 20, 29);
  testing::write_file(remote / "big.bin", content);
  const fs::path folder = dir.path() / "profile" / "Keltrove";
  const fs::path file = folder / "big.bin";

  pid_t server = -1;
  {
    DrillClient client(dir.path(), env());
    ASSERT_TRUE(start_drive(client).ok);
    const Reply mounted = client.call("mount_webdav_drive");
    ASSERT_TRUE(mounted.ok) << mounted.value;
    ASSERT_EQ(mounted.value["cloudDrive"]["connected"], true);
    server = server_pids().back();
    // The drive's first refresh brings the placeholder.
    const auto listed = Clock::now() + kWait;
    while (!fs::exists(file) && Clock::now() < listed) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(fs::exists(file)) << "the refresh brought the placeholder";

    // Half the body, then the server goes quiet: the fetch is in the middle.
    faults(Json::array({{{"method", "GET"}, {"path", "/big.bin"}, {"stallBody", true}}}));
    // The read fails when the client dies under it, possibly with an exception.
    std::thread reader([&] {
      try {
        (void)read_whole(file);
      } catch (const std::exception&) {
      }
    });
    const auto backing = dir.path() / "backing";
    const auto until = Clock::now() + kWait;
    for (;;) {
      auto held = find_file(backing, "big.bin");
      struct stat st{};
      if ((held && ::stat(held->c_str(), &st) == 0 && st.st_blocks > 0) || Clock::now() > until) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    client.kill();
    reader.join();
  }
  EXPECT_TRUE(wait_gone(server)) << "the drive server ended with its client";
  faults(Json::array());
  // The half-fetched file does not pass for a whole one.
  const auto held = find_file(dir.path() / "backing", "big.bin");
  ASSERT_TRUE(held.has_value());
  const auto state = cloud_drive::local_placeholder_state(*held);
  ASSERT_TRUE(state.has_value());
  EXPECT_TRUE(state->is_placeholder);
  EXPECT_TRUE(state->partial) << "the file is marked as not all on disk";

  DrillClient client(dir.path(), env());
  ASSERT_TRUE(start_drive(client).ok);
  const Reply mounted = client.call("mount_webdav_drive");
  ASSERT_TRUE(mounted.ok) << mounted.value;
  const auto read = read_whole(file);
  ASSERT_TRUE(read.has_value()) << "the file reads at the next start";
  EXPECT_EQ(read->size(), content.size());
  EXPECT_TRUE(*read == content) << "the file holds the server's bytes";
  EXPECT_TRUE(client.call("stop_webdav_drive").ok);
}

// ---------------------------------------------------------------- uploads and refreshes

// Waits until `done` holds; false when the bound passes first.
template <class Done>
bool poll_until(Done&& done) {
  const auto until = Clock::now() + kWait;
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class CloudDriveKillDrill : public DriveKillDrill {
 protected:
  fs::path folder = dir.path() / "profile" / "Keltrove";

  void SetUp() override {
    if (auto ok = platform::cloud_files::fuse_available(); !ok) GTEST_SKIP() << ok.error();
    DriveKillDrill::SetUp();
  }

  // Starts the drive server and the cloud drive; the sync root must connect.
  void mount(DrillClient& client) {
    const Reply started = start_drive(client);
    ASSERT_TRUE(started.ok) << started.value;
    const Reply mounted = client.call("mount_webdav_drive");
    ASSERT_TRUE(mounted.ok) << mounted.value;
    ASSERT_EQ(mounted.value["cloudDrive"]["connected"], true) << "the sync root is connected";
    // The stale mount of a killed client is gone: the folder is mounted once.
    EXPECT_EQ(mounts_below(folder).size(), 1u);
  }

  // The backing copy of a drive item: what the folder holds while no client runs.
  fs::path held(const std::string& name) const {
    auto found = find_file(dir.path() / "backing", name);
    return found ? *found : fs::path();
  }

  bool logged(const std::string& event, const std::string& method, const std::string& path) const {
    for (const Json& line : json_lines(log)) {
      if (line.value("event", "") == event && line.value("method", "") == method && line.value("path", "") == path)
        return true;
    }
    return false;
  }

  bool logged_status(const std::string& method, const std::string& path, const Json& status) const {
    for (const Json& line : json_lines(log)) {
      if (line.value("event", "") == "request" && line.value("method", "") == method &&
          line.value("path", "") == path && line["status"] == status)
        return true;
    }
    return false;
  }

  // Kills the client; its drive server ends with it, and its mount answers
  // nothing until the next start detaches it.
  void kill(DrillClient& client) {
    const pid_t server = server_pids().back();
    client.kill();
    EXPECT_TRUE(wait_gone(server)) << "the drive server ended with its client";
  }

  // Stops the drive as a user would: nothing stays mounted, no server runs.
  void stop(DrillClient& client) {
    const pid_t server = server_pids().back();
    EXPECT_TRUE(client.call("stop_webdav_drive").ok);
    EXPECT_TRUE(wait_gone(server)) << "the drive server ended";
    EXPECT_TRUE(mounts_below(dir.path()).empty()) << "nothing is left mounted";
  }

  // A file placeholder in sync whose content is all on disk.
  bool whole_and_in_sync(const std::string& name) const {
    const auto state = cloud_drive::local_placeholder_state(held(name));
    return state && state->is_placeholder && state->in_sync && !state->partial;
  }
};

// Files written into the drive folder are being uploaded when the client is
// killed; one upload has sent half the file. Every file keeps its bytes, the
// server never holds the half, and at the next start the sync root is
// connected again and the interrupted file is uploaded whole.
TEST_F(CloudDriveKillDrill, AKilledUploadLosesNoFileAndUploadsItWholeNextTime) {
  testing::write_file(remote / "kept.txt", "on the server before\n");
  const std::string big = pattern(5u << 20, 31);
  const std::string note = "a small note written beside it\n";
  {
    DrillClient client(dir.path(), env());
    mount(client);
    ASSERT_TRUE(poll_until([&] { return fs::exists(folder / "kept.txt"); })) << "the first refresh ran";
    faults(Json::array({{{"method", "PUT"}, {"path", "/big.bin"}, {"stallBody", true}}}));
    testing::write_file(folder / "big.bin", big);
    testing::write_file(folder / "note.txt", note);
    ASSERT_TRUE(poll_until([&] { return logged("stalled", "PUT", "/big.bin"); })) << "the upload is under way";
    kill(client);
  }
  faults(Json::array());
  // Nothing of the folder went with the client, and the half upload never
  // became the server's file.
  EXPECT_TRUE(testing::read_file(held("big.bin")) == big);
  EXPECT_EQ(testing::read_file(held("note.txt")), note);
  EXPECT_FALSE(fs::exists(remote / "big.bin") && testing::read_file(remote / "big.bin") != big)
      << "the server holds the whole file or none";

  DrillClient client(dir.path(), env());
  mount(client);
  ASSERT_TRUE(poll_until([&] {
    return fs::exists(remote / "big.bin") && fs::file_size(remote / "big.bin") == big.size() &&
           whole_and_in_sync("big.bin") && whole_and_in_sync("note.txt");
  })) << "both files are uploaded and in sync";
  EXPECT_TRUE(testing::read_file(remote / "big.bin") == big) << "the server holds the whole file";
  EXPECT_EQ(testing::read_file(remote / "note.txt"), note);
  const auto read = read_whole(folder / "big.bin");
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(*read == big) << "the folder still reads the bytes written";
  EXPECT_EQ(read_whole(folder / "kept.txt"), "on the server before\n");
  stop(client);
}

// A program is saving a large file over a synced one through the folder
// when the client is killed. The server keeps its version; at the next start
// the file is kept as the program left it, the user is told it was not
// uploaded, and nothing of it goes to the server.
TEST_F(CloudDriveKillDrill, AKilledSaveLeavesTheServersVersionAndTheCutFileIsKeptAndReported) {
  const std::string old_version = "the server's version\n";
  testing::write_file(remote / "big.bin", old_version);
  const std::string first = pattern(6u << 20, 37);
  const fs::path work = dir.path() / "save";
  fs::create_directories(work);
  testing::write_file(work / "first", first);
  testing::write_file(work / "second", pattern(6u << 20, 41));
  const fs::path gate = work / "gate";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  const auto q = [](const fs::path& p) { return "'" + p.string() + "'"; };
  {
    DrillClient client(dir.path(), env());
    mount(client);
    ASSERT_TRUE(poll_until([&] { return fs::exists(folder / "big.bin"); })) << "the first refresh ran";
    // One redirect, as a shell saves: half of the new version, then a wait.
    const std::string script = "{ cat " + q(work / "first") + " && : > " + q(work / "ready") + " && read go < " +
                               q(gate) + " && cat " + q(work / "second") + "; } > " + q(folder / "big.bin") +
                               " 2>/dev/null";
    auto save = std::async(std::launch::async, [script] { return std::system(script.c_str()); });
    ASSERT_TRUE(poll_until([&] { return fs::exists(work / "ready"); })) << "half the file is written";
    kill(client);
    std::ofstream(gate) << "go\n";
    EXPECT_NE(save.get(), 0) << "the program's save failed";
  }
  EXPECT_EQ(testing::read_file(remote / "big.bin"), old_version);
  EXPECT_TRUE(testing::read_file(held("big.bin")) == first) << "the file keeps what the program wrote";

  DrillClient client(dir.path(), env());
  mount(client);
  const std::string told = cloud_drive::cut_save_warning("big.bin");
  const auto last_error = [&] {
    const Reply status = client.call("get_webdav_drive_status");
    return status.value["cloudDrive"].value("lastError", "");
  };
  EXPECT_TRUE(poll_until([&] { return last_error() == told; })) << last_error();
  EXPECT_EQ(testing::read_file(remote / "big.bin"), old_version) << "the server keeps its version";
  EXPECT_FALSE(logged("request", "PUT", "/big.bin"));
  const auto read = read_whole(folder / "big.bin");
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(*read == first) << "the folder shows the file as it was left";
  stop(client);
}

// A refresh that brings many new items and a changed file is under way when
// the client is killed, first while the listing is still arriving, then
// while the new placeholders are being made. No file of the user's is lost
// or reverted (a hydrated one, an edited one, a new one not uploaded yet),
// and at the next start every placeholder reads the server's bytes.
TEST_F(CloudDriveKillDrill, AKilledRefreshLosesNoLocalFileAndLeavesPlaceholdersThatReadRight) {
  constexpr int kNew = 1000;
  const std::string kept = pattern(300000, 7);
  const std::string changed_before = "the changed file, first version\n";
  const std::string changed_after = "the changed file, as the server has it now, longer\n";
  const std::string edited = "edited here, not uploaded yet\n";
  const std::string mine = "made here, not uploaded yet\n";
  testing::write_file(remote / "kept.bin", kept);
  testing::write_file(remote / "changed.txt", changed_before);
  testing::write_file(remote / "edited.txt", "the server's version of the edited file\n");
  // The two local changes stay local until the last start.
  const Json held_uploads = Json::array({{{"method", "PUT"}, {"path", "/edited.txt"}, {"hang", true}},
                                         {{"method", "PUT"}, {"path", "/mine.txt"}, {"hang", true}}});
  {
    DrillClient client(dir.path(), env());
    mount(client);
    ASSERT_TRUE(poll_until([&] { return fs::exists(folder / "edited.txt"); })) << "the first refresh ran";
    EXPECT_TRUE(read_whole(folder / "kept.bin") == kept);
    EXPECT_EQ(read_whole(folder / "changed.txt"), changed_before);
    faults(held_uploads);
    testing::write_file(folder / "edited.txt", edited);
    testing::write_file(folder / "mine.txt", mine);
    ASSERT_TRUE(poll_until([&] { return logged_status("PUT", "/edited.txt", "hang") && logged_status("PUT", "/mine.txt", "hang"); }))
        << "both uploads were tried";
    kill(client);
  }

  // Meanwhile the server gains many items and a new version of a file.
  std::map<std::string, std::string> added;
  for (int i = 0; i < kNew; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "n%04d.txt", i);
    added[name] = "server item " + std::to_string(i) + "\n";
    testing::write_file(remote / name, added[name]);
  }
  testing::write_file(remote / "changed.txt", changed_after);

  // What the user made or fetched is there whatever the refresh got to.
  const auto nothing_lost = [&] {
    EXPECT_TRUE(testing::read_file(held("kept.bin")) == kept) << "the hydrated file keeps its bytes";
    EXPECT_TRUE(whole_and_in_sync("kept.bin"));
    EXPECT_EQ(testing::read_file(held("edited.txt")), edited) << "the local edit is kept";
    EXPECT_EQ(testing::read_file(held("mine.txt")), mine) << "the new local file is kept";
    // The changed file is the old version whole or the new one as a placeholder.
    const auto state = cloud_drive::local_placeholder_state(held("changed.txt"));
    ASSERT_TRUE(state.has_value());
    EXPECT_TRUE(state->is_placeholder);
    if (state->size == changed_before.size()) {
      EXPECT_TRUE(state->in_sync && !state->partial);
      EXPECT_EQ(testing::read_file(held("changed.txt")), changed_before);
    } else {
      EXPECT_EQ(state->size, changed_after.size());
      EXPECT_TRUE(state->in_sync);
    }
    // Each new item is there as a placeholder of the server's size, or not yet.
    const fs::path backing_root = held("kept.bin").parent_path();
    for (const auto& [name, bytes] : added) {
      const fs::path item = backing_root / name;
      if (!fs::exists(item)) continue;
      const auto s = cloud_drive::local_placeholder_state(item);
      ASSERT_TRUE(s.has_value()) << name;
      EXPECT_TRUE(s->is_placeholder && s->in_sync) << name << " is a placeholder";
      EXPECT_EQ(s->size, bytes.size()) << name;
    }
  };

  // Killed while the listing arrives.
  {
    faults(Json::array({held_uploads[0], held_uploads[1], {{"method", "PROPFIND"}, {"path", "/"}, {"stallBody", true}}}));
    DrillClient client(dir.path(), env());
    mount(client);
    ASSERT_TRUE(poll_until([&] { return logged("stalled", "PROPFIND", "/"); })) << "the refresh is reading the listing";
    kill(client);
  }
  nothing_lost();

  // Killed while the new placeholders are made.
  faults(held_uploads);
  {
    DrillClient client(dir.path(), env());
    mount(client);
    const fs::path backing_root = held("kept.bin").parent_path();
    ASSERT_TRUE(poll_until([&] {
      std::error_code ec;
      for (const auto& name : {"n0000.txt", "n0500.txt", "n0999.txt"}) {
        if (fs::exists(backing_root / name, ec)) return true;
      }
      return false;
    })) << "the refresh is making the new placeholders";
    kill(client);
  }
  nothing_lost();

  // The next start finishes the work.
  faults(Json::array());
  DrillClient client(dir.path(), env());
  mount(client);
  ASSERT_TRUE(poll_until([&] {
    return fs::exists(remote / "mine.txt") && testing::read_file(remote / "mine.txt") == mine &&
           testing::read_file(remote / "edited.txt") == edited && whole_and_in_sync("edited.txt") &&
           whole_and_in_sync("mine.txt");
  })) << "the local changes are uploaded";
  nothing_lost();
  const fs::path backing_root = held("kept.bin").parent_path();
  for (const auto& [name, bytes] : added) {
    EXPECT_TRUE(fs::exists(backing_root / name)) << name << " is shown";
    EXPECT_EQ(testing::read_file(remote / name), bytes) << "the server's " << name << " is untouched";
  }
  EXPECT_EQ(read_whole(folder / "changed.txt"), changed_after);
  EXPECT_TRUE(read_whole(folder / "kept.bin") == kept);
  EXPECT_EQ(read_whole(folder / "edited.txt"), edited);
  // A sample of the new items read through the folder.
  for (int i = 0; i < kNew; i += 97) {
    char name[32];
    std::snprintf(name, sizeof name, "n%04d.txt", i);
    EXPECT_EQ(read_whole(folder / name), added[name]) << name;
  }
  stop(client);
}

// Whether the folder watcher of process `pid` has got to the folder with
// inode `ino`: it watches it, or a thread of its watcher waits in the kernel
// (on a lookup through the process's own mount).
bool watcher_reached(pid_t pid, ino_t ino) {
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  char wanted[32];
  std::snprintf(wanted, sizeof wanted, " ino:%lx ", static_cast<unsigned long>(ino));
  std::error_code ec;
  for (fs::directory_iterator it(proc / "fdinfo", ec), end; !ec && it != end; it.increment(ec)) {
    std::ifstream info(it->path());
    for (std::string line; std::getline(info, line);)
      if (line.rfind("inotify ", 0) == 0 && line.find(wanted) != std::string::npos) return true;
  }
  for (fs::directory_iterator it(proc / "task", ec), end; !ec && it != end; it.increment(ec)) {
    std::ifstream comm(it->path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name != "kt-watch") continue;
    std::ifstream stat(it->path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'D') return true;
  }
  return false;
}

// A program renames a folder while the server leaves the move unanswered,
// and a refresh has just made a folder beside it, when the client is killed.
// The client ends by itself (no thread of it waits on its own mount), the
// folder then answers "not connected", and the next start mounts it again.
TEST_F(CloudDriveKillDrill, AClientKilledWhileARenameWaitsOnTheServerEndsAndTheNextStartWorks) {
  fs::create_directories(remote / "Docs");
  testing::write_file(remote / "Docs" / "a.txt", "in the folder\n");
  {
    // Ended after the client: until the client goes, nothing ends the
    // program's wait on its rename.
    testing::ChildGuard renaming;
    DrillClient client(dir.path(), env());
    mount(client);
    ASSERT_TRUE(poll_until([&] { return fs::exists(folder / "Docs"); })) << "the first refresh ran";
    faults(Json::array({{{"method", "MOVE"}, {"path", "/Docs"}, {"hang", true}}}));
    // The program waits on the rename, the rename on the server.
    renaming.reset(::fork());
    ASSERT_GE(renaming.get(), 0);
    if (renaming.get() == 0) {
      ::execlp("mv", "mv", (folder / "Docs").c_str(), (folder / "Renamed").c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ASSERT_TRUE(poll_until([&] { return logged_status("MOVE", "/Docs", "hang"); })) << "the move waits on the server";
    // The drive's next refresh (at most a minute on) makes it meanwhile.
    fs::create_directories(remote / "Made");
    const auto made = [&] {
      const fs::path found = held("Made");
      return !found.empty() && fs::is_directory(found);
    };
    ASSERT_TRUE(poll_until(made)) << "the refresh made the new folder";
    struct stat made_st{};
    ASSERT_EQ(::stat(held("Made").c_str(), &made_st), 0);
    ASSERT_TRUE(poll_until([&] { return watcher_reached(client.pid(), made_st.st_ino); }))
        << "the folder watcher got to the new folder";
    const pid_t server = server_pids().back();
    EXPECT_TRUE(client.kill()) << "the killed client ended by itself";
    EXPECT_TRUE(wait_gone(server)) << "the drive server ended with its client";
    struct statvfs st{};
    EXPECT_NE(::statvfs(folder.c_str(), &st), 0);
    EXPECT_EQ(errno, ENOTCONN) << std::strerror(errno);
  }
  faults(Json::array());

  DrillClient client(dir.path(), env());
  mount(client);
  EXPECT_TRUE(poll_until([&] { return read_whole(folder / "Docs" / "a.txt") == "in the folder\n"; }));
  EXPECT_TRUE(fs::is_directory(folder / "Made"));
  stop(client);
}

}  // namespace
}  // namespace keltrove::drills
