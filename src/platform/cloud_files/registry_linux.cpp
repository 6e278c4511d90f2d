// The sync-root registry: one JSON file per user, shared by every process.
// Readers and writers take an flock on a lock file beside it (shared for
// reading, exclusive for a change); a change rewrites the whole file through
// a temporary file and a rename, so a reader never sees half a file.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "base/file_write.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "platform/cloud_files/internal.hpp"
#include "platform/cloud_files/path_rules.hpp"

namespace keltrove::platform::cloud_files {

namespace fs = std::filesystem;

namespace {

Error fail(HResult code, std::string message) { return Error{code, std::move(message)}; }

Error no_state_folder() {
  return fail(kFileNotFound, "The cloud drive has no folder for its registration: neither XDG_STATE_HOME nor HOME is set");
}

// Move-only holder of an flock on the lock file beside the registry. The lock lives exactly as
// long as the descriptor does, so callers keep the object in scope across their whole load and
// store.
class RegistryLock {
 public:
  // A reader finds no lock file before the first registration; it then
  // holds no lock (none), and nothing is created on its behalf.
  static Result<std::optional<RegistryLock>> take(bool exclusive) {
    const fs::path file = registry_file_path();
    if (file.empty()) return std::unexpected(no_state_folder());
    if (exclusive) {
      // A writer first makes the registry's folder and strips group and other permission bits from
      // it. Here the folder is also the top, so no folder above it is touched.
      if (auto made = detail::make_private_folder(file.parent_path(), file.parent_path()); !made)
        return std::unexpected(made.error());
    }
    // With the default path this is sync-roots.json.lock. The lock guards a separate file because
    // the registry itself is replaced by a rename on every change, and a lock on the replaced
    // inode would no longer exclude anyone.
    const fs::path lock = file.string() + ".lock";
    // Only an exclusive take may create the lock file, with mode 0600. A shared take opens it
    // read-only, which is enough for flock.
    const int fd = ::open(lock.c_str(), exclusive ? O_RDWR | O_CREAT | O_CLOEXEC : O_RDONLY | O_CLOEXEC, 0600);
    // A missing lock file means nothing was ever registered, so a reader succeeds without a lock.
    // Any other open failure, or a missing file for a writer, is an error.
    if (fd < 0 && !exclusive && errno == ENOENT) return std::optional<RegistryLock>{};
    if (fd < 0) return std::unexpected(os_error(errno, "The sync-root registry cannot be opened"));
    // flock blocks until the lock is granted, and a signal only restarts the wait. errno is saved
    // before close so that close cannot overwrite the reported cause.
    while (::flock(fd, exclusive ? LOCK_EX : LOCK_SH) != 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return std::unexpected(os_error(e, "The sync-root registry cannot be locked"));
    }
    return std::optional<RegistryLock>(RegistryLock(fd));
  }
  // The source is left at -1 so that only one of the two objects closes the descriptor and
  // releases the lock.
  RegistryLock(RegistryLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  RegistryLock(const RegistryLock&) = delete;
  ~RegistryLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the flock
  }

