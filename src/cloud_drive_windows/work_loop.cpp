// kt-sync: every 500 ms, the paths that have been quiet for 2 s are taken out
// of the changed map and each is brought to the server or put right locally;
// the full refresh follows when one was asked for, on the first pass, and at
// least once a minute.
#include "cloud_drive_windows/work_loop.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "cloud_drive_windows/moved_while_uploading.hpp"
#include "cloud_drive_windows/named_workers.hpp"
#include "cloud_drive_windows/placeholder_toolkit.hpp"
#include "cloud_drive_windows/refresh.hpp"
#include "cloud_drive_windows/uploads.hpp"
#include "platform/cloud_files/cloud_files.hpp"
#include "platform/cloud_files/fuse_front.hpp"
#include "platform/cloud_files/path_rules.hpp"

namespace keltrove::cloud_drive {
namespace {

namespace fs = std::filesystem;
namespace cf = platform::cloud_files;
namespace rules = platform::cloud_files::path_rules;
using namespace std::chrono_literals;

constexpr auto kPass = 500ms;
constexpr auto kQuietPeriod = 2s;
constexpr auto kRefreshInterval = 60s;
constexpr std::size_t kMaxUploads = 2;
// Pinning a large folder must not start a thread per file.
constexpr std::size_t kPinWorkers = 4;

BoundedWorkers& pin_workers() {
  static auto* workers = new BoundedWorkers("kt-pin", kPinWorkers);
  return *workers;
}

// A file that found both upload slots taken waits here in the order it came,
// and its quiet period is not started again: it goes as soon as a slot frees.
BoundedWorkers& upload_slots() {
  static auto* workers = new BoundedWorkers("kt-upload", kMaxUploads);
  return *workers;
}

// Optional "+" and then digits only.
template <class T>
std::optional<T> plain_decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.front() == '-') return std::nullopt;
  return value;
}

