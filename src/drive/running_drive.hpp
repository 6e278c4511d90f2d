#pragma once
// The running local drive server as DriveState holds it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/process.hpp"

namespace keltrove::drive {

struct RunningDrive {
  // The server process and the write end of its input pipe; its output and
  // error streams belong to the two reader threads.
  platform::ChildProcess child;
  // The session secret from the ready line: the first path segment of every
  // drive URL and the drive's WebDAV password.
  std::string secret;
  std::string username;
  // The drive letter with its colon, once the drive is mapped.
  std::optional<std::string> mounted;
  std::uint16_t port = 0;
  bool read_only = false;
  // The folder the server was handed as its local root: the only one whose
  // files it uploads, so the cloud drive mounts this one.
  std::filesystem::path local_root;
  // The server's start time, read while it was known to run: what it left
  // is told apart by it once it has gone.
  unsigned long long start_time = 0;
};

}  // namespace keltrove::drive
