// Connections of sync roots: connect (and mount), disconnect (and unmount),
// removal of a root, and the provider's progress reports.
#include <sys/stat.h>

#include <vector>

#include "platform/cloud_files/fuse_front.hpp"
#include "platform/cloud_files/path_rules.hpp"
#include "platform/cloud_files/requests_internal.hpp"


namespace keltrove::platform::cloud_files {

namespace fs = std::filesystem;

Result<ConnectionKey> connect_sync_root(const fs::path& root, std::span<const CallbackRegistration> table,
                                        std::uint32_t flags) {
  using namespace requests;
  detail::log_call("CONNECT", path_rules::path_text(root), "flags=" + detail::hex32(flags));
  const bool mount = fuse_front_enabled();
  // A leftover mount is cleared before fs::canonical runs, so the root is resolved without a stale
  // mount over it.
  if (mount) detail::clear_stale_mount(root);
  std::error_code ec;
  const fs::path canonical = fs::canonical(root, ec);
  if (ec) return std::unexpected(os_error(ec.value(), path_rules::path_text(root)));
  bool registered = false;
  // Plain path equality against the canonical form; each registered path is compared.
  for (const fs::path& p : detail::registered_root_paths()) registered = registered || p == canonical;
  if (!registered)
    return std::unexpected(fail(kNotUnderSyncRoot, "The folder is not a registered sync root: " +
                                                       path_rules::path_text(canonical)));
  if (auto r = detail::check_user_xattrs(canonical); !r) return std::unexpected(r.error());
  Conn c;
  c.root = canonical;
  c.root_key = path_rules::root_key(canonical);
  for (const CallbackRegistration& r : table) {
    // A None entry ends the table: it and any entries after it are not copied into the connection.
    if (r.type == CallbackType::None) break;
    c.table.push_back(r);
  }
  c.flags = flags;
  State& s = state();
  std::unique_lock<std::mutex> guard(s.mu);
  // The duplicate check and the insert share one hold of the lock, so two concurrent connects of
  // one root cannot both pass it.
  for (const auto& [key, other] : s.conns)
    if (other.connected && other.root == canonical)
      return std::unexpected(fail(kAlreadyConnected, "The sync root is connected already"));
  // The same counter numbers connections, open files and data requests, so a key is never reused
  // across them.
  const ConnectionKey key = s.next_key++;
  s.conns.emplace(key, std::move(c));
  if (mount) {
    // Read while still locked, because s.conns must not be touched once the lock is dropped below.
    const bool lists = find_callback(s.conns[key], CallbackType::FetchPlaceholders) != nullptr;
    // Mounting may block, so it runs unlocked; the entry is already visible under its key
    // meanwhile and is erased again if the mount fails.
    s.mu.unlock();
    auto mounted = detail::mount_front(canonical, lists);
    s.mu.lock();
    if (!mounted) {
      s.conns.erase(key);
      return std::unexpected(mounted.error());
    }
  }
  return key;
}

// Marks the connection disconnected, turns its waiting requests into Disconnected and wakes their
// waiters, waits until its running callbacks reach zero, then erases it and unmounts outside the
// lock.
Status disconnect_sync_root(ConnectionKey key) {
  using namespace requests;
  detail::log_call("DISCONNECT", "", "connection=" + std::to_string(key));
  State& s = state();
  fs::path root;
  {
    std::unique_lock<std::mutex> lock(s.mu);
    auto it = s.conns.find(key);
    if (it == s.conns.end()) return std::unexpected(fail(kInvalidArgument, "Not a connection"));
    it->second.connected = false;
    // The key stays in s.dead after the erase below, which lets report_provider_progress answer
    // kProviderNotRunning rather than kInvalidRequest.
    s.dead.insert(key);
    for (auto& [rk, r] : s.reqs)
      if (r.conn == key && r.state == ReqState::Waiting) r.state = ReqState::Disconnected;
    s.cv.notify_all();
    // Callbacks already running finish first; one that disconnects its own
    // connection cannot wait for itself.
    if (t_in_callback_of != key) s.cv.wait(lock, [&] { return s.conns[key].running == 0; });
    // Its requests stay, marked, until their waiters or files let them go.
    root = s.conns[key].root;
    s.conns.erase(key);
  }
  s.cv.notify_all();
  // Readers waiting in the front have failed by now, so it can go.
  detail::unmount_front(root);
  return {};
}

// When the root no longer canonicalizes (for example, the folder is gone), normal_path still gives
// a path to match against the connections and the registered roots.
Status unregister_sync_root_path(const fs::path& root) {
  using namespace requests;
  std::error_code ec;
  fs::path canonical = fs::canonical(root, ec);
  if (ec) canonical = normal_path(root);
  // Keys are gathered under the lock and disconnected after it is released, because
  // disconnect_sync_root takes the same non-recursive mutex.
  std::vector<ConnectionKey> connected;
  {
    State& s = state();
    std::lock_guard<std::mutex> guard(s.mu);
    for (const auto& [key, c] : s.conns)
      if (c.connected && c.root == canonical) connected.push_back(key);
  }
  for (ConnectionKey key : connected) disconnect_sync_root(key);
  // A mounted root's items go back into the folder the user knows.
  if (auto restored = detail::restore_backing(canonical); !restored) return restored;
  auto roots = current_sync_roots();
  if (!roots) return std::unexpected(roots.error());
  for (const SyncRootInfo& info : *roots)
    if (info.path == canonical) return unregister_sync_root(info.id);
  return std::unexpected(fail(kNotFound, "No sync root is registered at " + path_rules::path_text(canonical)));
}

Status report_provider_progress(ConnectionKey connection, TransferKey transfer, std::int64_t total,
                                std::int64_t completed) {
  using namespace requests;
  State& s = state();
  std::string path;
  {
    std::lock_guard<std::mutex> guard(s.mu);
    // The path is looked up only for the log line; the transfer is checked again after the relock,
    // since it may close in between.
    if (auto it = s.files.find(transfer); it != s.files.end()) path = path_rules::path_text(it->second.path);
  }
  detail::log_call("PROGRESS", path, "total=" + std::to_string(total) + " completed=" + std::to_string(completed));
  std::lock_guard<std::mutex> guard(s.mu);
  if (s.dead.contains(connection)) return std::unexpected(fail(kProviderNotRunning, "The cloud file provider is not running"));
  if (!s.conns.contains(connection)) return std::unexpected(fail(kInvalidRequest, "Not a connection"));
  auto it = s.files.find(transfer);
  if (it == s.files.end()) {
    // Every key below next_key was handed out once. With next_key at 10, a missing transfer 7
    // counts as cancelled, while 0 or 12 was never issued.
    if (transfer > 0 && transfer < s.next_key)
      return std::unexpected(fail(kRequestCanceled, "The cloud operation was cancelled"));
    return std::unexpected(fail(kInvalidRequest, "No such transfer"));
  }
  // Only the latest figures are kept; cancel_requests drops them when the file is closed.
  s.progress[transfer] = driver::Progress{total, completed};
  for (RequestKey key : it->second.requests)
    if (auto r = s.reqs.find(key); r != s.reqs.end()) r->second.activity = std::chrono::steady_clock::now();
  return {};
}

namespace driver {

// Returns the figures stored by report_provider_progress, or nullopt before any report or after
// the file closed.
std::optional<Progress> last_progress(TransferKey transfer) {
  using namespace requests;
  State& s = state();
  std::lock_guard<std::mutex> guard(s.mu);
  if (auto it = s.progress.find(transfer); it != s.progress.end()) return it->second;
  return std::nullopt;
}

}  // namespace driver

}  // namespace keltrove::platform::cloud_files