 private:
  explicit RegistryLock(int fd) : fd_(fd) {}
  int fd_;
};

// Two lowercase digits per byte, high nibble first. For example, byte 0x3A gives "3a" and an empty
// input gives "". This lets arbitrary context bytes sit in a JSON string.
std::string to_hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Rejects odd lengths and any character outside 0-9 and a-f. "3a" gives one byte, while "3A" and
// "abc" give none. The accepted alphabet matches exactly what to_hex writes.
std::optional<std::string> from_hex(std::string_view hex) {
  if (hex.size() % 2) return std::nullopt;
  std::string out;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = nibble(hex[i]);
    const int lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

// Enums are stored as their unsigned values. Each key here must match one that from_json reads, or
// a stored root can no longer be loaded.
base::OrderedJson to_json(const SyncRootInfo& info) {
  base::OrderedJson j;
  j["id"] = info.id;
  j["path"] = info.path.native();
  j["displayName"] = info.display_name;
  j["iconResource"] = info.icon_resource;
  j["version"] = info.version;
  j["hydrationPolicy"] = static_cast<unsigned>(info.hydration_policy);
  j["hydrationPolicyModifier"] = info.hydration_policy_modifier;
  j["populationPolicy"] = static_cast<unsigned>(info.population_policy);
  j["inSyncPolicy"] = static_cast<unsigned>(info.in_sync_policy);
  j["hardlinkPolicy"] = static_cast<unsigned>(info.hardlink_policy);
  j["showSiblingsAsGroup"] = info.show_siblings_as_group;
  j["protectionMode"] = static_cast<unsigned>(info.protection_mode);
  j["allowPinning"] = info.allow_pinning;
  j["context"] = to_hex(info.context);
  return j;
}

// A missing key or a value of the wrong type throws from at() or get(), and the handler turns that
// into nullopt. Bad hex in the context does the same without throwing.
std::optional<SyncRootInfo> from_json(const base::Json& j) {
  try {
    SyncRootInfo info;
    info.id = j.at("id").get<std::string>();
    info.path = j.at("path").get<std::string>();
    info.display_name = j.at("displayName").get<std::string>();
    info.icon_resource = j.at("iconResource").get<std::string>();
    info.version = j.at("version").get<std::string>();
    info.hydration_policy = static_cast<HydrationPolicy>(j.at("hydrationPolicy").get<unsigned>());
    info.hydration_policy_modifier = j.at("hydrationPolicyModifier").get<unsigned>();
    info.population_policy = static_cast<PopulationPolicy>(j.at("populationPolicy").get<unsigned>());
    info.in_sync_policy = static_cast<InSyncPolicy>(j.at("inSyncPolicy").get<unsigned>());
    info.hardlink_policy = static_cast<HardlinkPolicy>(j.at("hardlinkPolicy").get<unsigned>());
    info.show_siblings_as_group = j.at("showSiblingsAsGroup").get<bool>();
    info.protection_mode = static_cast<ProtectionMode>(j.at("protectionMode").get<unsigned>());
    info.allow_pinning = j.at("allowPinning").get<bool>();
    auto context = from_hex(j.at("context").get<std::string>());
    if (!context) return std::nullopt;
    info.context = std::move(*context);
    return info;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Reads the registry; a missing file holds no roots. Call with the lock held.
Result<std::vector<SyncRootInfo>> load() {
  const fs::path file = registry_file_path();
  if (file.empty()) return std::unexpected(no_state_folder());
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::vector<SyncRootInfo>{};
    return std::unexpected(os_error(errno, "The sync-root registry cannot be read"));
  }
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Parsing without exceptions yields a discarded value for malformed text, which the next line
  // reports as damage. Only an object with a "roots" array is accepted.
  const base::Json doc = base::Json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("roots") || !doc["roots"].is_array())
    return std::unexpected(fail(kInvalidRequest, "The sync-root registry " + path_rules::path_text(file) +
                                                     " is damaged"));
  std::vector<SyncRootInfo> out;
  // One unreadable entry fails the whole load rather than being skipped. A later registration
  // therefore never stores a file that silently lost the entries it could not read.
  for (const auto& item : doc["roots"]) {
    auto info = from_json(item);
    if (!info) return std::unexpected(fail(kInvalidRequest, "The sync-root registry " +
                                                                path_rules::path_text(file) + " is damaged"));
    out.push_back(std::move(*info));
  }
  return out;
}

// The caller holds the exclusive lock. The whole document is rewritten through
// write_file_atomically, so concurrent readers see either the old file or the new one.
Status store(const std::vector<SyncRootInfo>& roots) {
  if (registry_file_path().empty()) return std::unexpected(no_state_folder());
  base::OrderedJson doc;
  doc["version"] = 1;
  doc["roots"] = base::OrderedJson::array();
  for (const SyncRootInfo& info : roots) doc["roots"].push_back(to_json(info));
  auto written = base::write_file_atomically(registry_file_path(), base::to_pretty(doc) + "\n");
  if (!written) return std::unexpected(fail(kFail, "The sync-root registry cannot be written: " + written.error()));
  return {};
}

// True when the root key of either path lies below the other's, as components_below reports. Used
// to refuse a root inside or around another root.
bool nested(const fs::path& a, const fs::path& b) {
  const std::string ka = path_rules::root_key(a);
  const std::string kb = path_rules::root_key(b);
  return path_rules::components_below(ka, kb).has_value() || path_rules::components_below(kb, ka).has_value();
}

}  // namespace

fs::path registry_file_path() {
  // An override set to a non-empty value is used as given. An empty variable counts as unset here
  // and for the two variables below.
  if (const char* over = std::getenv("KELTROVE_CLOUD_FILES_REGISTRY"); over && *over) return over;
  fs::path base;
  if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state) {
    base = state;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    // For example, HOME=/home/u gives /home/u/.local/state/keltrove-cloud-files/sync-roots.json.
    base = fs::path(home) / ".local" / "state";
  } else {
    // Never a shared folder such as /tmp: others could read or replace it.
    return {};
  }
  return base / "keltrove-cloud-files" / "sync-roots.json";
}

Status register_sync_root(const SyncRootInfo& given) {
  detail::log_call("REGISTER", path_rules::path_text(given.path), "id=" + given.id);
  std::error_code ec;
  // canonical resolves links and fails on a path that does not exist. All checks up to the lock
  // run before any lock is taken.
  const fs::path canonical = fs::canonical(given.path, ec);
  if (ec) return std::unexpected(os_error(ec.value(), path_rules::path_text(given.path)));
  if (!fs::is_directory(canonical, ec))
    return std::unexpected(fail(kInvalidArgument, "Not a folder: " + path_rules::path_text(canonical)));
  if (!base::is_valid_utf8(canonical.native()) || !base::is_valid_utf8(given.id))
    return std::unexpected(fail(kInvalidArgument, "A sync root's id and path must be UTF-8 text"));
  if (given.id.empty()) return std::unexpected(fail(kInvalidArgument, "A sync root needs an id"));
  if (auto r = detail::check_user_xattrs(canonical); !r) return r;
  SyncRootInfo info = given;
  info.path = canonical;
  auto lock = RegistryLock::take(true);
  if (!lock) return std::unexpected(lock.error());
  auto roots = load();
  if (!roots) return std::unexpected(roots.error());
  bool replaced = false;
  // A matching id is overwritten in place and keeps its position. The loop still runs to the end,
  // so the new path is checked against every other id's root.
  for (SyncRootInfo& existing : *roots) {
    if (existing.id == info.id) {
      existing = info;
      replaced = true;
    } else if (nested(existing.path, canonical)) {
      return std::unexpected(fail(kInvalidArgument, "The folder " + path_rules::path_text(canonical) +
                                                        " overlaps the sync root " + existing.id));
    }
  }
  if (!replaced) roots->push_back(info);
  // The exclusive lock is still held here, so no change made by another process between the load
  // and this store can be lost.
  return store(*roots);
}

Status unregister_sync_root(std::string_view id) {
  detail::log_call("UNREGISTER", "", "id=" + std::string(id));
  // Even when nothing is registered, this exclusive take creates the folder and the lock file. The
  // registry is then loaded, found to hold no roots, and kNotFound is returned.
  auto lock = RegistryLock::take(true);
  if (!lock) return std::unexpected(lock.error());
  auto roots = load();
  if (!roots) return std::unexpected(roots.error());
  const auto before = roots->size();
  // Every entry with the id is removed. When none matched, the file is left unwritten.
  std::erase_if(*roots, [&](const SyncRootInfo& r) { return r.id == id; });
  if (roots->size() == before) return std::unexpected(fail(kNotFound, "No sync root is registered as " + std::string(id)));
  return store(*roots);
}

Result<SyncRootInfo> sync_root_info_for_id(std::string_view id) {
  // With no lock file the optional is empty and the load proceeds unlocked.
  auto lock = RegistryLock::take(false);
  if (!lock) return std::unexpected(lock.error());
  auto roots = load();
  if (!roots) return std::unexpected(roots.error());
  for (SyncRootInfo& r : *roots)
    if (r.id == id) return std::move(r);
  return std::unexpected(fail(kNotFound, "No sync root is registered as " + std::string(id)));
}

Result<std::vector<SyncRootInfo>> current_sync_roots() {
  auto lock = RegistryLock::take(false);
  if (!lock) return std::unexpected(lock.error());
  return load();
}

namespace detail {

// Creates the folder, then walks from top down to it, checking each step with lstat, so a link
// anywhere on the way fails as not a folder. A folder whose mode has any group or other bits is
// set to 0700; for example, 0755 & 077 is 055, so it becomes 0700. Folders above top are left
// alone.
Status make_private_folder(const fs::path& folder, const fs::path& top) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(os_error(ec.value(), path_rules::path_text(folder)));
  // From `top` down: the folders that hold nothing but the layer's own data.
  fs::path at = top;
  const auto below = path_rules::components_below(path_rules::root_key(top), path_rules::path_text(folder));
  std::vector<fs::path> chain{top};
  // When the folder does not lie below top, only top is checked.
  if (below)
    for (const std::string& part : *below) chain.push_back(at /= part);
  for (const fs::path& dir : chain) {
    struct stat st{};
    if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(os_error(errno, path_rules::path_text(dir)));
    if (!S_ISDIR(st.st_mode))
      return std::unexpected(fail(kInvalidArgument, "Not a folder: " + path_rules::path_text(dir)));
    if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
      return std::unexpected(os_error(errno, path_rules::path_text(dir)));
  }
  return {};
}

std::vector<fs::path> registered_root_paths() {
  // Asked once per item by placeholder queries, so a folder walk would read
  // and parse the registry once per item. Every change replaces the file
  // (a new inode), so its identity and stamp tell when the copy is stale.
  struct Seen {
    fs::path file;
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    std::int64_t mtime_ns = 0;
    bool operator==(const Seen&) const = default;
  };
  static std::mutex mutex;
  static std::optional<Seen> cached_seen;
  static std::vector<fs::path> cached_paths;

  // If stat fails, the snapshot keeps exists false and zero fields. A file that stays missing
  // therefore matches the cached snapshot on the next call.
  Seen seen{registry_file_path()};
  struct stat st {};
  if (::stat(seen.file.c_str(), &st) == 0) {
    // Nanosecond stamp: tv_sec 5 with tv_nsec 7 gives 5000000007.
    seen = Seen{seen.file, true, st.st_dev, st.st_ino, st.st_size,
                static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
  }
  {
    std::lock_guard<std::mutex> guard(mutex);
    // The paths are copied out while the mutex is held, since another thread may replace them.
    if (cached_seen == seen) return cached_paths;
  }
  // The registry is read outside the mutex, so two threads may both read it and the last one to
  // finish sets the cache. The snapshot was taken before the read, so a change during the read
  // leaves a stale snapshot and forces a reread next time.
  std::vector<fs::path> out;
  // On failure the caller gets an empty list for this call.
  auto roots = current_sync_roots();
  if (roots)
    for (const SyncRootInfo& r : *roots) out.push_back(r.path);
  std::lock_guard<std::mutex> guard(mutex);
  // A failed read is not kept: the next call tries again.
  if (roots) {
    cached_seen = seen;
    cached_paths = out;
  }
  return out;
}

}  // namespace detail

}  // namespace keltrove::platform::cloud_files
