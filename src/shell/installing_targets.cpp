/*
 * Keeps the shared counts that let chunk writes and installation holds shut each other out, both
 * by path and by device and inode. begin_target_write counts a write under its path and refuses it
 * while the path is held; touch then adds the file the write opened, and the TargetWrite
 * destructor takes both counts back. hold_for_installation first claims the path and waits for
 * writes on it to end, then claims the file found there and waits for writes on that file.
 * hold_file follows the hold to a moved-in file, and release_installation_hold gives it up. Every
 * change happens under the Guarded lock, and the waits poll with the lock released.
 */
#include "shell/installing_targets.hpp"

#include <sys/stat.h>

#include <chrono>
#include <thread>
#include <utility>

#include "shell/prepared_targets.hpp"

namespace keltrove::shell {
namespace {

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

FileId id_from(const struct stat& info) { return FileId{info.st_dev, info.st_ino}; }

void drop_one(std::map<FileId, int>& counts, FileId file) {
  // Decrements the count and erases the entry once it reaches zero, so contains() on the map means
  // at least one user is left; a file with no entry is left as it is.
  if (auto it = counts.find(file); it != counts.end() && --it->second <= 0) counts.erase(it);
}

// A chunk write is one open-write-close on the UI thread; poll rather than
// hold the lock across it.
template <class Busy>
void wait_for_writers(InstallingTargets& targets, Busy busy) {
  for (;;) {
    {
      auto access = targets.lock();
      // A failed lock ends the wait just as an idle predicate does.
      if (!access || !busy(**access)) return;
    }
    // The lock is released during the 2 ms sleep so that a writer can finish and take its count
    // back.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace

std::optional<FileId> file_id_of(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return id_from(info);
}

std::optional<FileId> entry_id_of(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  return id_from(info);
}

std::optional<FileId> file_id_of_fd(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::nullopt;
  return id_from(info);
}

TargetWrite::TargetWrite(TargetWrite&& other) noexcept
    : targets_(std::exchange(other.targets_, nullptr)), key_(std::move(other.key_)),
      file_(std::exchange(other.file_, std::nullopt)) {}

TargetWrite::~TargetWrite() {
  // A moved-from write has a null targets_ and holds no count to take back.
  if (targets_ == nullptr) return;
  auto access = targets_->lock();
  if (!access) return;
  auto& writing = (*access)->writing;
  // Takes back the path count from begin_target_write, then the file count from touch, if any.
  if (auto it = writing.find(key_); it != writing.end() && --it->second <= 0) writing.erase(it);
  if (file_) drop_one((*access)->writing_files, *file_);
}

std::expected<void, std::string> TargetWrite::touch(FileId file) {
  auto access = targets_->lock();
  if (!access) return fail(kPreparedTargetLockFailed);
  // The hold check comes before the same-file shortcut, so touching the same file again is refused
  // once an installation holds it.
  if ((*access)->held_files.contains(file)) return fail(kInstallationUnderWay);
  if (file_ == file) return {};
  // Switching to another file first gives up the count on the previous one, so each TargetWrite
  // counts at most one file.
  if (file_) drop_one((*access)->writing_files, *file_);
  ++(*access)->writing_files[file];
  file_ = file;
  return {};
}

std::expected<TargetWrite, std::string> begin_target_write(InstallingTargets& targets, std::string key) {
  auto access = targets.lock();
  if (!access) return fail(kPreparedTargetLockFailed);
  if ((*access)->held.contains(key)) return fail(kInstallationUnderWay);
  ++(*access)->writing[key];
  return TargetWrite(&targets, std::move(key));
}

std::expected<std::optional<FileId>, std::string> hold_for_installation(InstallingTargets& targets,
                                                                        const std::string& key) {
  {
    auto access = targets.lock();
    if (!access) return fail(kPreparedTargetLockFailed);
    // try_emplace fails when the key is already held, so a second installation on the same path is
    // refused before anything changes.
    if (!(*access)->held.try_emplace(key, std::nullopt).second) return fail(kInstallationUnderWay);
  }
  wait_for_writers(targets, [&key](const InstallingTargetsData& d) { return d.writing.contains(key); });

  // No write of ours can change what is at the path now; the file found
  // there is closed to every other name it may have too.
  const std::optional<FileId> file = file_id_of(key);
  // With nothing at the path, the hold stays on the path alone, with held[key] set to none, and an
  // empty optional is returned as success.
  if (!file) return file;
  {
    auto access = targets.lock();
    if (!access) return fail(kPreparedTargetLockFailed);
    // Another hold already has this file under a second name, such as a hard link or a bind mount;
    // the path claim taken above is erased, so the refused hold leaves nothing behind.
    if ((*access)->held_files.contains(*file)) {
      (*access)->held.erase(key);
      return fail(kInstallationUnderWay);
    }
    (*access)->held[key] = file;
    ++(*access)->held_files[*file];
  }
  // The file is recorded in held_files before this wait, so any later touch on it is refused while
  // earlier writers drain.
  wait_for_writers(targets, [file](const InstallingTargetsData& d) { return d.writing_files.contains(*file); });
  return file;
}

void hold_file(InstallingTargets& targets, const std::string& key, FileId file) {
  auto access = targets.lock();
  if (!access) return;
  auto it = (*access)->held.find(key);
  // An unheld key, or the file already recorded, changes nothing.
  if (it == (*access)->held.end() || it->second == file) return;
  if (it->second) drop_one((*access)->held_files, *it->second);
  it->second = file;
  ++(*access)->held_files[file];
}

void release_installation_hold(InstallingTargets& targets, const std::string& key) {
  auto access = targets.lock();
  if (!access) return;
  auto it = (*access)->held.find(key);
  if (it == (*access)->held.end()) return;
  if (it->second) drop_one((*access)->held_files, *it->second);
  (*access)->held.erase(it);
}

}  // namespace keltrove::shell
