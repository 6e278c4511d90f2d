/*
 * Implements the stepped clocks: the lambdas handed to the drive share one state with the test
 * side, which counts pauses entered against passes allowed under a mutex and condition variable.
 */
#include "support/stepped_drive_clock.hpp"

namespace keltrove::testing {

namespace {
// Upper bound on each wait in pass for the loop to reach a pause.
constexpr auto kPassWait = std::chrono::seconds(60);
}

SteppedDriveClock::SteppedDriveClock() : state_(std::make_shared<State>()) {}

cloud_drive::DriveClock SteppedDriveClock::clock() const {
  cloud_drive::DriveClock out;
  // Copying the shared state into each lambda keeps it alive for as long as the drive holds the
  // clocks.
  auto state = state_;
  out.monotonic = [state] {
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->monotonic_base + state->advanced;
  };
  out.system = [state] {
    std::lock_guard<std::mutex> lock(state->mutex);
    // System time still follows the real clock, plus whatever was advanced.
    return std::chrono::system_clock::now() + state->advanced;
  };
  out.sleep = [state](std::chrono::milliseconds by) {
    std::unique_lock<std::mutex> lock(state->mutex);
    // Numbers this pause and wakes pass; the pause ends once that many passes are allowed.
    const long long mine = ++state->entered;
    state->changed.notify_all();
    while (state->allowed < mine) {
      // Polled every 20 ms, so a stop of the attached drive ends the pause early without advancing
      // the clocks.
      const auto drive = state->drive.lock();
      if (drive && drive->stop) return;
      state->changed.wait_for(lock, std::chrono::milliseconds(20));
    }
    state->advanced += by;
  };
  return out;
}

bool SteppedDriveClock::pass(int passes) {
  std::unique_lock<std::mutex> lock(state_->mutex);
  for (int i = 0; i < passes; ++i) {
    // In its pause first, then let go, then back in the next one.
    if (!state_->changed.wait_for(lock, kPassWait, [&] { return state_->entered > state_->allowed; })) return false;
    ++state_->allowed;
    state_->changed.notify_all();
    if (!state_->changed.wait_for(lock, kPassWait, [&] { return state_->entered > state_->allowed; })) return false;
  }
  return true;
}

void SteppedDriveClock::advance(std::chrono::milliseconds by) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->advanced += by;
}

void SteppedDriveClock::attach(const std::shared_ptr<cloud_drive::CloudDrive>& drive) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->drive = drive;
}

cloud_drive::DriveClock::Monotonic SteppedDriveClock::monotonic() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->monotonic_base + state_->advanced;
}

cloud_drive::DriveClock::System SteppedDriveClock::system() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return std::chrono::system_clock::now() + state_->advanced;
}

}  // namespace keltrove::testing
