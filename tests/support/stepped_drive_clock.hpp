#pragma once
// Clocks for a cloud drive whose change loop the test moves on by hand: each
// pause of the loop waits until the test lets one pass go, and then moves
// both clocks on by the pause, so quiet periods and refresh intervals pass
// without waiting for them. Until the test lets a pass go the loop stays
// parked in its first pause; a stop ends the pause without moving the clocks.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "cloud_drive_windows/cloud_drive_record.hpp"

namespace keltrove::testing {

class SteppedDriveClock {
 public:
  SteppedDriveClock();

  // The clocks to give the drive; they share this object's state.
  cloud_drive::DriveClock clock() const;

  // Lets `passes` passes run, one after another, and waits until the loop is
  // back in its pause. False when it did not come back (bounded wait).
  bool pass(int passes = 1);
  // Moves both clocks on without a pass.
  void advance(std::chrono::milliseconds by);
  // A pause also ends once this drive's stop flag is set, so a stop never
  // waits for the test.
  void attach(const std::shared_ptr<cloud_drive::CloudDrive>& drive);

  cloud_drive::DriveClock::Monotonic monotonic() const;
  cloud_drive::DriveClock::System system() const;

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    cloud_drive::DriveClock::Monotonic monotonic_base = std::chrono::steady_clock::now();
    std::chrono::milliseconds advanced{0};
    // Pauses begun, and passes let go so far.
    long long entered = 0;
    long long allowed = 0;
    std::weak_ptr<cloud_drive::CloudDrive> drive;
  };
  std::shared_ptr<State> state_;
};

}  // namespace keltrove::testing