// The items are looked at by path; this only makes sure the item can still
// be reached, as the handle the platform calls would need. A link is not followed.
// The drive never waits on its own mount: it looks beside it.
bool can_open(const fs::path& path) {
  const int fd = ::open(cf::path_beside_mount(path).c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

std::string link_stays_local_warning(const RemoteComponents& components) {
  std::string shown;
  for (const std::string& piece : components) shown += (shown.empty() ? "" : "/") + piece;
  return "warning: the symbolic link " + shown + " stays on this device; links are not uploaded.";
}

std::vector<std::string> take_quiet_paths(CloudDrive& drive) {
  std::vector<std::string> out;
  const auto now = drive.clock.monotonic();
  auto changed = drive.changed.lock();
  if (!changed) return out;
  for (auto it = (*changed)->begin(); it != (*changed)->end();) {
    if (now - it->second >= kQuietPeriod) {
      out.push_back(it->first);
      it = (*changed)->erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

void handle_folder(CloudDrive& drive, const fs::path& path, const RemoteComponents& components,
                   const PlaceholderState& state) {
  if (state.is_placeholder || drive.read_only) return;
  auto made = drive.dav.metadata_agent->send_and_drain("MKCOL", dav_url(drive.dav, components, false));
  if (!made && made.error().is_status(409) && components.size() > 1) {
    recover_missing_folder(drive, path, components, made.error());
    return;
  }
  if (!made && !made.error().is_status(405)) {
    report_drive_warning(drive, "warning: folder could not be created on the server: " + made.error().text());
    return;
  }
  auto entry = dav_propfind_entry(drive.dav, components);
  if (!entry || !entry->is_dir()) return;
  if (can_open(path)) {
    if (auto done = cf::convert_to_placeholder(path, placeholder_identity(*entry), cf::kConvertFlagMarkInSync);
        !done) {
      report_drive_warning(drive, "warning: folder could not be marked as synced: " + done.error().text());
    }
  }
  // The children come back after their own quiet period, so a dropped tree
  // reaches the server one level at a time.
  std::error_code ec;
  fs::directory_iterator it(cf::path_beside_mount(path), ec);
  if (ec) return;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    mark_path_changed(drive, rules::path_text(path / it->path().filename()));
  }
}

void handle_synced_file(const std::shared_ptr<CloudDrive>& shared, const fs::path& path,
                        const PlaceholderState& state) {
  CloudDrive& drive = *shared;
  if ((state.attributes & cf::kFileAttributePinned) != 0 && state.partial) {
    (void)pin_workers().submit([path, sink = drive.log_sink] { pin_worker(path, sink); },
                               [shared, path](const std::string& cause) {
                                 report_worker_failure(*shared, "kt-pin", cause);
                                 mark_path_changed(*shared, rules::path_text(path));
                               });
    return;
  }
  if ((state.attributes & cf::kFileAttributeUnpinned) != 0 && (!state.partial || state.partially_on_disk)) {
    if (!can_open(path)) return;
    if (auto done = cf::dehydrate_placeholder(path, 0, -1, cf::kDehydrateFlagNone); !done) {
      report_drive_warning(drive, "warning: freeing up space failed (file in use?): " + done.error().text());
    }
  }
}

// Whether the path was recorded as changed again after the loop took it.
bool recorded_again(CloudDrive& drive, const std::string& text) {
  auto changed = drive.changed.lock();
  return changed && (*changed)->contains(text);
}

// A waiting upload, once a slot is free. What happened to the file while it
// waited decides: written again (the watcher recorded it), it waits its quiet
// period anew in the changed map; a drive that stops or is removed sends
// nothing more.
void run_waiting_upload(const std::shared_ptr<CloudDrive>& drive, const fs::path& path, const std::string& text,
                        const RemoteComponents& components) {
  ++drive->uploading;
  --drive->uploads_waiting;
  if (!drive->stop && !drive->removing && !recorded_again(*drive, text)) {
    upload_worker(drive, path, components);
    return;
  }
  end_upload(*drive, path, nullptr);
  --drive->uploading;
}

// Forgets the renames and deletes here that the folder has carried out, or
// that it never will: told to the server, with their file gone from where it
// was, or past their time. Looked at without a lock held.
void forget_carried_out_name_changes(CloudDrive& drive) {
  std::vector<NameChange> told;
  if (auto changing = drive.names_being_changed.lock())
    for (const auto& [name, change] : **changing)
      if (change.told) told.push_back(change);
  if (told.empty()) return;
  std::set<std::uint64_t> done;
  const auto now = std::chrono::steady_clock::now();
  for (const NameChange& change : told) {
    struct stat st{};
    const bool there = ::lstat(change.item.c_str(), &st) == 0 &&
                       static_cast<std::uint64_t>(st.st_dev) == change.device &&
                       static_cast<std::uint64_t>(st.st_ino) == change.inode;
    if (!there || now >= change.until) done.insert(change.id);
  }
  auto uploads = drive.uploads_in_flight.lock();
  if (auto changing = drive.names_being_changed.lock())
    std::erase_if(**changing, [&](const auto& entry) { return done.contains(entry.second.id); });
}

void handle_changed_file(const std::shared_ptr<CloudDrive>& drive, const fs::path& path, const std::string& text,
                         const RemoteComponents& components, const PlaceholderState& state) {
  // An empty file is uploaded too: one still being written has not been
  // quiet long enough yet, and a truncation to 0 is a change like any. The
  // quiet period ran from the drive's last record of the change: the file's
  // own time can be anything a program or another machine's clock gave it.
  if (drive->read_only) return;
  // Missing data reads as zeros: such a file is never the user's version.
  // Whether a placeholder is still the server's version is the upload's
  // choice, which sends nothing for one.
  if (state.is_placeholder && state.partial) return;
  // Renamed or deleted here just now: looked at again once that is done.
  bool being_changed = false;
  if (auto uploads = drive->uploads_in_flight.lock()) {
    being_changed = is_name_being_changed(*drive, text);
    if (!being_changed && !(*uploads)->insert(text).second) return;
  }
  if (being_changed) return mark_path_changed(*drive, text);
  ++drive->uploads_waiting;
  const auto failed = [drive, text](const std::string& cause) {
    report_worker_failure(*drive, "kt-upload", cause);
    mark_path_changed(*drive, text);
  };
  if (!upload_slots().submit([drive, path, text, components] { run_waiting_upload(drive, path, text, components); },
                             failed)) {
    --drive->uploads_waiting;
    end_upload(*drive, path, nullptr);
  }
}

// A folder the drive made itself but has not created on the server yet (a
// plain local folder). A link is not such a folder: what lies behind it is
// never uploaded.
bool not_on_server_yet(const fs::path& folder) {
  const auto state = local_placeholder_state(folder);
  return state && state->is_dir && !state->is_placeholder;
}

void handle_changed_path(const std::shared_ptr<CloudDrive>& drive, const std::string& text) {
  const fs::path path(text);
  const auto components = remote_path_components(*drive, path);
  if (!components || components->empty()) return;
  for (const std::string& piece : *components) {
    if (is_ignored_name(piece)) return;
  }
  // A change seen while the file goes up is looked at again after it: the
  // upload's own check may not tell a write that put the size and time back.
  if (is_upload_in_flight(*drive, text)) {
    mark_path_changed(*drive, text);
    return;
  }
  const auto state = local_placeholder_state(path);
  if (!state) return;
  // A link would make the server read what it points to, which may lie
  // outside the folder. The user hears of each once.
  if (state->is_link) {
    bool first_time = false;
    if (auto warned = drive->warned_links.lock()) first_time = (*warned)->insert(text).second;
    if (first_time) report_drive_warning(*drive, link_stays_local_warning(*components));
    return;
  }
  // What is created or uploaded needs its folder on the server first: until
  // then it waits, without a request the server could only refuse (409).
  const bool goes_to_server = !drive->read_only && !(state->is_placeholder && (state->is_dir || state->in_sync));
  if (goes_to_server && components->size() > 1 && not_on_server_yet(path.parent_path())) {
    mark_path_changed(*drive, text);
    return;
  }
  if (state->is_dir) {
    handle_folder(*drive, path, *components, *state);
  } else if (state->is_placeholder && state->in_sync) {
    handle_synced_file(drive, path, *state);
  } else {
    handle_changed_file(drive, path, text, *components, *state);
  }
}

}  // namespace

std::optional<std::uint64_t> etag_size_field(std::string_view etag) {
  return plain_decimal<std::uint64_t>(etag.substr(0, etag.find('-')));
}

std::optional<std::int64_t> etag_time_field(std::string_view etag) {
  const auto first = etag.find('-');
  if (first == std::string_view::npos) return std::nullopt;
  const std::string_view rest = etag.substr(first + 1);
  // A time before 1970 keeps its sign: the "-" right after the separator
  // belongs to the field, and the next one ends it.
  const bool negative = rest.starts_with('-');
  const std::string_view digits = rest.substr(negative ? 1 : 0);
  const auto magnitude = plain_decimal<std::uint64_t>(digits.substr(0, digits.find('-')));
  if (!magnitude || (negative && digits.starts_with('+'))) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(INT64_MAX);
  if (*magnitude > kMax + (negative ? 1 : 0)) return std::nullopt;
  if (!negative) return static_cast<std::int64_t>(*magnitude);
  return *magnitude == kMax + 1 ? INT64_MIN : -static_cast<std::int64_t>(*magnitude);
}

bool etag_matches_local_file(std::string_view etag, std::uint64_t size, std::int64_t modified_ms) {
  const auto etag_size = etag_size_field(etag);
  const auto etag_time = etag_time_field(etag);
  // The exact time: this file system keeps it to the millisecond and more,
  // and the server has what the upload or the placeholder gave it. Any slack
  // would take an edit of the same size made within it for the server's
  // version, which then never goes up and may later be dropped.
  return etag_size && *etag_size == size && etag_time && *etag_time == modified_ms;
}

void drive_worker_loop(std::shared_ptr<CloudDrive> drive) {
  if (drive->stop) return;
  std::optional<DriveClock::Monotonic> last_refresh;
  for (;;) {
    drive->clock.sleep(kPass);
    if (drive->stop) return;
    forget_carried_out_name_changes(*drive);
    for (const std::string& text : take_quiet_paths(*drive)) {
      if (drive->stop) return;
      // Files being turned back into plain ones must not be uploaded or
      // made placeholders again while the drive is removed.
      if (drive->removing) continue;
      handle_changed_path(drive, text);
    }
    // A stop seen here spares the server a refresh nobody waits for.
    if (drive->stop) return;
    if (!drive->removing) {
      const bool requested = drive->refresh_requested.exchange(false);
      const auto now = drive->clock.monotonic();
      if (requested || !last_refresh || now - *last_refresh >= kRefreshInterval) {
        last_refresh = now;
        refresh_folder(drive, drive->root, {}, true);
      }
    }
    if (drive->stop) return;
  }
}

}  // namespace keltrove::cloud_drive
