// Kill drills with the real client called like a page: killed (SIGKILL)
// while it writes a download, while its drive server runs and while the
// cloud drive hydrates a file, then started again. What the user finds is
// never a mix, no child holding a key outlives the client, and the next
// start works.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <random>
#include <thread>

#include "cloud_drive_windows/placeholder_toolkit.hpp"
#include "drills/drill_client.hpp"
#include "platform/cloud_files/fuse_front.hpp"

namespace keltrove::drills {
namespace {

namespace fs = std::filesystem;
using base::Json;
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
  const fs::path downloads = dir.path() / "Downloads";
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

// ---------------------------------------------------------------- the cloud drive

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

}  // namespace
}  // namespace keltrove::drills
