// Changes to the namespace through the driver: folders listed through the
// provider, and items removed, renamed and dehydrated once it agrees.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/cloud_files/path_rules.hpp"
#include "platform/cloud_files/requests_internal.hpp"

namespace keltrove::platform::cloud_files::requests {

// An item with no record, or whose record cannot be read, gives the empty identity.
std::string identity_of(const fs::path& path) {
  auto rec = detail::read_record(path);
  if (rec && *rec) return (*rec)->identity;
  return {};
}

// Lists a folder that is not populated yet through the provider and waits
// for its placeholders. A listing of the same folder already on its way is
// waited for instead of asked again; should it fail, this one asks itself.
Status populate(const fs::path& p, const driver::Requester& requester) {
  State& s = state();
  bool joined = false;
  // needs_population is asked again after every wait, so a folder listed meanwhile returns at
  // once.
  for (;;) {
    auto needs = detail::needs_population(p);
    if (!needs) return std::unexpected(needs.error());
    if (!*needs) return {};
    std::unique_lock<std::mutex> lock(s.mu);
    // Joining happens once: if the joined listing ends and the folder still needs listing, this
    // call raises its own request instead of waiting again.
    if (!joined) {
      std::optional<RequestKey> pending;
      for (const auto& [key, r] : s.reqs)
        if (r.type == CallbackType::FetchPlaceholders && r.state == ReqState::Waiting && r.path == p) pending = key;
      if (pending) {
        joined = true;
        // After the wait the loop starts over and checks the folder again.
        wait_request(lock, s, *pending);
        continue;
      }
    }
    auto conn = connection_for_locked(s, p);
    if (!conn) return std::unexpected(fail(kProviderNotRunning, "The cloud file provider is not running"));
    Conn& c = s.conns[*conn];
    if (!find_callback(c, CallbackType::FetchPlaceholders))
      return std::unexpected(fail(kCloudFileUnsuccessful, "The cloud file provider cannot list folders"));
    // Request and transfer keys come from one counter, so they never collide: with next_key at 7
    // the request is 7 and the transfer 8.
    const RequestKey key = s.next_key++;
    const TransferKey transfer = s.next_key++;
    Req r;
    r.conn = *conn;
    r.transfer = transfer;
    r.type = CallbackType::FetchPlaceholders;
    r.path = p;
    // Registered before the lock is released, so another listing of the same folder can find it
    // and wait on it.
    s.reqs.emplace(key, r);
    CallbackInfo info = make_info(c, *conn, transfer, key, p, requester);
    // The lock is dropped while the record is read and the provider is called, so other requests
    // on s.mu are not held up meanwhile.
    lock.unlock();
    info.file_identity = identity_of(p);
    raise(*conn, CallbackType::FetchPlaceholders, std::move(info), CallbackParameters{}, "");
    lock.lock();
    wait_request(lock, s, key);
    auto it = s.reqs.find(key);
    // An entry gone after the wait is reported as the provider no longer running.
    if (it == s.reqs.end()) return std::unexpected(fail(kProviderNotRunning, "The cloud file provider is not running"));
    // Copied, then erased, so a finished request does not stay in s.reqs.
    const Req done = it->second;
    s.reqs.erase(it);
    // Anything short of Done with success becomes the request's outcome error.
    if (done.state != ReqState::Done || done.status != kStatusSuccess) return std::unexpected(outcome_error(done));
    return {};
  }
}

// populate() for a folder a program acts in: one outside every connected
// root is a plain folder, whatever file system it lies on.
Status populate_in_root(const fs::path& p, const driver::Requester& requester) {
  {
    State& s = state();
    std::lock_guard<std::mutex> guard(s.mu);
    // The lock is released before populate, which takes s.mu itself.
    if (!connection_for_locked(s, p)) return {};
  }
  return populate(p, requester);
}

// Brings every partial file at or below `path` onto disk, so a move out of
// the root never carries holes that would read as zeros.
Status hydrate_tree(const fs::path& path) {
  auto st = lstat_of(path);
  if (!st) return std::unexpected(st.error());
  // A regular file is hydrated whole: offset 0, length -1.
  if (S_ISREG(st->st_mode)) return hydrate_placeholder(path, 0, -1, kHydrateFlagNone);
  // Symbolic links and other kinds are left as they are.
  if (!S_ISDIR(st->st_mode)) return {};
  // A folder never listed goes with the provider's items, not empty.
  if (auto r = populate(path, driver::Requester{driver::own_process_id()}); !r) return r;
  std::error_code ec;
  // Entries are listed from the backing folder, but each child recurses by its visible path, so it
  // is populated and hydrated on its own terms.
  for (fs::directory_iterator it(detail::backing(path), ec), end; !ec && it != end; it.increment(ec))
    if (auto r = hydrate_tree(path / it->path().filename()); !r) return r;
  // A listing error ends the walk with that error; a failing child has already returned its own.
  if (ec) return std::unexpected(os_error(ec.value(), path_rules::path_text(path)));
  return {};
}

// Drops the layer's records at and below `path`, children first, so the items become plain files;
// errors from children are ignored and only the top item's removal result is returned.
Status forget_tree(const fs::path& path) {
  auto st = lstat_of(path);
  if (!st) return std::unexpected(st.error());
  if (S_ISDIR(st->st_mode)) {
    std::error_code ec;
    for (fs::directory_iterator it(detail::backing(path), ec), end; !ec && it != end; it.increment(ec))
      forget_tree(path / it->path().filename());
  }
  // Only regular files and folders have their record removed.
  if (S_ISREG(st->st_mode) || S_ISDIR(st->st_mode)) return detail::remove_record(path);
  return {};
}

}  // namespace keltrove::platform::cloud_files::requests

