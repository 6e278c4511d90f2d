#pragma once
// The loopback manifest service (manifest_server.mjs) for one test suite, and
// a recording stand-in for cmd.exe.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "platform/process.hpp"
#include "support/test_support.hpp"

namespace keltrove::updater::test {

namespace fs = std::filesystem;

class ManifestService {
 public:
  // With `tls`, a self-signed certificate is made and served on a second port.
  explicit ManifestService(bool tls = false) {
    const fs::path folder = dir_.path() / "manifests";
    fs::create_directories(folder);
    platform::SpawnOptions options;
    options.program = "node";
    options.args = {std::string(KT_SOURCE_DIR) + "/tests/updater/manifest_server.mjs", folder.string()};
    if (tls) {
      const fs::path key = dir_.path() / "key.pem";
      const fs::path cert = dir_.path() / "cert.pem";
      const std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
                                  "-addext subjectAltName=IP:127.0.0.1 -keyout '" + key.string() + "' -out '" +
                                  cert.string() + "' >/dev/null 2>&1";
      EXPECT_EQ(std::system(command.c_str()), 0) << "openssl could not make a certificate";
      options.args.push_back(key.string());
      options.args.push_back(cert.string());
    }
    options.pipe_stdout = true;
    auto child = platform::ChildProcess::spawn(options);
    if (!child) {
      ADD_FAILURE() << "cannot start node: " << child.error().message();
      return;
    }
    child_ = std::move(*child);
    FILE* out = ::fdopen(child_->take_stdout(), "r");
    unsigned http = 0;
    unsigned https = 0;
    if (out == nullptr || std::fscanf(out, "%u %u", &http, &https) != 2) ADD_FAILURE() << "no port from the service";
    if (out != nullptr) std::fclose(out);
    origin_ = "http://127.0.0.1:" + std::to_string(http);
    secure_origin_ = "https://127.0.0.1:" + std::to_string(https);
  }
  ~ManifestService() {
    if (child_) {
      (void)child_->kill();
      (void)child_->wait();
    }
  }
  ManifestService(const ManifestService&) = delete;
  ManifestService& operator=(const ManifestService&) = delete;

  // "http://127.0.0.1:<port>/<route>": an origin whose manifest follows `route`.
  std::string origin(const std::string& route = "") const { return route.empty() ? origin_ : origin_ + "/" + route; }
  const std::string& secure_origin() const { return secure_origin_; }
  // Served under the route "m/<name>" (and "gate/<name>").
  void publish(const std::string& name, const std::string& json) const {
    testing::write_file(dir_.path() / "manifests" / (name + ".json"), json);
  }

 private:
  testing::TempDir dir_;
  std::optional<platform::ChildProcess> child_;
  std::string origin_;
  std::string secure_origin_;
};

// A cmd.exe that records its arguments, its parent and its session, then
// waits for a "release" file beside it (at most 20 s) before it records "done".
inline fs::path install_recording_cmd(const fs::path& folder) {
  fs::create_directories(folder);
  const fs::path program = folder / "cmd.exe";
  testing::write_file(program,
                      "#!/bin/sh\n"
                      "here=$(dirname \"$0\")\n"
                      "{ printf 'args'; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; printf '\\n'\n"
                      "  echo \"ppid $PPID\"\n"
                      "  echo \"sid $(cut -d' ' -f6 /proc/$$/stat)\"; } > \"$here/record.tmp\"\n"
                      "mv \"$here/record.tmp\" \"$here/record\"\n"
                      "i=0\n"
                      "while [ ! -e \"$here/release\" ] && [ $i -lt 200 ]; do sleep 0.1; i=$((i+1)); done\n"
                      "echo done > \"$here/done\"\n");
  fs::permissions(program, fs::perms::owner_all);
  return program;
}

// Waits (bounded) for a file to appear; for what a detached child leaves.
inline bool wait_for_file(const fs::path& path) {
  for (int i = 0; i < 600; ++i) {
    if (fs::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace keltrove::updater::test
