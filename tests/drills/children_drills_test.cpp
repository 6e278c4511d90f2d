// Drills on the children that hold the user's keys, with the real client
// called like a page: a sync daemon left by a client that quit is ended by
// the next one; SIGTERM stops the drives as Quit does; stopping a child ends
// what it started too.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <thread>

#include "drills/drill_client.hpp"
#include "platform/cloud_files/fuse_front.hpp"

namespace keltrove::drills {
namespace {

namespace fs = std::filesystem;
using base::Json;
using testing::mounts_below;
using testing::TempDir;

const std::string kFixtures = std::string(KT_SOURCE_DIR) + "/tests/fixtures";

bool alive(pid_t pid) {
  // A zombie counts as gone: it holds nothing any more.
  const auto stat = platform::read_process_stat(pid);
  return stat && stat->state != 'Z';
}

template <class Done>
bool poll_until(Done&& done) {
  const auto until = Clock::now() + kWait;
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

bool wait_gone(pid_t pid) {
  return poll_until([&] { return !alive(pid); });
}

std::vector<Json> json_lines(const fs::path& file) {
  std::vector<Json> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(Json::parse(line, nullptr, false));
  }
  return out;
}

// The helper a stand-in started: its pid once it has written it, and
// whether it was asked to end (SIGTERM) before it was made to.
struct Helper {
  pid_t pid = -1;
  bool asked = false;
};
Helper read_helper(const fs::path& file) {
  Helper out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("pid ", 0) == 0) out.pid = std::stoi(line.substr(4));
    if (line == "term") out.asked = true;
  }
  return out;
}

// The processes of this user whose environment holds `secret` (those whose
// environment this user may read), for a check that no key outlived its client.
std::vector<pid_t> processes_holding(const std::string& secret) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(it->path() / "environ", std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (text.find(secret) != std::string::npos) out.push_back(std::stoi(name));
  }
  return out;
}

std::string pids_text(const std::vector<pid_t>& pids) {
  std::string out;
  for (pid_t pid : pids) out += " " + std::to_string(pid);
  return out;
}

class ChildrenDrill : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path calls = dir.path() / "calls.jsonl";
  fs::path drive_log = dir.path() / "drive.log";
  fs::path net_log = dir.path() / "net.log";
  fs::path remote = dir.path() / "remote";
  fs::path sync_dir = dir.path() / "profile" / ".keltrove-sync";

  void SetUp() override {
    fs::create_directories(remote);
    // The user picked the sync folder in an earlier run.
    testing::record_picked_folders(dir.path(), {dir.path() / "sync folder"});
  }

  // A client killed with its cloud drive mounted leaves the mount behind;
  // one a drill leaves is detached here.
  void TearDown() override {
    for (const auto& target : mounts_below(dir.path())) {
      (void)platform::ChildProcess::run_and_capture({.program = "fusermount3", .args = {"-u", "-z", target}});
    }
    // A daemon a failed drill left behind, still the one that runs on this
    // drill's files, does not outlive it.
    for (pid_t pid : daemons()) {
      const auto args = platform::read_process_arguments(pid);
      const bool ours = std::any_of(args.begin(), args.end(), [&](const std::string& a) {
        return a.rfind(dir.path().string(), 0) == 0;
      });
      if (alive(pid) && ours) (void)::kill(pid, SIGKILL);
    }
  }

  std::map<std::string, std::string> env(std::map<std::string, std::string> more = {}) const {
    std::map<std::string, std::string> out = {
        {"KELTROVE_SYNC_CLI_PATH", kFixtures + "/cli.mjs"},
        {"CLI_STUB_RECORD", calls.string()},
        {"KELTROVE_DRIVE_SCRIPT_PATH", kFixtures + "/webdav-server.mjs"},
        {"KT_FAKE_DAV_LOG", drive_log.string()},
        {"KT_FAKE_DAV_REMOTE_ROOT", remote.string()},
        {"KELTROVE_NET_PATH", kFixtures + "/net"},
        {"KT_FAKE_NET_LOG", net_log.string()},
        {"KELTROVE_CLOUD_FILES_REGISTRY", (dir.path() / "sync-roots.json").string()},
        {"KELTROVE_CLOUD_FILES_BACKING", (dir.path() / "backing").string()},
        {"XDG_DATA_HOME", (dir.path() / "data").string()}};
    for (auto& [k, v] : more) out[k] = v;
    return out;
  }

  Json sync_payload() const {
    return {{"payload",
             {{"accountKey", "drill"},
              {"apiToken", "drill-token-7a41"},
              {"localFolder", (dir.path() / "sync folder").string()},
              {"direction", "upload"}}}};
  }

  static Reply start_drive(DrillClient& client) {
    return client.call("start_webdav_drive",
                       {{"payload", {{"accountKey", "drill"}, {"apiToken", "drill-token-7a41"}, {"umkBase64", "ZHJpbGwta2V5"}}}});
  }

  // The daemons the stand-in runtime recorded, in order of start.
  std::vector<pid_t> daemons() const {
    std::vector<pid_t> out;
    for (const Json& run : json_lines(calls)) {
      if (run.contains("argv") && run["argv"].size() > 0 && run["argv"][0] == "daemon") out.push_back(run["pid"]);
    }
    return out;
  }
  std::size_t alive_daemons() const {
    std::size_t n = 0;
    for (pid_t pid : daemons()) n += alive(pid) ? 1 : 0;
    return n;
  }

  pid_t drive_server() const {
    pid_t out = -1;
    for (const Json& line : json_lines(drive_log)) {
      if (line.value("event", "") == "start") out = line["pid"];
    }
    return out;
  }
};

