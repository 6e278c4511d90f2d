#pragma once
// The two process-wide slots of the cloud drive: the running session, and the
// current drive that platform callbacks and workers reach. Lock order:
// DriveState, then the session slot, then a drive's own locks; the two slots
// are never held together.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "cloud_drive_windows/cloud_drive_record.hpp"

namespace keltrove::cloud_drive {

// Kept in the session slot while a session runs.
struct CloudDriveSession {
  std::string sync_root_id;
  // kt-watch first, then kt-sync.
  std::vector<std::thread> threads;
  std::shared_ptr<CloudDrive> drive;
  std::int64_t connection_key = 0;
};

// A lock that an earlier failure may have left unusable, as with
// base::Guarded; tests can also make it so.
class SessionSlot {
 public:
  class Access {
   public:
    std::optional<CloudDriveSession>& operator*() { return *value_; }
    std::optional<CloudDriveSession>* operator->() { return value_; }

   private:
    friend class SessionSlot;
    Access(std::unique_lock<std::mutex> lock, std::optional<CloudDriveSession>* value)
        : lock_(std::move(lock)), value_(value) {}
    std::unique_lock<std::mutex> lock_;
    std::optional<CloudDriveSession>* value_;
  };

  // None when the lock is unusable.
  std::optional<Access> lock();
  void mark_failed();
  void clear_failed();

 private:
  std::mutex mutex_;
  bool failed_ = false;
  std::optional<CloudDriveSession> value_;
};

class CurrentDriveSlot {
 public:
  // The drive, or none when the slot is empty or its lock unusable.
  std::shared_ptr<CloudDrive> get();
  // Puts a drive in (or empties it with null); false when the lock is unusable.
  bool set(std::shared_ptr<CloudDrive> drive);
  void mark_failed();
  void clear_failed();

 private:
  std::shared_mutex mutex_;
  bool failed_ = false;
  std::shared_ptr<CloudDrive> value_;
};

SessionSlot& cloud_drive_session();
CurrentDriveSlot& current_cloud_drive();

// The current drive for platform callbacks and workers.
std::shared_ptr<CloudDrive> current_drive();

// Stops the running session: flags its drive, disconnects the folder, joins
// kt-watch and kt-sync and empties both slots. Never fails; the registration
// stays, so the next start finds the same folder.
void stop_cloud_drive();
bool cloud_drive_active();
// {"connected": false}, or connected with path, uploading, hydrating,
// pending and lastError.
base::Json cloud_drive_status();

}  // namespace keltrove::cloud_drive
