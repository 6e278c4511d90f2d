// Local changes are not carried to the server in this build yet: both threads
// only keep the session's shape and wait for the stop.
#include "cloud_drive_windows/work_loop.hpp"

#include <chrono>
#include <thread>

namespace keltrove::cloud_drive {
namespace {

void wait_for_stop(const CloudDrive& drive) {
  while (!drive.stop) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

}  // namespace

void folder_watcher(std::shared_ptr<CloudDrive> drive) { wait_for_stop(*drive); }
void drive_worker_loop(std::shared_ptr<CloudDrive> drive) { wait_for_stop(*drive); }

}  // namespace keltrove::cloud_drive
