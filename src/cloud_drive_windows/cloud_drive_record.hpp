#pragma once
// The shared records of one cloud-drive session: the drive itself, which every
// callback and worker holds a share of, and the copies of platform requests
// the workers own.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/guarded.hpp"
#include "cloud_drive_windows/dav_client.hpp"

namespace keltrove::cloud_drive {

// Where the drive reports lines ("info", "warning"); callable from any thread.
using DriveLogFunction = std::function<void(const std::string& level, const std::string& message)>;
using DriveLogSink = std::shared_ptr<const DriveLogFunction>;

// The clocks and the pause of the drive's loops. Tests give their own, so the
// quiet period, the refresh interval and the recently-removed window pass
// without waiting for them.
struct DriveClock {
  using Monotonic = std::chrono::steady_clock::time_point;
  using System = std::chrono::system_clock::time_point;
  std::function<Monotonic()> monotonic = [] { return std::chrono::steady_clock::now(); };
  std::function<System()> system = [] { return std::chrono::system_clock::now(); };
  // The pause between two passes of the work loop.
  std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
  };
};

// A server answers an upload only once it has stored the whole file, so a
// silence this long may be a large file still being stored: the request goes
// on, but no longer holds up other files' uploads.
inline constexpr std::chrono::milliseconds kUploadStalledAfter{60'000};

// A file's rename or delete here, from the moment it is told to the server
// until the folder has carried it out. It looked for a running upload and
// found none, so an upload of either name that began meanwhile would send
// the file as it was before (under the name it is leaving, or as the file it
// is replacing).
struct NameChange {
  std::uint64_t id = 0;
  // The file that moves or goes, beside the mount, and which file it is.
  std::filesystem::path item;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  // Told to the server; from then on done once `item` is no longer there,
  // or at `until` (the change was refused, or failed in the folder).
  bool told = false;
  std::chrono::steady_clock::time_point until;
};

// The platform's transfer key: a data request and its cancellation share it.
using TransferKey = std::int64_t;

// One running data transfer.
struct TransferEntry {
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  std::uint64_t start = 0;
  // The byte after the last one.
  std::uint64_t end = 0;
};

// A file renamed or deleted here while its upload ran or waited: what the
// upload settles on the server once it has ended, as the server's item under
// the old name is known only then.
struct MovedWhileUploading {
  // Where the file is now; empty when it was deleted here.
  std::filesystem::path now_at;
  // The server version the file was based on as it left its name (empty:
  // none), and its size and time then.
  std::string based_on;
  std::uint64_t size = 0;
  std::int64_t modified_ms = 0;
  // The rename replaced a file there, and may replace this version of it.
  bool replaces = false;
  std::optional<std::string> replaced_etag;
  // `now_at` is held in the uploads in flight for this upload, so nothing
  // goes up under the new name before the old one is settled.
  bool holds_now_at = false;
  // The file was replaced here by a rename from `moved_in`, to `moved_in_to`:
  // once the version the upload stored is settled, a synced file moves there
  // on the server under its version `moved_in_etag`, and a new file's
  // replaced version under its old name goes (`moved_in_goes`), under that
  // version.
  std::filesystem::path moved_in;
  std::filesystem::path moved_in_to;
  std::string moved_in_etag;
  bool moved_in_goes = false;
  // The version of a file at `moved_in_to` that the move replaces, when the
  // moved file was renamed on over one.
  std::optional<std::string> moved_in_replaces;
  // Files that moved in like that and were replaced here again before the
  // upload ended, by where the server still holds them and the version
  // each moved in as: those versions go, under that version.
  std::vector<std::pair<std::filesystem::path, std::string>> gone_after;
};

// An owned copy of what one platform callback was told; the platform's own
// record is only valid during the call.
struct CallbackRequest {
  std::filesystem::path path;
  // The placeholder's identity bytes; empty when there are none.
  std::string identity;
  std::int64_t connection_key = 0;
  TransferKey transfer_key = 0;
  std::int64_t request_key = 0;
  std::int64_t file_size = 0;
  // 0 when the platform gave no process information.
  std::uint32_t process_id = 0;
};

// The state of one running session. Held by shared ownership: the session,
// the current-drive slot, kt-watch, kt-sync and every request worker; it goes
// when the last of them lets go, which may be after the session has stopped.
class CloudDrive {
 public:
  CloudDrive(std::filesystem::path root, std::string root_lower, DavClient dav, DriveLogSink log_sink,
             std::uint32_t own_process_id, bool read_only, DriveClock clock = {})
      : root(std::move(root)),
        root_lower(std::move(root_lower)),
        dav(std::move(dav)),
        log_sink(std::move(log_sink)),
        own_process_id(own_process_id),
        read_only(read_only),
        clock(std::move(clock)) {}
  CloudDrive(const CloudDrive&) = delete;
  CloudDrive& operator=(const CloudDrive&) = delete;

  // The registered and connected folder, canonical.
  const std::filesystem::path root;
  // The key paths are compared with to tell whether they are the root or
  // below it (see the cloud-files path rules for how case is treated here).
  const std::string root_lower;
  const DavClient dav;
  const DriveLogSink log_sink;
  // Paths changed locally and not yet handled by kt-sync, with the time of
  // their last change.
  base::Guarded<std::map<std::string, DriveClock::Monotonic>> changed;
  // Files whose upload runs.
  base::Guarded<std::set<std::string>> uploads_in_flight;
  // By name, the renames and deletes here of files that are being told to
  // the server, or were allowed and may not be carried out in the folder
  // yet: no upload of those names begins meanwhile (see NameChange).
  // Changed only under the lock of `uploads_in_flight`, taken first.
  base::Guarded<std::multimap<std::string, NameChange>> names_being_changed;
  std::atomic<std::uint64_t> name_changes_made{0};
  // By the path an upload sends: its file renamed or deleted here since.
  // Changed only under the lock of `uploads_in_flight`, taken first.
  base::Guarded<std::map<std::string, MovedWhileUploading>> moved_while_uploading;
  // The names of an upload that has ended while its rename or delete here
  // is carried out on the server: they stay in the uploads in flight until
  // then, and a rename or delete of what holds them now waits for it, as the
  // server still holds what that upload stored.
  std::mutex settling_mutex;
  std::condition_variable settled;
  std::set<std::string> settling;
  // Paths removed locally (their text as it stands), kept out of the refresh for a while.
  base::Guarded<std::map<std::string, DriveClock::Monotonic>> recently_removed;
  // Running hydrations with their cancel flags and ranges.
  base::Guarded<std::map<TransferKey, std::vector<TransferEntry>>> transfers;
  // Uploads running (two at a time, and those the server left unanswered for
  // a while besides) and uploads waiting for a slot.
  std::atomic<std::uint64_t> uploading{0};
  std::atomic<std::uint64_t> uploads_waiting{0};
  std::atomic<std::uint64_t> hydrating{0};
  // The last warning, cut to 300 characters.
  base::Guarded<std::string> last_warning;
  // Remote names already reported as not allowed by Windows.
  base::Guarded<std::set<std::string>> warned_names;
  // Symbolic links already reported as staying on this device.
  base::Guarded<std::set<std::string>> warned_links;
  // Names (their path text) whose file placeholder left them while the server
  // kept its item there, with that placeholder's identity: an editor's save
  // renames over the file or moves it aside to a backup name. A plain file
  // arriving at such a name is that item's next version while the server
  // still holds the same one.
  base::Guarded<std::map<std::string, std::string>> left_in_sync;
  // File placeholders renamed here, by the path text of their new name, with
  // the path text of the name they left. An editor's save may move the file
  // aside to a backup name, write the new version and delete the backup.
  base::Guarded<std::map<std::string, std::string>> moved_here;
  // Files whose cut-off save was reported in this session.
  base::Guarded<std::set<std::string>> warned_cut_saves;
  // The causes of warnings told once (report_drive_warning_once).
  base::Guarded<std::set<std::string>> warned_causes;
  // Items whose folder on the server could not be found or made again, with
  // the failed tries in a row: each next try waits longer.
  base::Guarded<std::map<std::string, unsigned>> folder_retries;
  // Set once a whole refresh has listed the top folder in this session.
  std::atomic<bool> refreshed_once{false};
  // Whole refreshes: the number of the last one begun, and that of the last
  // one that listed the top folder and went to its end.
  std::atomic<std::uint64_t> refreshes_begun{0};
  std::atomic<std::uint64_t> refreshes_done{0};
  // Items whose folder the server lacks while its placeholder here is still
  // in sync, with the number of the refresh begun last when that was found:
  // the folder may have moved under another parent, and is made again only
  // once a refresh begun later has looked for it across the tree.
  base::Guarded<std::map<std::string, std::uint64_t>> folders_sought;
  // Server ids of vanished folders a refresh looked for in the folders never
  // opened here: each is looked for once a session, not at every refresh
  // while, say, a program holds a file in a folder deleted elsewhere open.
  base::Guarded<std::set<std::string>> folders_looked_for;
  // Requests of this process are the client's own file operations.
  const std::uint32_t own_process_id;
  const bool read_only;
  std::atomic<bool> stop{false};
  // Set while the drive is being removed: local deletes and renames are not
  // passed to the server, and the loop neither uploads nor refreshes.
  std::atomic<bool> removing{false};
  std::atomic<bool> refresh_requested{false};
  const DriveClock clock;
  // Set before the drive's threads start.
  std::chrono::milliseconds upload_stalled_after = kUploadStalledAfter;
};

}  // namespace keltrove::cloud_drive
