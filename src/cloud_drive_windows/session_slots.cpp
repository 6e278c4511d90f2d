/*
 * Holds the two process-wide slots as function-local statics, along with the operations on them.
 * SessionSlot hands out an Access that keeps its mutex locked for as long as the caller holds it.
 * CurrentDriveSlot uses a shared mutex, so callers that only read the drive do not block one
 * another. Once a slot is marked failed, it refuses every get, set and lock until that mark is
 * cleared. stop_cloud_drive takes the session out under the lock, then flags, disconnects and
 * joins with no lock held, and empties the current-drive slot last.
 */
#include "cloud_drive_windows/session_slots.hpp"

#include "platform/cloud_files/cloud_files.hpp"
#include "platform/cloud_files/path_rules.hpp"

namespace keltrove::cloud_drive {
namespace {

// Ends the platform connection of a stopped session; a failure changes nothing here.
void disconnect_session(std::int64_t connection_key) {
  (void)platform::cloud_files::disconnect_sync_root(connection_key);
}

}  // namespace

std::optional<SessionSlot::Access> SessionSlot::lock() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (failed_) return std::nullopt;
  // The unique_lock moves into Access, so the mutex stays held until the returned Access is
  // destroyed.
  return Access(std::move(lock), &value_);
}

void SessionSlot::mark_failed() {
  std::lock_guard<std::mutex> lock(mutex_);
  failed_ = true;
}

void SessionSlot::clear_failed() {
  std::lock_guard<std::mutex> lock(mutex_);
  failed_ = false;
}

std::shared_ptr<CloudDrive> CurrentDriveSlot::get() {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  if (failed_) return nullptr;
  return value_;
}

bool CurrentDriveSlot::set(std::shared_ptr<CloudDrive> drive) {
  std::shared_ptr<CloudDrive> old;
  {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    if (failed_) return false;
    old = std::exchange(value_, std::move(drive));
  }
  // The old share goes outside the lock: it may be the last one.
  return true;
}

void CurrentDriveSlot::mark_failed() {
  std::unique_lock<std::shared_mutex> lock(mutex_);
  failed_ = true;
}

void CurrentDriveSlot::clear_failed() {
  std::unique_lock<std::shared_mutex> lock(mutex_);
  failed_ = false;
}

SessionSlot& cloud_drive_session() {
  static SessionSlot slot;
  return slot;
}

CurrentDriveSlot& current_cloud_drive() {
  static CurrentDriveSlot slot;
  return slot;
}

std::shared_ptr<CloudDrive> current_drive() { return current_cloud_drive().get(); }

void stop_cloud_drive() {
  std::optional<CloudDriveSession> session;
  {
    auto slot = cloud_drive_session().lock();
    if (!slot) return;
    // The slot is left empty and the joins run outside its lock; a second stop that comes
    // meanwhile finds nothing and returns.
    session = std::exchange(**slot, std::nullopt);
  }
  if (!session) return;
  // Set before the disconnect and the joins, so loops that check stop can end and the joins can
  // return.
  if (session->drive) session->drive->stop = true;
  disconnect_session(session->connection_key);
  for (auto& thread : session->threads) {
    if (!thread.joinable()) continue;
    // A loop never stops its own session, but if it did it could not wait for itself.
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
  // Emptied only after the joins, so the threads can still reach the drive while they finish.
  current_cloud_drive().set(nullptr);
}

bool cloud_drive_active() {
  auto slot = cloud_drive_session().lock();
  return slot && (*slot)->has_value();
}

base::Json cloud_drive_status() {
  auto slot = cloud_drive_session().lock();
  if (!slot || !(*slot)->has_value() || !(**slot)->drive) return base::Json{{"connected", false}};
  CloudDrive& drive = *(**slot)->drive;
  std::size_t pending = 0;
  // When the changed set's lock is unusable, it counts as zero pending.
  if (auto changed = drive.changed.lock()) pending = (*changed)->size();
  // Files waiting for an upload slot are still to go.
  pending += drive.uploads_waiting.load();
  std::string last_error;
  // An unusable warning lock gives an empty lastError, not a failure.
  if (auto warning = drive.last_warning.lock()) last_error = **warning;
  return base::Json{{"connected", true},
                    {"path", platform::cloud_files::path_rules::path_text(drive.root)},
                    {"uploading", drive.uploading.load()},
                    {"hydrating", drive.hydrating.load()},
                    {"pending", pending},
                    {"lastError", last_error}};
}

}  // namespace keltrove::cloud_drive
