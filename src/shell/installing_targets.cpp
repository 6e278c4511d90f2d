#include "shell/installing_targets.hpp"

#include <chrono>
#include <thread>
#include <utility>

#include "shell/prepared_targets.hpp"

namespace keltrove::shell {

TargetWrite::TargetWrite(TargetWrite&& other) noexcept
    : targets_(std::exchange(other.targets_, nullptr)), key_(std::move(other.key_)) {}

TargetWrite::~TargetWrite() {
  if (targets_ == nullptr) return;
  auto access = targets_->lock();
  if (!access) return;
  auto& writing = (*access)->writing;
  if (auto it = writing.find(key_); it != writing.end() && --it->second <= 0) writing.erase(it);
}

std::expected<TargetWrite, std::string> begin_target_write(InstallingTargets& targets, std::string key) {
  auto access = targets.lock();
  if (!access) return std::unexpected(std::string(kPreparedTargetLockFailed));
  if ((*access)->held.contains(key)) return std::unexpected(std::string(kInstallationUnderWay));
  ++(*access)->writing[key];
  return TargetWrite(&targets, std::move(key));
}

std::expected<void, std::string> hold_for_installation(InstallingTargets& targets, const std::string& key) {
  {
    auto access = targets.lock();
    if (!access) return std::unexpected(std::string(kPreparedTargetLockFailed));
    ++(*access)->held[key];
  }
  // A chunk write is one open-write-close on the UI thread; poll rather than
  // hold the lock across it.
  for (;;) {
    {
      auto access = targets.lock();
      if (!access || !(*access)->writing.contains(key)) return {};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void release_installation_hold(InstallingTargets& targets, const std::string& key) {
  auto access = targets.lock();
  if (!access) return;
  auto& held = (*access)->held;
  if (auto it = held.find(key); it != held.end() && --it->second <= 0) held.erase(it);
}

}  // namespace keltrove::shell
