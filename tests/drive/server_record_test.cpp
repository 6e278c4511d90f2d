// The record of the drive server and what the next start ends by it: what a
// killed client's server left running goes, and nothing else is signalled.
#include "drive/server_record.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "drive_test_support.hpp"
#include "platform/process.hpp"
#include "support/test_support.hpp"

namespace keltrove::drive {
namespace {

namespace fs = std::filesystem;
using base::Json;

// Unique to this test process: every process of the user that carries the
// recorded root is ended, also one that another test process left.
const std::string kRoot = "/home/someone/Keltrove-" + std::to_string(::getpid());

unsigned long long start_time_of(pid_t pid) {
  auto stat = platform::read_process_stat(pid);
  return stat ? stat->start_time : 0;
}

// A process left behind in the group of a leader that has ended, as a
// server's helper is once the server is gone: the leader (a shell that leads
// a group of its own) starts it with `env`, reports its pid and ends. With
// `own_session` the helper is started in a session of its own (setsid).
struct Remnant {
  pid_t group = -1;
  unsigned long long group_start = 0;
  pid_t pid = -1;
};

Remnant leave_remnant(const std::map<std::string, std::string>& env, bool own_session = false) {
  platform::SpawnOptions options;
  options.program = "/bin/sh";
  // In its own session the helper reports itself once setsid has run.
  options.args = {"-c", own_session ? "setsid sh -c 'echo $$; exec sleep 300' & read line"
                                    : "sleep 300 & echo $!; read line"};
  options.extra_env = env;
  options.own_process_group = true;
  options.stdin_mode = platform::StdinMode::Pipe;
  options.stdout_mode = platform::OutputMode::Pipe;
  auto leader = platform::ChildProcess::spawn(options);
  EXPECT_TRUE(leader) << leader.error().message();
  if (!leader) return {};
  Remnant out;
  out.group = leader->pid();
  out.group_start = start_time_of(leader->pid());
  FILE* lines = ::fdopen(leader->take_stdout(), "r");
  int pid = -1;
  EXPECT_EQ(std::fscanf(lines, "%d", &pid), 1);
  std::fclose(lines);
  out.pid = pid;
  leader->close_stdin();
  (void)leader->wait();
  // Reported before it is sleep: until its exec is over, its environment
  // may not be readable yet.
  for (int i = 0; i < 1500; ++i) {
    const auto args = platform::read_process_arguments(pid);
    if (!args.empty() && args[0] == "sleep") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return out;
}

Json who(pid_t pid, unsigned long long start) { return Json{{"pid", pid}, {"startTime", start}}; }

void write_record(pid_t pid, unsigned long long start, const std::string& script, const Json& client) {
  fs::create_directories(server_record_path().parent_path());
  Json record = who(pid, start);
  record["script"] = script;
  record["localRoot"] = kRoot;
  record["client"] = client;
  testing::write_file(server_record_path(), record.dump());
}

class ServerRecord : public ::testing::Test {
 protected:
  ~ServerRecord() override {
    for (pid_t pid : started) {
      if (test::process_alive(pid)) ::kill(pid, SIGKILL);
    }
  }
  Json this_client() const { return who(::getpid(), start_time_of(::getpid())); }

  testing::TempDir dir;
  testing::EnvGuard appdata{"APPDATA", (dir / "appdata").string()};
  std::vector<pid_t> started;
};

// What the server left, in its group or in a session of its own, goes when
// it carries the server's variables; a process that does not, or that
// started before the server, is not the server's and stays.
TEST_F(ServerRecord, EndsWhatTheServerLeftAndNothingElse) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    long long start_shift;  // added to the leader's start time in the record
    bool ended;
    bool own_session = false;
  };
  const Case cases[] = {
      {"the server's helper", {{"KT_DAV_LOCAL_ROOT", kRoot}}, 0, true},
      {"the server's helper in a session of its own", {{"KT_DAV_LOCAL_ROOT", kRoot}}, 0, true, true},
      {"another root's process", {{"KT_DAV_LOCAL_ROOT", "/elsewhere"}}, 0, false},
      {"another root's process in a session of its own", {{"KT_DAV_LOCAL_ROOT", "/elsewhere"}}, 0, false, true},
      {"without the server's variables", {}, 0, false},
      {"started before the recorded server", {{"KT_DAV_LOCAL_ROOT", kRoot}}, 100000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Remnant left = leave_remnant(c.env, c.own_session);
    ASSERT_GT(left.pid, 0);
    started.push_back(left.pid);
    if (c.own_session) {
      const auto stat = platform::read_process_stat(left.pid);
      ASSERT_TRUE(stat);
      ASSERT_NE(stat->process_group, left.group) << "out of the server's group";
    }
    ASSERT_TRUE(test::process_alive(left.pid));
    write_record(left.group, left.group_start + c.start_shift, "/srv/webdav-server.mjs", this_client());
    end_leftover_drive_server();
    if (c.ended) {
      EXPECT_TRUE(test::wait_gone(left.pid));
    } else {
      EXPECT_TRUE(test::process_alive(left.pid)) << "never signalled";
    }
    EXPECT_FALSE(fs::exists(server_record_path())) << "nothing of the record is left to end";
  }
}

// The recorded server still runs: it goes with its group. A pid that now
// names another program is never signalled, and a record whose client still
// runs (a second launch) is left to that client.
TEST_F(ServerRecord, EndsTheRecordedServerButNeverAnotherProgramOrARunningClientsServer) {
  const fs::path log = dir / "helper.txt";
  const std::string script = test::fixture("helper.mjs").string();
  auto spawn = [&](const std::vector<std::string>& args) {
    platform::SpawnOptions options;
    options.program = "node";
    options.args = args;
    options.own_process_group = true;
    auto child = platform::ChildProcess::spawn(options);
    EXPECT_TRUE(child) << child.error().message();
    started.push_back(child->pid());
    return std::move(*child);
  };
  auto wait_ready = [&](std::size_t lines) {
    for (int i = 0; i < 1500 && testing::read_file(log).size() < lines; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  };

  // Its client is gone (this process stands for the next client).
  auto server = spawn({script, log.string()});
  wait_ready(1);
  write_record(server.pid(), start_time_of(server.pid()), script, this_client());
  end_leftover_drive_server();
  EXPECT_FALSE(test::process_alive(server.pid()));
  EXPECT_NE(testing::read_file(log).find("term"), std::string::npos) << "asked to end first";
  EXPECT_FALSE(fs::exists(server_record_path()));
  (void)server.wait();

  // Another program has the pid now (its start time differs), or the
  // process no longer runs the script.
  fs::remove(log);
  auto other = spawn({script, log.string()});
  wait_ready(1);
  for (const auto& [start, recorded_script] :
       {std::pair{start_time_of(other.pid()) + 1, script}, std::pair{start_time_of(other.pid()), std::string("/x.mjs")}}) {
    write_record(other.pid(), start, recorded_script, this_client());
    end_leftover_drive_server();
    EXPECT_TRUE(test::process_alive(other.pid()));
    EXPECT_FALSE(fs::exists(server_record_path()));
  }
  EXPECT_EQ(testing::read_file(log).find("term"), std::string::npos) << "never signalled";

  // Its client still runs: left to it, record and all.
  auto client = spawn({script, (dir / "client.txt").string()});
  write_record(other.pid(), start_time_of(other.pid()), script, who(client.pid(), start_time_of(client.pid())));
  end_leftover_drive_server();
  EXPECT_TRUE(test::process_alive(other.pid()));
  EXPECT_TRUE(fs::exists(server_record_path()));
  (void)other.kill();
  (void)other.wait();
  (void)client.kill();
  (void)client.wait();
}

// The record is the user's alone, and a record that is no record is dropped.
TEST_F(ServerRecord, IsWrittenForTheUserAloneAndABrokenOneIsDropped) {
  record_drive_server(::getpid(), "/srv/webdav-server.mjs", kRoot);
  struct stat st {};
  ASSERT_EQ(::stat(server_record_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const Json record = Json::parse(testing::read_file(server_record_path()));
  EXPECT_EQ(record["pid"], ::getpid());
  EXPECT_EQ(record["localRoot"], kRoot);
  forget_drive_server_record();
  EXPECT_FALSE(fs::exists(server_record_path()));

  for (const char* broken : {"", "[]", R"({"pid": 1, "startTime": 5})", R"({"pid": "12", "startTime": 5})"}) {
    SCOPED_TRACE(broken);
    testing::write_file(server_record_path(), broken);
    end_leftover_drive_server();
    EXPECT_FALSE(fs::exists(server_record_path()));
  }
}

}  // namespace
}  // namespace keltrove::drive