// The client quits with its sync daemon running, as it should; the next
// client ends that daemon before it touches the sync files. Its own start
// then runs exactly one daemon, and removing the connection leaves none:
// the old daemon, which writes config.json back every 100 ms, can no longer
// undo the removal.
TEST_F(ChildrenDrill, ADaemonLeftByAQuitClientIsEndedByTheNextOne) {
  const auto with_saves = env({{"CLI_STUB_SAVE_MS", "100"}});
  pid_t left = -1;
  {
    DrillClient client(dir.path(), with_saves);
    const Reply started = client.call("start_sync_runtime", sync_payload());
    ASSERT_TRUE(started.ok) << started.value;
    ASSERT_TRUE(poll_until([&] { return daemons().size() == 1; }));
    left = daemons()[0];
    const Reply quit = client.call("quit_app");
    ASSERT_TRUE(quit.ok);
    EXPECT_EQ(client.end_with(std::nullopt), 0);
  }
  ASSERT_TRUE(alive(left)) << "quitting leaves the daemon running";
  struct stat record {};
  ASSERT_EQ(::stat((sync_dir / "desktop-daemon.json").c_str(), &record), 0) << "the daemon is recorded";
  EXPECT_EQ(record.st_mode & 0777, 0600u);

  DrillClient next(dir.path(), with_saves);
  EXPECT_TRUE(wait_gone(left)) << "the next client ended the daemon it found";
  const Reply status = next.call("get_sync_connection");
  ASSERT_TRUE(status.ok) << status.value;
  EXPECT_EQ(status.value["running"], false);

  const Reply started = next.call("start_sync_runtime", sync_payload());
  ASSERT_TRUE(started.ok) << started.value;
  ASSERT_TRUE(poll_until([&] { return daemons().size() == 2; }));
  EXPECT_EQ(alive_daemons(), 1u) << "exactly one daemon after the start";

  const Reply removed = next.call("remove_sync_connection");
  ASSERT_TRUE(removed.ok) << removed.value;
  EXPECT_EQ(removed.value, true);
  EXPECT_TRUE(poll_until([&] { return alive_daemons() == 0; })) << "no daemon after the removal";
  // Ten of the daemon's save periods later the removal still stands.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const Json config = Json::parse(testing::read_file(sync_dir / "config.json"));
  EXPECT_EQ(config["roots"], Json::array());
  EXPECT_EQ(config["token"], "");
  EXPECT_FALSE(fs::exists(sync_dir / "desktop-daemon.json"));
}

