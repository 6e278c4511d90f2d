/*
 * Starts the fixture WebDAV server script under node, with its roots, log and control file passed
 * as environment switches, and blocks until the server prints its ready line, which gives the port
 * and secret the other members hand out. Tests then steer the server by writing faults to the
 * control file and read what it did from its JSON log, one record per line, which events polls
 * until enough records exist.
 */
#include "support/stand_in_drive.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "drive/server_output.hpp"
#include "support/test_support.hpp"

namespace keltrove::testing {

namespace fs = std::filesystem;

StandInDrive::StandInDrive(const fs::path& local, const fs::path& remote, const fs::path& work,
                           std::map<std::string, std::string> env)
    : remote_(remote), log_(work / "dav.log"), control_(work / "dav-control.json") {
  fs::create_directories(local);
  fs::create_directories(remote);
  fs::create_directories(work);
  platform::SpawnOptions options;
  options.program = "node";
  options.args = {(fs::path(KT_SOURCE_DIR) / "tests" / "fixtures" / "webdav-server.mjs").string()};
  options.extra_env = {{"KT_DAV_SERVER_URL", "https://app.keltrove.example"},
                       {"KT_SYNC_TOKEN", "token-1"},
                       {"KT_SYNC_UMK_BASE64", "a2V5"},
                       {"KT_DAV_READ_ONLY", "0"},
                       {"KT_DAV_ALLOW_DELETE", "1"},
                       {"KT_DAV_LOCAL_ROOT", local.string()},
                       {"KT_FAKE_DAV_REMOTE_ROOT", remote.string()},
                       {"KT_FAKE_DAV_LOG", log_.string()},
                       {"KT_FAKE_DAV_CONTROL", control_.string()}};
  // Switches from the caller replace the defaults of the same name.
  for (auto& [k, v] : env) options.extra_env[k] = v;
  options.stdin_mode = platform::StdinMode::Pipe;
  options.stdout_mode = platform::OutputMode::Pipe;
  auto child = platform::ChildProcess::spawn(options);
  if (!child) {
    ADD_FAILURE() << "node could not be started";
    return;
  }
  child_ = std::move(*child);
  // The child's output is read only here and its descriptor is closed afterwards; lines are split
  // on newline, and anything after the last newline waits for the next read.
  const int out = child_.take_stdout();
  std::string pending;
  char chunk[4096];
  for (bool ready = false; !ready;) {
    for (auto nl = pending.find('\n'); nl != std::string::npos && !ready; nl = pending.find('\n')) {
      const std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      auto message = drive::read_ready_line(line);
      // Lines that are not a ready message are skipped. The first ready message ends the loop even
      // if it cannot be parsed, leaving ready_ at its default.
      if (!message || !message->has_value()) continue;
      auto parsed = drive::read_dav_ready(**message);
      if (parsed) ready_ = *parsed;
      ready = true;
    }
    if (ready) break;
    const ssize_t n = ::read(out, chunk, sizeof chunk);
    // End of output or a read error also stops the wait.
    if (n <= 0) break;
    pending.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(out);
  // A zero port means no usable ready line arrived, whether the server exited or its line did not
  // parse.
  if (ready_.port == 0) ADD_FAILURE() << "the stand-in drive server printed no ready line";
}

StandInDrive::~StandInDrive() {
  if (!child_.valid()) return;
  // Closes the child's input and then waits for it to exit.
  child_.close_stdin();
  (void)child_.wait();
}

void StandInDrive::faults(const nlohmann::json& faults) {
  // The whole file is rewritten, so each call replaces the previous list.
  testing::write_file(control_, nlohmann::json{{"faults", faults}}.dump());
}

std::vector<nlohmann::json> StandInDrive::requests(std::size_t at_least) const { return events("request", at_least); }

std::vector<nlohmann::json> StandInDrive::events(const std::string& event, std::size_t at_least) const {
  std::vector<nlohmann::json> out;
  // Rereads the whole log up to 500 times, 10 ms apart, about five seconds in all; after that it
  // returns whatever was found, which may be fewer than at_least. With at_least zero the first
  // read is returned.
  for (int attempt = 0; attempt < 500; ++attempt) {
    out.clear();
    std::ifstream in(log_);
    std::string line;
    while (std::getline(in, line)) {
      // A line being written has no end yet.
      if (line.empty() || in.eof()) continue;
      auto record = nlohmann::json::parse(line);
      if (record["event"] == event) out.push_back(std::move(record));
    }
    if (out.size() >= at_least) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return out;
}

void StandInDrive::kill() {
  if (!child_.valid()) return;
  (void)child_.kill();
  (void)child_.wait();
}

}  // namespace keltrove::testing
