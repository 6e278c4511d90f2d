#pragma once
// The running local drive server as DriveState holds it.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/process.hpp"

namespace keltrove::drive {

struct RunningDrive {
  platform::ChildProcess child;
  std::uint16_t port = 0;
  std::string session_secret;
  std::string username;
  bool read_only = false;
  // The drive letter it is mapped to, when it is mapped.
  std::optional<std::string> mounted;
};

}  // namespace keltrove::drive
