#pragma once
// Prepared paths whose installer is being verified or has been handed over.
// The file that was hashed must be the file that runs, so while an
// installation holds a path no chunk may be written to it; once the hand-over
// has started, its installer path stays closed for the rest of the run.
//
// Writers announce themselves for the length of one chunk, and marking a path
// waits for the writers already under way, so a write that passed its check
// just before the mark cannot land in the middle of the hashing.
#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "base/guarded.hpp"

namespace keltrove::shell {

inline constexpr std::string_view kInstallationUnderWay =
    "An update installation is under way for this target path.";

struct InstallingTargetsData {
  // Validated path -> number of installations holding it.
  std::map<std::string, int> held;
  // Validated path -> chunk writes in progress.
  std::map<std::string, int> writing;
};
using InstallingTargets = base::Guarded<InstallingTargetsData>;

// One chunk write to a validated path, announced for as long as it lives.
class TargetWrite {
 public:
  TargetWrite(TargetWrite&& other) noexcept;
  TargetWrite(const TargetWrite&) = delete;
  TargetWrite& operator=(const TargetWrite&) = delete;
  TargetWrite& operator=(TargetWrite&&) = delete;
  ~TargetWrite();

 private:
  friend std::expected<TargetWrite, std::string> begin_target_write(InstallingTargets&, std::string key);
  TargetWrite(InstallingTargets* targets, std::string key) : targets_(targets), key_(std::move(key)) {}
  InstallingTargets* targets_;
  std::string key_;
};

// Refused with kInstallationUnderWay while an installation holds `key`.
std::expected<TargetWrite, std::string> begin_target_write(InstallingTargets& targets, std::string key);

// Holds `key` for an installation, then waits until the writes already under
// way to it have ended. Fails only when the lock is unusable.
std::expected<void, std::string> hold_for_installation(InstallingTargets& targets, const std::string& key);
// Gives up one hold taken by hold_for_installation.
void release_installation_hold(InstallingTargets& targets, const std::string& key);

}  // namespace keltrove::shell
