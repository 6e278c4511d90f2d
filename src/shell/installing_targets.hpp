#pragma once
// Prepared paths whose installer is being verified or has been handed over.
// The file that was hashed must be the file that runs, so while an
// installation holds a path no chunk may be written to it and it may not be
// removed; once the hand-over has started, its installer stays closed for the
// rest of the run.
//
// A hold names the resolved path and, once it exists, the file itself by
// device and inode, so a second name for the same file (a bind mount, a hard
// link) is closed as well. Writers announce the path for the length of one
// chunk and the file once they have it open, and a hold waits for the writers
// already under way, so a write that passed its check just before the hold
// cannot land in the middle of the hashing.
#include <sys/types.h>

#include <compare>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/guarded.hpp"
#include "shell/prepared_target_kind.hpp"

namespace keltrove::shell {

inline constexpr std::string_view kInstallationUnderWay =
    "An update installation is under way for this target path.";

// The file a name leads to (links followed); none when nothing is there.
std::optional<FileId> file_id_of(const std::string& path);
// The entry at the name itself (a link is not followed).
std::optional<FileId> entry_id_of(const std::string& path);
std::optional<FileId> file_id_of_fd(int fd);

struct InstallingTargetsData {
  // Resolved path -> the file it held when the hold began (none while
  // nothing was there).
  std::map<std::string, std::optional<FileId>> held;
  std::map<FileId, int> held_files;
  // Resolved path -> chunk writes or removals in progress.
  std::map<std::string, int> writing;
  std::map<FileId, int> writing_files;
};
using InstallingTargets = base::Guarded<InstallingTargetsData>;

// One chunk write or removal, announced for as long as it lives.
class TargetWrite {
 public:
  TargetWrite(TargetWrite&& other) noexcept;
  TargetWrite(const TargetWrite&) = delete;
  TargetWrite& operator=(const TargetWrite&) = delete;
  TargetWrite& operator=(TargetWrite&&) = delete;
  ~TargetWrite();

  // The file the write is about to change, once it is open. Refused with
  // kInstallationUnderWay when an installation holds that file.
  std::expected<void, std::string> touch(FileId file);

 private:
  friend std::expected<TargetWrite, std::string> begin_target_write(InstallingTargets&, std::string key);
  TargetWrite(InstallingTargets* targets, std::string key) : targets_(targets), key_(std::move(key)) {}
  InstallingTargets* targets_;
  std::string key_;
  std::optional<FileId> file_;
};

// Refused with kInstallationUnderWay while an installation holds `key`.
std::expected<TargetWrite, std::string> begin_target_write(InstallingTargets& targets, std::string key);

// Holds `key` for an installation, waits until the writes already under way
// to it have ended, then holds the file now at `key` as well and waits for
// the writes to that file. Refused with kInstallationUnderWay when another
// installation holds the path or the file; a refused hold leaves nothing
// behind. Returns the file held (none when nothing is at `key`).
std::expected<std::optional<FileId>, std::string> hold_for_installation(InstallingTargets& targets,
                                                                        const std::string& key);
// Records that the file held under `key` is now `file` (after a move to it).
void hold_file(InstallingTargets& targets, const std::string& key, FileId file);
// Gives up the hold taken by hold_for_installation.
void release_installation_hold(InstallingTargets& targets, const std::string& key);

}  // namespace keltrove::shell