namespace keltrove::platform::cloud_files {

namespace fs = std::filesystem;

namespace detail {

// The path is normalised first; a folder outside every connected root is not listed.
Status populate_folder(const fs::path& folder, const driver::Requester& requester) {
  using namespace requests;
  return populate_in_root(normal_path(folder), requester);
}

}  // namespace detail

namespace driver {

Result<std::vector<std::string>> list_folder(const fs::path& folder, Requester requester) {
  using namespace requests;
  const fs::path p = normal_path(folder);
  // Listed after population, so the names include the provider's placeholders.
  if (auto populated = populate(p, requester); !populated) return std::unexpected(populated.error());
  std::vector<std::string> names;
  std::error_code ec;
  // The SysPath lives through the loop, since the folder descriptor a long path is reached through
  // is closed when it goes.
  const detail::SysPath listed(detail::backing(p));
  for (fs::directory_iterator it(fs::path(listed.c_str()), ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().native());
  if (ec) return std::unexpected(os_error(ec.value(), path_rules::path_text(p)));
  // Sorted by bytes, so callers never see the file system's own order.
  std::sort(names.begin(), names.end());
  return names;
}

Status remove(const fs::path& path, Requester requester) {
  using namespace requests;
  const fs::path p = normal_path(path);
  auto st = lstat_of(p);
  if (!st) return std::unexpected(st.error());
  const bool folder = S_ISDIR(st->st_mode);
  if (folder) {
    // A folder never listed holds what the provider has not shown yet: it is
    // empty only once its items are here and none is left.
    if (requester.process_id != own_process_id())
      if (auto populated = populate_in_root(p, requester); !populated) return populated;
    std::error_code ec;
    // A failure to check emptiness is returned as that error; a folder with items fails as
    // ENOTEMPTY.
    if (!fs::is_empty(fs::path(detail::SysPath(detail::backing(p)).c_str()), ec) || ec)
      return std::unexpected(ec ? os_error(ec.value(), path_rules::path_text(p)) : os_error(ENOTEMPTY, path_rules::path_text(p)));
  }
  // The provider is asked before anything is removed; a refusal returns below with the item
  // untouched.
  auto asked = ask(p, CallbackType::NotifyDelete, requester, [&](CallbackInfo& info, CallbackParameters& params, std::string& detail) {
    info.file_identity = identity_of(p);
    params.delete_.flags = folder ? kDeleteFlagIsDirectory : 0;
    detail = "flags=" + detail::hex32(params.delete_.flags);
  });
  if (!asked) return asked;
  const fs::path b = detail::backing(p);
  detail::step(driver::Step::ChangeAllowed, b);
  // rmdir or unlink is chosen by the kind lstat saw before the provider was asked.
  if ((folder ? ::rmdir(detail::SysPath(b).c_str()) : ::unlink(detail::SysPath(b).c_str())) != 0)
    return std::unexpected(os_error(errno, path_rules::path_text(p)));
  return {};
}

Status rename(const fs::path& from, const fs::path& to, Requester requester, bool replace_existing) {
  using namespace requests;
  const fs::path src = normal_path(from);
  const fs::path dst = normal_path(to);
  auto st = lstat_of(src);
  if (!st) return std::unexpected(st.error());
  const bool folder = S_ISDIR(st->st_mode);
  // A request from another process populates folders first; the layer's own renames do not.
  const bool foreign = requester.process_id != own_process_id();
  // The target's folder shows the provider's names before one is taken.
  if (foreign)
    if (auto populated = populate_in_root(dst.parent_path(), requester); !populated) return populated;
  std::error_code ec;
  struct stat target{};
  // Whether the target exists in the backing folder decides whether this rename replaces
  // something.
  const bool replaces = ::lstat(detail::SysPath(detail::backing(dst)).c_str(), &target) == 0;
  if (replaces && !replace_existing) return std::unexpected(os_error(EEXIST, path_rules::path_text(dst)));
  // Same inode on the same device means the source is the target, so the rename succeeds with
  // nothing done.
  if (replaces && target.st_ino == st->st_ino && target.st_dev == st->st_dev) return {};
  // A folder onto a file fails as ENOTDIR, a file onto a folder as EISDIR.
  if (replaces && S_ISDIR(target.st_mode) != folder)
    return std::unexpected(os_error(folder ? ENOTDIR : EISDIR, path_rules::path_text(dst)));
  // Only an empty folder is replaced, and only once the provider's items of
  // it are here to be counted.
  if (replaces && folder) {
    if (foreign)
      if (auto populated = populate_in_root(dst, requester); !populated) return populated;
    if (!fs::is_empty(fs::path(detail::SysPath(detail::backing(dst)).c_str()), ec) || ec)
      return std::unexpected(os_error(ec ? ec.value() : ENOTEMPTY, path_rules::path_text(dst)));
  }
  std::optional<ConnectionKey> conn;
  bool source_in = false;
  bool target_in = false;
  bool target_in_any = false;
  {
    State& s = state();
    std::lock_guard<std::mutex> guard(s.mu);
    auto sc = connection_for_locked(s, src);
    auto tc = connection_for_locked(s, dst);
    // The source's connection is preferred; the target's is used only when the source lies under
    // no connected root, so a move into a root notifies that root's provider.
    conn = sc ? sc : tc;
    target_in_any = tc.has_value();
    if (conn) {
      const std::string& key = s.conns[*conn].root_key;
      // Scope flags are measured against the chosen connection's root, so a move from one root to
      // another has target_in false.
      source_in = path_rules::components_below(key, path_rules::path_text(src)).has_value();
      target_in = path_rules::components_below(key, path_rules::path_text(dst)).has_value();
    }
  }
  bool registered_target = target_in_any;
  // Registered roots that are not connected also count, so a move into one neither hydrates nor
  // forgets the items.
  if (!registered_target)
    for (const fs::path& r : detail::registered_root_paths())
      registered_target = registered_target ||
                          path_rules::components_below(path_rules::root_key(r), path_rules::path_text(dst)).has_value();
  // Moving "/r/a" to "/home/a" with only "/r" a root is leaving: the tree is hydrated first so no
  // holes move out.
  const bool leaving = source_in && !registered_target;
  if (leaving)
    if (auto r = hydrate_tree(src); !r) return r;
  // With no connection the rename goes ahead without asking any provider.
  if (conn) {
    auto asked = ask(src, CallbackType::NotifyRename, requester,
                     [&](CallbackInfo& info, CallbackParameters& params, std::string& detail) {
                       info.file_identity = identity_of(src);
                       params.rename.flags = (folder ? kRenameFlagIsDirectory : 0) |
                                             (source_in ? kRenameFlagSourceInScope : 0) |
                                             (target_in ? kRenameFlagTargetInScope : 0) |
                                             (replaces ? kRenameFlagReplacesTarget : 0);
                       params.rename.target_path = path_rules::path_text(dst);
                       detail = "flags=" + detail::hex32(params.rename.flags) + " target=" + params.rename.target_path;
                     },
                     conn);
    if (!asked) return asked;
    detail::step(driver::Step::ChangeAllowed, detail::backing(src));
  }
  // Checked before the rename, while the source's backing path still exists.
  const bool was_in_sync = !folder && detail::file_in_sync(detail::backing(src));
  // Without replace_existing, RENAME_NOREPLACE makes a target that appeared since the lstat fail
  // as EEXIST rather than be overwritten.
  if (::renameat2(AT_FDCWD, detail::SysPath(detail::backing(src)).c_str(), AT_FDCWD, detail::SysPath(detail::backing(dst)).c_str(),
                  replace_existing ? 0 : RENAME_NOREPLACE) != 0)
    return std::unexpected(os_error(errno, path_rules::path_text(src)));
  if (was_in_sync && !leaving) detail::keep_in_sync_after_rename(detail::backing(dst));
  // Outside every root the items are plain files again.
  if (leaving) forget_tree(dst);
  return {};
}

Status pin(const fs::path& path) { return set_pin_state(requests::normal_path(path), PinState::Pinned, kSetPinFlagNone); }
Status unpin(const fs::path& path) { return set_pin_state(requests::normal_path(path), PinState::Unpinned, kSetPinFlagNone); }

Status dehydrate_by_system(const fs::path& path) {
  using namespace requests;
  const fs::path p = normal_path(path);
  // A requester with no process marks the dehydration as the system's; after the provider agrees,
  // the whole file's data is dropped.
  auto asked = ask(p, CallbackType::NotifyDehydrate, Requester{std::nullopt},
                   [&](CallbackInfo& info, CallbackParameters&, std::string&) { info.file_identity = identity_of(p); });
  if (!asked) return asked;
  return detail::dehydrate_all(p);
}

}  // namespace driver

}  // namespace keltrove::platform::cloud_files
