// The drive server under the client's supervision and its network drive,
// with the stand-in server and a recording "net" as the children.
#include "drive/drive.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/build_paths.hpp"
#include "base/identity.hpp"
#include "drive/server_output.hpp"
#include "drive_test_support.hpp"
#include "platform/credentials.hpp"
#include "platform/file_manager.hpp"
#include "shell/navigation.hpp"
#include "shell/tray.hpp"
#include "sync_runtime/programs.hpp"
#include "support/app_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

namespace keltrove::drive {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::EnvGuard;

// Its SHA-256 is compared with the one the fake server logs, and every child's arguments are
// searched for it.
constexpr char kToken[] = "tok-a1b2c3d4e5";
// Sent padded with spaces by payload(); the server must receive it trimmed, as shown by its hash.
constexpr char kUmk[] = "dW1rLWtleS1ieXRlcw==";
// Exactly 32 characters, the length the start tests expect a secret to have at least.
const std::string kSecret32(32, 'q');

// Lower-case hex of SHA-256. The fake server logs hashes of the token and key, never the values,
// so the test hashes its own copies to compare.
std::string sha256_hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

// Entries in extra replace or add to the defaults, and a null removes nothing, it sets null. The
// whole object is wrapped under "payload" as the page sends it.
base::OrderedJson payload(json extra = json::object()) {
  json p = {{"accountKey", "acct-1"}, {"apiToken", kToken}, {"umkBase64", std::string("  ") + kUmk + " "}};
  for (auto& [k, v] : extra.items()) p[k] = v;
  return base::OrderedJson{{"payload", base::OrderedJson(p)}};
}

class DriveTest : public ::testing::Test {
 protected:
  // Credentials live in memory for the test. The main tray must exist for tooltip() to find it.
  DriveTest() {
    fs::create_directories(dir / "profile");
    fs::create_directories(dir / "remote");
    fs::create_directories(dir / "empty");
    platform::set_credential_store(std::make_shared<platform::MemoryCredentialStore>());
    (void)shell::create_main_tray(app.app());
  }
  // Stops the drive, kills any server still logged as started, then waits up to 1200 × 25 ms (30
  // s) while live_server_readers() reports any.
  ~DriveTest() override {
    (void)app.call("stop_webdav_drive");
    for (const int pid : server_pids()) {
      if (test::process_alive(pid)) ::kill(pid, SIGKILL);
    }
    for (int i = 0; i < 1200 && live_server_readers() > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }

  // The fake net and the fake server write to the same order log, so their lines keep the order
  // they happened in.
  std::vector<json> events(const std::string& kind) const {
    std::vector<json> out;
    for (auto& line : test::read_log(order_log())) {
      if (line.value("event", "") == kind) out.push_back(line);
    }
    return out;
  }
  // Server start events also carry argv, so only lines without an event are net runs.
  std::vector<json> net_runs() const {
    std::vector<json> out;
    for (auto& line : test::read_log(order_log())) {
      if (line.contains("argv") && !line.contains("event")) out.push_back(line["argv"]);
    }
    return out;
  }
  std::vector<json> net_inputs() const {
    std::vector<json> out;
    for (auto& line : test::read_log(order_log())) {
      if (line.contains("input")) out.push_back(line["input"]);
    }
    return out;
  }
  std::vector<int> server_pids() const {
    std::vector<int> out;
    for (auto& e : events("start")) out.push_back(e["pid"].get<int>());
    return out;
  }
  int last_server_pid() const {
    const auto pids = server_pids();
    return pids.empty() ? -1 : pids.back();
  }
  std::vector<json> file_manager_requests() const { return test::read_log(dir / "fm.log"); }
  std::optional<std::string> tooltip() {
    return app.backend().headless_tray(shell::kMainTrayId)->tooltip();
  }
  fs::path order_log() const { return dir / "order.log"; }

  testing::TempDir dir;
  // The fake server script is used unless a case overrides the variable.
  EnvGuard script{kDriveScriptVariable, test::fixture("webdav-server.mjs").string()};
  EnvGuard node{"NODE_BINARY", std::nullopt};
  EnvGuard profile{"USERPROFILE", (dir / "profile").string()};
  // The drive server's record lands in the client's data folder.
  EnvGuard appdata{"APPDATA", (dir / "appdata").string()};
  // net is looked up here, so the recording fake runs in place of the system's.
  EnvGuard net_path{kNetSearchPathVariable, test::fixture("net").string()};
  EnvGuard net_log{"KT_FAKE_NET_LOG", order_log().string()};
  EnvGuard net_exit{"KT_FAKE_NET_EXIT", std::nullopt};
  EnvGuard net_output{"KT_FAKE_NET_OUTPUT", std::nullopt};
  EnvGuard dav_log{"KT_FAKE_DAV_LOG", order_log().string()};
  EnvGuard dav_remote{"KT_FAKE_DAV_REMOTE_ROOT", (dir / "remote").string()};
  EnvGuard fm_log{platform::kFileManagerLogVariable, (dir / "fm.log").string()};
  testing::AppFixture app;
};

// readOnly and allowDelete reach the server as "1" and "0" in its environment, as checked below.
TEST_F(DriveTest, StartStatusMountAndStop) {
  const auto started = app.call("start_webdav_drive", payload({{"readOnly", true}, {"allowDelete", false}}));
  ASSERT_TRUE(started.ok) << started.value;
  const json status = started.value;
  const auto ready = events("ready");
  ASSERT_EQ(ready.size(), 1u);
  // The port comes from the server's ready line. The status must echo it in every URL.
  const int port = ready[0]["port"];
  const std::string secret = status["password"];
  EXPECT_GE(secret.size(), 32u);
  const std::string p = std::to_string(port);
  // mounted is null until a drive letter is mapped.
  EXPECT_EQ(status, (json{{"cloudDrive", status["cloudDrive"]},
                          {"davUrl", "dav://127.0.0.1:" + p + "/" + secret + "/"},
                          {"mountUrl", "http://127.0.0.1:" + p + "/" + secret + "/"},
                          {"mounted", nullptr},
                          {"password", secret},
                          {"platform", "windows"},
                          {"port", port},
                          {"readOnly", true},
                          {"running", true},
                          {"url", "http://127.0.0.1:" + p + "/"},
                          {"username", "keltrove"}}));
  EXPECT_EQ(tooltip(), "Keltrove \xE2\x80\x93 network drive active");

  // What the server was given: the script alone as its argument, the keys
  // in its environment.
  const json start = events("start").at(0);
  // Only the script path is an argument; the token and key travel in the environment.
  EXPECT_EQ(start["argv"], json::array({test::fixture("webdav-server.mjs").string()}));
  EXPECT_EQ(start["tokenSha256"], sha256_hex(kToken));
  // The payload sent the key with spaces around it; the hash matches the bare key.
  EXPECT_EQ(start["umkSha256"], sha256_hex(kUmk)) << "the key is trimmed";
  EXPECT_EQ(start["readOnly"], "1");
  EXPECT_EQ(start["allowDelete"], "0");
  EXPECT_EQ(start["serverUrl"], shell::normalize_web_origin(std::string(identity::kPublicOrigin)));
  // The local root is the Keltrove folder under USERPROFILE.
  EXPECT_EQ(start["localRoot"], (dir / "profile" / "Keltrove").string());

  // The reply lists its members in byte order.
  const std::string text = app.call_text("get_webdav_drive_status");
  const json parsed = json::parse(text);
  std::vector<std::string> keys;
  for (auto& [k, v] : parsed.items()) keys.push_back(k);
  std::string::size_type at = 0;
  for (const auto& k : keys) {
    const auto found = text.find("\"" + k + "\":", at);
    ASSERT_NE(found, std::string::npos) << k << " out of order in " << text;
    at = found;
  }
  EXPECT_EQ(json::parse(text), status);

  // Mapping: "net use * - /persistent:no" with the address on its input
  // (never in its arguments, which any local user can read), the letter it
  // printed, the file manager at the drive's root.
  const auto mounted = app.call("mount_webdav_network_drive");
  ASSERT_TRUE(mounted.ok) << mounted.value;
  // Z: is the letter the fake net printed; the address went on its input.
  EXPECT_EQ(mounted.value["mounted"], "Z:");
  ASSERT_EQ(net_runs().size(), 1u);
  EXPECT_EQ(net_runs()[0], json::array({"use", "*", "-", "/persistent:no"}));
  EXPECT_EQ(net_inputs(), std::vector<json>{status["mountUrl"]});
  ASSERT_EQ(file_manager_requests().size(), 1u);
  EXPECT_EQ(file_manager_requests()[0], (json{{"method", "ShowFolders"}, {"uris", {"file:///Z:/"}}}));

  // A second mount runs no "net" and opens the same place again.
  const auto again = app.call("mount_webdav_network_drive");
  ASSERT_TRUE(again.ok);
  EXPECT_EQ(again.value, mounted.value);
  EXPECT_EQ(net_runs().size(), 1u);
  EXPECT_EQ(file_manager_requests().size(), 2u);

  // Stop: the letter is removed while the server still runs, then the server ends.
  const int pid = last_server_pid();
  const auto stopped = app.call("stop_webdav_drive");
  ASSERT_TRUE(stopped.ok);
  EXPECT_EQ(stopped.value, (json{{"cloudDrive", status["cloudDrive"]}, {"platform", "windows"}, {"running", false}}));
  EXPECT_TRUE(test::wait_gone(pid));
  EXPECT_EQ(tooltip(), "Keltrove");
  ASSERT_EQ(net_runs().size(), 2u);
  EXPECT_EQ(net_runs().back(), json::array({"use", "Z:", "/delete", "/y"}));
  std::vector<json> net_lines;
  // Each net run logs the server pids alive at that moment. The old pid among them shows the
  // letter was removed before the server ended.
  for (auto& line : test::read_log(order_log())) {
    if (line.contains("davServers")) net_lines.push_back(line);
  }
  const json& beside = net_lines.back()["davServers"];
  EXPECT_NE(std::find(beside.begin(), beside.end(), json(pid)), beside.end()) << beside;

  // No key reached any child's arguments.
  for (const auto& argv : net_runs()) {
    for (const auto& arg : argv) {
      EXPECT_EQ(arg.get<std::string>().find(kToken), std::string::npos);
      EXPECT_EQ(arg.get<std::string>().find(kUmk), std::string::npos);
    }
  }
  // Once stopped, mounting answers with the not-running text, not an error thrown.
  EXPECT_EQ(app.call("mount_webdav_network_drive").value, kDriveNotRunningText);
}

TEST_F(DriveTest, FailedChecksLeaveTheRunningDrivesUntouched) {
  ASSERT_TRUE(app.call("start_webdav_drive", payload()).ok);
  ASSERT_TRUE(app.call("mount_webdav_network_drive").ok);
  const int pid = last_server_pid();
  const json before = app.call("get_webdav_drive_status").value;

  // A sync runtime package whose folder lacks the drive server.
  fs::create_directories(dir / "pkg" / "src");
  testing::write_file(dir / "pkg" / "src" / "cli.mjs", "");
  struct Case {
    const char* name;
    base::OrderedJson payload;
    std::map<std::string, std::optional<std::string>> env;
    std::string error;
  };
  // Each case must fail in its checks, before the running drive is stopped or its letter removed.
  const std::vector<Case> cases = {
      {"blank key", payload({{"umkBase64", " \t "}}), {},
       "The decryption key is not available. Unlock your files and try again."},
      {"no token", payload({{"apiToken", nullptr}, {"accountKey", "other"}}), {}, "An API token is required for sync."},
      {"script missing beside the sync runtime", payload(),
       {{kDriveScriptVariable, (dir / "nothing.mjs").string()},
        {"KELTROVE_SYNC_CLI_PATH", (dir / "pkg" / "src" / "cli.mjs").string()}},
       "The network drive runtime is missing. Reinstall Keltrove to restore it."},
      {"a folder is no script", payload(),
       {{kDriveScriptVariable, (dir / "empty").string()},
        {"KELTROVE_SYNC_CLI_PATH", (dir / "pkg" / "src" / "cli.mjs").string()}},
       "The network drive runtime is missing. Reinstall Keltrove to restore it."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<EnvGuard>> guards;
    // The guards live only through one iteration, so each case sees just its own variables.
    for (const auto& [k, v] : c.env) guards.push_back(std::make_unique<EnvGuard>(k, v));
    const auto answer = app.call("start_webdav_drive", base::OrderedJson(c.payload));
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, c.error);
    // The first server survives every refused start.
    EXPECT_TRUE(test::process_alive(pid));
  }
  // A failed preferences lock is refused like the checks above.
  app.state().stored_preferences.mark_failed();
  EXPECT_EQ(app.call("start_webdav_drive", payload()).value, "Preferences lock failed.");

  // Status, net runs and server count are unchanged after all five refusals.
  EXPECT_EQ(app.call("get_webdav_drive_status").value, before);
  EXPECT_EQ(net_runs().size(), 1u) << "the letter was not removed";
  EXPECT_EQ(server_pids().size(), 1u) << "no second server was started";
}

// The page keeps its reply; the log says once, however often the page
// tries, each place the client looked and how to point it at the programs.
TEST_F(DriveTest, MissingProgramsAreNamedInTheLogOnceWithEachPlaceLooked) {
  testing::forget_logged_warnings();
  fs::create_directories(dir / "pkg" / "src");
  testing::write_file(dir / "pkg" / "src" / "cli.mjs", "");
  std::vector<std::string> runtime_places;
  // The places the client searches for the sync runtime. The warning must name each one.
  for (const auto& place : sync_runtime::sync_cli_candidates(sync_runtime::program_places(app.app()))) {
    runtime_places.push_back(place.string());
  }
  ASSERT_FALSE(runtime_places.empty());
  struct Case {
    const char* name;
    std::optional<std::string> cli;
    std::string reply;
    std::string said;
    std::vector<std::string> places;
  };
  const std::vector<Case> cases = {
      {"no sync runtime anywhere", std::nullopt, sync_runtime::kSyncCliNotFound,
       "sync runtime not found: KELTROVE_SYNC_CLI_PATH is not set; looked for it at ", runtime_places},
      {"a sync runtime without its drive server", (dir / "pkg" / "src" / "cli.mjs").string(),
       "The network drive runtime is missing. Reinstall Keltrove to restore it.",
       "drive server not found: no file is at KELTROVE_DRIVE_SCRIPT_PATH (" + (dir / "nothing.mjs").string() + ")",
       {(dir / "pkg" / "src" / kDriveScriptName).string(),
        (fs::path(build::installed_lib_dir()) / "sync-client" / "src" / kDriveScriptName).string()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnvGuard cli{"KELTROVE_SYNC_CLI_PATH", c.cli};
    EnvGuard missing{kDriveScriptVariable, (dir / "nothing.mjs").string()};
    // Three tries, each with the same reply, yet only one warning.
    for (int round = 0; round < 3; ++round) EXPECT_EQ(app.call("start_webdav_drive", payload()).value, c.reply);
    const auto said = testing::logged_warnings_with(c.said);
    ASSERT_EQ(said.size(), 1u) << testing::logged_warnings().size() << " warnings";
    for (const auto& place : c.places) EXPECT_NE(said[0].find(place), std::string::npos) << place << "\n" << said[0];
    // Both warnings also tell that the program is not part of this package.
    EXPECT_NE(said[0].find("not part of this package"), std::string::npos) << said[0];
  }
  // No case got far enough to start a server.
  EXPECT_TRUE(server_pids().empty());
}

TEST_F(DriveTest, ScriptBesideTheSyncRuntimeWhenTheOverrideNamesNoFile) {
  fs::create_directories(dir / "pkg" / "src");
  testing::write_file(dir / "pkg" / "src" / "cli.mjs", "");
  fs::copy_file(test::fixture("webdav-server.mjs"), dir / "pkg" / "src" / kDriveScriptName);
  fs::copy_file(test::fixture("dav-ids.mjs"), dir / "pkg" / "src" / "dav-ids.mjs");
  EnvGuard cli{"KELTROVE_SYNC_CLI_PATH", (dir / "pkg" / "src" / "cli.mjs").string()};
  // The override names a folder, not a file, so the script beside cli.mjs is used.
  EnvGuard folder{kDriveScriptVariable, (dir / "empty").string()};
  ASSERT_TRUE(app.call("start_webdav_drive", payload()).ok);
  EXPECT_EQ(events("start").at(0)["argv"], json::array({(dir / "pkg" / "src" / kDriveScriptName).string()}));
}

TEST_F(DriveTest, StartUpFailures) {
  // Shaped like a crashing node process: a source line, a caret, the Error line, a stack frame and
  // the version. Only the Error line is expected as the cause.
  const std::string error_lines =
      "loading settings\n^\nError: KT_DAV_SERVER_URL is not reachable: getaddrinfo ENOTFOUND\n"
      "    at GetAddrInfoReqWrap.onlookup (node:dns:107:26)\nNode.js v20.20.2\n";
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string error;
    // Long enough for a loaded machine, except where the time-out is the point.
    std::chrono::milliseconds wait{30000};
  };
  const std::string prefix = "The network drive could not be started: ";
  const std::vector<Case> cases = {
      {"silent exit", {{"KT_FAKE_DAV_READY", "exit"}}, prefix + "The network drive stopped during start-up."},
      {"exit naming its cause",
       {{"KT_FAKE_DAV_READY", "exit"}, {"KT_FAKE_DAV_STDERR", error_lines}},
       prefix + "Error: KT_DAV_SERVER_URL is not reachable: getaddrinfo ENOTFOUND"},
      {"a warning is never the cause",
       {{"KT_FAKE_DAV_READY", "exit"}, {"KT_FAKE_DAV_STDERR", "WARNING: low disk space\n"}},
       prefix + "The network drive stopped during start-up."},
      {"port rejected", {{"KT_FAKE_DAV_READY", "bad-port"}}, kNoPortText},
      {"secret rejected", {{"KT_FAKE_DAV_READY", "bad-secret"}}, kNoSecretText},
      {"no ready line in time", {{"KT_FAKE_DAV_READY", "none"}},
       "The network drive did not start in time. Check your connection and try again.",
       std::chrono::milliseconds(1500)},
  };
  // A running drive is stopped by the first start that passes its checks.
  ASSERT_TRUE(app.call("start_webdav_drive", payload()).ok);
  const int first = last_server_pid();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<EnvGuard>> guards;
    for (const auto& [k, v] : c.env) guards.push_back(std::make_unique<EnvGuard>(k, v));
    // Called directly so each case can pass its own wait. The payload goes through the same reader
    // the page call uses.
    const auto result = start_webdav_drive(app.app(), app.state(), app.drive(),
                                           *lib::read_drive_start_payload(json(payload()["payload"])), c.wait);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
    // The new child does not outlive the failed start, whatever the failure.
    EXPECT_TRUE(test::wait_gone(last_server_pid()));
    EXPECT_FALSE(test::process_alive(first));
    EXPECT_FALSE(is_drive_running(app.drive()));
  }
}

TEST_F(DriveTest, InvalidReadyMessageEndsTheChild) {
  EnvGuard mode{"KT_FAKE_DAV_READY", "bad-json"};
  const auto answer = app.call("start_webdav_drive", payload());
  ASSERT_FALSE(answer.ok);
  const std::string text = answer.value;
  // The parse error text follows this prefix; only the prefix is fixed.
  EXPECT_TRUE(text.starts_with("The network drive could not be started: Drive start-up message invalid: ")) << text;
  EXPECT_TRUE(test::wait_gone(last_server_pid()));
}

TEST_F(DriveTest, ReadyLineAmongOtherOutput) {
  EnvGuard mode{"KT_FAKE_DAV_READY", "line"};
  // The ready line is padded with spaces and a tab and comes among other output. A bare
  // "dav-ready" line before it and a second ready line after it are not used.
  EnvGuard line{"KT_FAKE_DAV_READY_LINE", "   dav-ready={\"port\":8080,\"secret\":\"" + kSecret32 +
                                              "\",\"username\":\"\"}  \t"};
  EnvGuard before{"KT_FAKE_DAV_STDOUT_BEFORE", "starting\ndav-ready\n"};
  EnvGuard after{"KT_FAKE_DAV_STDOUT_AFTER", "dav-ready={\"port\":9,\"secret\":\"" + std::string(40, 'x') + "\"}"};
  const auto answer = app.call("start_webdav_drive", payload());
  ASSERT_TRUE(answer.ok) << answer.value;
  // 8080 is from the padded line, not the 9 that followed, and the empty username is kept as
  // empty.
  EXPECT_EQ(answer.value["port"], 8080);
  EXPECT_EQ(answer.value["password"], kSecret32);
  EXPECT_EQ(answer.value["username"], "");
  EXPECT_EQ(answer.value["readOnly"], false);
}

TEST_F(DriveTest, MissingRuntimeGivesTheSpawnText) {
  // A node path with no file gives the spawn text naming that path.
  EnvGuard missing{"NODE_BINARY", (dir / "no-node").string()};
  const auto answer = app.call("start_webdav_drive", payload());
  EXPECT_EQ(answer.value,
            "The bundled sync runtime (" + (dir / "no-node").string() + ") was not found. Reinstall Keltrove to "
            "restore it.");
}

TEST_F(DriveTest, RecordThatCannotBeStoredEndsTheServer) {
  // The record cannot be stored after the server is ready, so the server is ended and the status
  // shows not running.
  app.drive().drive.mark_failed();
  const auto answer = app.call("start_webdav_drive", payload());
  EXPECT_EQ(answer.value, "Drive lock failed.");
  ASSERT_EQ(events("ready").size(), 1u) << "the server did start";
  EXPECT_TRUE(test::wait_gone(last_server_pid()));
  const auto status = app.call("get_webdav_drive_status");
  ASSERT_TRUE(status.ok);
  EXPECT_EQ(status.value["running"], false);
}

TEST_F(DriveTest, ServerKilledFromOutside) {
  ASSERT_TRUE(app.call("start_webdav_drive", payload()).ok);
  ASSERT_TRUE(app.call("mount_webdav_network_drive").ok);
  ::kill(last_server_pid(), SIGKILL);
  ASSERT_TRUE(test::wait_gone(last_server_pid()));
  // The tooltip still says active because no call has looked yet.
  EXPECT_EQ(tooltip(), "Keltrove \xE2\x80\x93 network drive active") << "nobody asked yet";
  const auto status = app.call("get_webdav_drive_status");
  ASSERT_TRUE(status.ok);
  EXPECT_EQ(status.value["running"], false);
  EXPECT_FALSE(status.value.contains("port"));
  EXPECT_EQ(tooltip(), "Keltrove");
  // Nobody removed the letter; the only net run is the mount.
  EXPECT_EQ(net_runs().size(), 1u) << "the letter stays mapped";
  EXPECT_EQ(app.call("mount_webdav_network_drive").value, kDriveNotRunningText);
}

TEST_F(DriveTest, NetFailures) {
  ASSERT_TRUE(app.call("start_webdav_drive", payload()).ok);
  {
    // Exit code 2 from net gives the fixed failure text.
    EnvGuard code{"KT_FAKE_NET_EXIT", "2"};
    EXPECT_EQ(app.call("mount_webdav_network_drive").value, kNetFailedText);
  }
  {
    // No net on the search path gives the OS error, code 2.
    EnvGuard nowhere{kNetSearchPathVariable, (dir / "empty").string()};
    const std::string text = app.call("mount_webdav_network_drive").value;
    EXPECT_TRUE(text.ends_with("(os error 2)")) << text;
  }
  {
    // net succeeded but printed no letter, so mounted is null and no folder is opened.
    EnvGuard silent{"KT_FAKE_NET_OUTPUT", "The command completed successfully.\r\n"};
    const auto answer = app.call("mount_webdav_network_drive");
    ASSERT_TRUE(answer.ok);
    EXPECT_EQ(answer.value["mounted"], nullptr);
    EXPECT_TRUE(file_manager_requests().empty());
  }
  // Nothing was kept, so the next call runs "net" again.
  const auto mapped = app.call("mount_webdav_network_drive");
  EXPECT_EQ(mapped.value["mounted"], "Z:");
  // None of the three attempts kept a letter, so this is the third net run.
  EXPECT_EQ(net_runs().size(), 3u);

  // A new server starts without a letter; the old letter was removed.
  ASSERT_TRUE(app.call("start_webdav_drive", payload()).ok);
  // Starting again over a running drive first removes its letter.
  EXPECT_EQ(net_runs().back(), json::array({"use", "Z:", "/delete", "/y"}));
  EXPECT_EQ(app.call("get_webdav_drive_status").value["mounted"], nullptr);
}

TEST_F(DriveTest, StopWithoutServerStillSwitchesTheTooltipOff) {
  // The tooltip is set active without any server. Stop must switch it off and run no net.
  shell::update_tray_tooltip(app.app(), true);
  const auto stopped = app.call("stop_webdav_drive");
  ASSERT_TRUE(stopped.ok);
  EXPECT_EQ(stopped.value["running"], false);
  EXPECT_EQ(tooltip(), "Keltrove");
  EXPECT_TRUE(net_runs().empty());
}

}  // namespace
}  // namespace keltrove::drive