// SIGTERM (logout, `systemctl --user stop`, `kill`) with the drive server,
// a drive letter and the cloud drive running ends the client the way Quit
// does: the letter is removed through "net", the folder is detached and the
// server ends.
TEST_F(ChildrenDrill, SigtermStopsTheDrivesAsQuitDoes) {
  if (auto ok = platform::cloud_files::fuse_available(); !ok) GTEST_SKIP() << ok.error();
  DrillClient client(dir.path(), env());
  ASSERT_TRUE(start_drive(client).ok);
  const Reply letter = client.call("mount_webdav_network_drive");
  ASSERT_TRUE(letter.ok) << letter.value;
  ASSERT_EQ(letter.value["mounted"], "Z:");
  const Reply mounted = client.call("mount_webdav_drive");
  ASSERT_TRUE(mounted.ok) << mounted.value;
  ASSERT_EQ(mounted.value["cloudDrive"]["connected"], true);
  ASSERT_EQ(mounts_below(dir.path()).size(), 1u);
  const pid_t server = drive_server();
  ASSERT_TRUE(alive(server));

  EXPECT_EQ(client.end_with(SIGTERM), 0) << "the ordinary exit";
  EXPECT_TRUE(mounts_below(dir.path()).empty()) << "nothing is left mounted";
  EXPECT_TRUE(wait_gone(server)) << "the drive server ended";
  std::vector<Json> runs;
  for (const Json& line : json_lines(net_log)) runs.push_back(line["argv"]);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[1], Json::array({"use", "Z:", "/delete", "/y"}));
}

// A helper the daemon started and one the drive server started hold the
// token and the master key as their parents do. Stopping the sync runtime
// and the drive ends each with its parent: asked first (SIGTERM), and made
// to (SIGKILL) when it does not go within the grace.
TEST_F(ChildrenDrill, StoppingAChildEndsWhatItStarted) {
  const fs::path daemon_helper = dir.path() / "daemon-helper.txt";
  const fs::path drive_helper = dir.path() / "drive-helper.txt";
  DrillClient client(dir.path(),
                     env({{"CLI_STUB_HELPER", daemon_helper.string()}, {"KT_FAKE_DAV_HELPER", drive_helper.string()}}));
  ASSERT_TRUE(client.call("start_sync_runtime", sync_payload()).ok);
  ASSERT_TRUE(start_drive(client).ok);
  ASSERT_TRUE(poll_until([&] { return read_helper(daemon_helper).pid > 0 && read_helper(drive_helper).pid > 0; }));
  ASSERT_TRUE(poll_until([&] { return daemons().size() == 1; }));
  const pid_t daemon = daemons()[0];
  const pid_t server = drive_server();

  ASSERT_TRUE(client.call("stop_sync_runtime").ok);
  EXPECT_FALSE(alive(daemon));
  EXPECT_TRUE(wait_gone(read_helper(daemon_helper).pid)) << "the daemon's helper ended with it";
  EXPECT_TRUE(read_helper(daemon_helper).asked) << "asked to end before it was made to";

  ASSERT_TRUE(client.call("stop_webdav_drive").ok);
  EXPECT_FALSE(alive(server));
  EXPECT_TRUE(wait_gone(read_helper(drive_helper).pid)) << "the drive server's helper ended with it";
  EXPECT_TRUE(read_helper(drive_helper).asked) << "asked to end before it was made to";
}


// The setup run (the token) and the manual run (the token and the master key)
// of a client that is killed end with it: by the death signal, or, for a run
// that ignores it, at the next start, which ends the recorded run before it
// clears the token from config.json. Afterwards no process holds the token
// or the key, and config.json stays without the token: the held setup run,
// let go only then, would have written it back.
TEST_F(ChildrenDrill, ARunOfAKilledClientEndsAndTheTokenStaysCleared) {
  struct Case {
    const char* command;
    bool ignores_term;
  };
  const Case cases[] = {{"setup", false}, {"setup", true}, {"sync-once", false}, {"sync-once", true}};
  int index = 0;
  for (const Case& c : cases) {
    const std::string name = std::string(c.command) + (c.ignores_term ? "-ignoring" : "-plain");
    SCOPED_TRACE(name);
    const fs::path root = dir.path() / name;
    const fs::path run_calls = root / "calls.jsonl";
    const fs::path release = root / "release";
    const fs::path run_sync_dir = root / "profile" / ".keltrove-sync";
    const fs::path folder = root / "sync folder";
    // Unique to this run: another drill's processes never hold them.
    const std::string token = "run-token-" + std::to_string(::getpid()) + "-" + std::to_string(++index);
    const std::string key = "run-key-" + std::to_string(::getpid()) + "-" + std::to_string(index);
    fs::create_directories(root);
    testing::record_picked_folders(root, {folder});
    const auto run_env = env({{"CLI_STUB_RECORD", run_calls.string()},
                              {"CLI_STUB_ONLY", c.command},
                              {"CLI_STUB_HOLD_UNTIL", release.string()},
                              {"CLI_STUB_IGNORE_TERM", c.ignores_term ? "1" : "0"}});
    const Json start = {{"payload",
                         {{"accountKey", "drill"},
                          {"apiToken", token},
                          {"umkBase64", key},
                          {"localFolder", folder.string()},
                          {"direction", "upload"}}}};
    auto runs_of = [&](const std::string& command) {
      std::vector<pid_t> out;
      for (const Json& run : json_lines(run_calls)) {
        if (run.contains("argv") && run["argv"].size() > 0 && run["argv"][0] == command) out.push_back(run["pid"]);
      }
      return out;
    };
    // Whatever a failed round leaves running goes with the round.
    struct Cleanup {
      std::function<void()> run;
      ~Cleanup() { run(); }
    } cleanup{[&] {
      for (const char* command : {"setup", "sync-once", "daemon"}) {
        for (pid_t pid : runs_of(command)) {
          if (alive(pid)) (void)::kill(pid, SIGKILL);
        }
      }
    }};

    pid_t run = -1;
    {
      DrillClient client(root, run_env);
      if (std::string(c.command) == "sync-once") {
        const Reply started = client.call("start_sync_runtime", start);
        ASSERT_TRUE(started.ok) << started.value;
        ASSERT_TRUE(client.send(client.next_id(), "sync_now_runtime",
                                {{"payload", {{"apiToken", token}, {"umkBase64", key}}}}));
      } else {
        ASSERT_TRUE(client.send(client.next_id(), "start_sync_runtime", start));
      }
      ASSERT_TRUE(poll_until([&] { return !runs_of(c.command).empty(); }));
      run = runs_of(c.command)[0];
      struct stat record {};
      ASSERT_EQ(::stat((run_sync_dir / "desktop-run.json").c_str(), &record), 0) << "recorded before it ran";
      EXPECT_EQ(record.st_mode & 0777, 0600u);
      client.kill();
    }

    DrillClient next(root, run_env);
    EXPECT_TRUE(wait_gone(run)) << "the run of the killed client ended";
    EXPECT_FALSE(fs::exists(run_sync_dir / "desktop-run.json"));
    // A run still held would now go on, and the setup run write the token.
    testing::write_file(release, "");
    std::vector<pid_t> holders;
    EXPECT_TRUE(poll_until([&] {
      holders = processes_holding(token);
      const auto with_key = processes_holding(key);
      holders.insert(holders.end(), with_key.begin(), with_key.end());
      return holders.empty();
    })) << "still holding the token or the key:" << pids_text(holders);
    const Reply status = next.call("get_sync_connection");
    ASSERT_TRUE(status.ok) << status.value;
    EXPECT_EQ(status.value["running"], false);
    if (fs::exists(run_sync_dir / "config.json")) {
      const Json config = Json::parse(testing::read_file(run_sync_dir / "config.json"));
      EXPECT_EQ(config.value("token", ""), "") << "the token stays cleared";
    }
  }
}

// A helper the drive server started in a session of its own (setsid), which
// ignores SIGTERM, holds the token and the key as the server does, outside
// the server's group. It ends with the server: through stop_webdav_drive,
// through a stop after the server itself was killed, and, when the client
// is killed, through the next start. Each time no process is left with the
// token or the key.
TEST_F(ChildrenDrill, ADriveHelperInASessionOfItsOwnEndsWithTheServer) {
  enum class End { Stop, StopAfterTheServerWasKilled, KillTheClient };
  int round = 0;
  for (const End how : {End::Stop, End::StopAfterTheServerWasKilled, End::KillTheClient}) {
    SCOPED_TRACE(++round);
    const fs::path helper_file = dir.path() / ("session-helper-" + std::to_string(round) + ".txt");
    const std::string token = "drive-token-" + std::to_string(::getpid()) + "-" + std::to_string(round);
    const std::string key = "drive-key-" + std::to_string(::getpid()) + "-" + std::to_string(round);
    const auto drive_env = env({{"KT_FAKE_DAV_HELPER", helper_file.string()}, {"KT_FAKE_DAV_HELPER_SETSID", "1"}});
    struct Cleanup {
      fs::path file;
      ~Cleanup() {
        const pid_t left = read_helper(file).pid;
        if (left > 0 && alive(left)) (void)::kill(left, SIGKILL);
      }
    } cleanup{helper_file};
    auto holders = [&] {
      auto out = processes_holding(token);
      const auto with_key = processes_holding(key);
      out.insert(out.end(), with_key.begin(), with_key.end());
      return out;
    };

    std::optional<DrillClient> client(std::in_place, dir.path(), drive_env);
    const Reply started = client->call(
        "start_webdav_drive", {{"payload", {{"accountKey", "drill"}, {"apiToken", token}, {"umkBase64", key}}}});
    ASSERT_TRUE(started.ok) << started.value;
    ASSERT_TRUE(poll_until([&] { return read_helper(helper_file).pid > 0; }));
    const pid_t helper = read_helper(helper_file).pid;
    const pid_t server = drive_server();
    const auto helper_stat = platform::read_process_stat(helper);
    ASSERT_TRUE(helper_stat);
    ASSERT_EQ(helper_stat->process_group, helper) << "a group, and a session, of its own";
    ASSERT_NE(helper_stat->process_group, server);

    switch (how) {
      case End::Stop:
        ASSERT_TRUE(client->call("stop_webdav_drive").ok);
        break;
      case End::StopAfterTheServerWasKilled:
        ASSERT_EQ(::kill(server, SIGKILL), 0);
        ASSERT_TRUE(wait_gone(server));
        ASSERT_TRUE(client->call("stop_webdav_drive").ok);
        break;
      case End::KillTheClient:
        client->kill();
        client.reset();
        ASSERT_TRUE(alive(helper)) << "the helper outlived its client, as a real one would";
        client.emplace(dir.path(), drive_env);
        break;
    }
    EXPECT_TRUE(wait_gone(helper)) << "the helper ended with the server";
    EXPECT_TRUE(wait_gone(server));
    std::vector<pid_t> left;
    EXPECT_TRUE(poll_until([&] { return (left = holders()).empty(); }))
        << "still holding the token or the key:" << pids_text(left);
  }
}

}  // namespace
}  // namespace keltrove::drills
