// Telling the kernel that the layer changed a file under the FUSE front, so
// it drops the file's pages and attributes.
#include <algorithm>
#include <exception>

#include "platform/cloud_files/fuse_front_internal.hpp"

namespace keltrove::platform::cloud_files::fuse_front {

namespace {

// How long a change of the layer's own waits for the kernel to drop the
// file's pages. A read under way holds its pages until it is answered, and
// one that waits for a download may take long: the change goes on, and the
// pages go once that read is done.
constexpr auto kNotifyWait = std::chrono::seconds(2);

// Queues the kernel's notice for `path` (its path in the mount); the ticket
// to wait for, none once the connection ends. Lock held.
std::optional<std::uint64_t> queue_notice_locked(Front& f, std::string path) {
  if (f.notify_over) return std::nullopt;
  f.to_notify.insert(std::move(path));
  f.notify_cv.notify_all();
  return ++f.queued;
}

// `path`'s path in the mount ("/a/b"), given its path under the root or in
// the backing folder; none when it is in neither.
std::optional<std::string> mount_path_of(const Front& f, const fs::path& path) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  const std::string p = (ec ? path : absolute).lexically_normal().native();
  for (const fs::path* base : {&f.root, &f.backing}) {
    const std::string& b = base->native();
    if (p.size() > b.size() && p.compare(0, b.size(), b) == 0 && p[b.size()] == '/') return p.substr(b.size());
  }
  return std::nullopt;
}

}  // namespace

// The kernel waits for the pages it drops to be unlocked, and a page is
// locked while a read of it waits for its answer. So the kernel is told
// from a thread of its own, never from a request's handler (the file's
// read may wait for that very handler) nor with a lock held that a handler
// may wait for.
void tell_kernel(Front* f) {
  pthread_setname_np(pthread_self(), "kt-cf-notify");
  std::unique_lock<std::mutex> lock(f->notify_mu);
  for (;;) {
    f->notify_cv.wait(lock, [&] { return f->notify_over || !f->to_notify.empty(); });
    if (f->notify_over) return;
    const std::set<std::string> batch = std::move(f->to_notify);
    f->to_notify.clear();
    const std::uint64_t upto = f->queued;
    f->notifying = true;
    for (const std::string& path : batch) {
      if (f->notify_over) break;
      f->notifying_since = std::chrono::steady_clock::now();
      lock.unlock();
      // ENOENT: the kernel holds nothing of the file; ENOTCONN and the like:
      // the connection is ending, and its pages with it.
      (void)fuse_invalidate_path(f->fuse, path.c_str());
      lock.lock();
    }
    f->notifying = false;
    if (!f->notify_over) f->notified = upto;
    f->notify_cv.notify_all();
  }
}

void queue_notice(Front& f, const char* path) {
  if (!path) return;
  std::lock_guard<std::mutex> lock(f.notify_mu);
  (void)queue_notice_locked(f, path);
}

// Stops the notifier and waits until no notification is on its way.
void end_notices(Front& f) {
  std::unique_lock<std::mutex> lock(f.notify_mu);
  f.notify_over = true;
  f.notify_cv.notify_all();
  f.notify_cv.wait(lock, [&] { return !f.notifying; });
}

}  // namespace keltrove::platform::cloud_files::fuse_front

namespace keltrove::platform::cloud_files::detail {

void content_changed(const std::filesystem::path& path) {
  using namespace fuse_front;
  try {
    std::shared_ptr<Front> f;
    std::optional<std::uint64_t> ticket;
    {
      std::lock_guard<std::mutex> guard(g_fronts_mu);
      for (auto& [root, candidate] : fronts()) {
        auto in_mount = mount_path_of(*candidate, path);
        if (!in_mount) continue;
        f = candidate;
        std::lock_guard<std::mutex> lock(f->notify_mu);
        ticket = queue_notice_locked(*f, std::move(*in_mount));
        break;
      }
    }
    // A request's handler never waits for the kernel (tell_kernel).
    if (!ticket || fuse_get_context() != nullptr) return;
    std::unique_lock<std::mutex> lock(f->notify_mu);
    f->notify_cv.wait_for(lock, kNotifyWait, [&] {
      return f->notified >= *ticket || f->notify_over ||
             (f->notifying && std::chrono::steady_clock::now() - f->notifying_since >= kNotifyWait);
    });
  } catch (const std::exception&) {
    // No memory for the notice: the pages go at the file's next open.
  }
}

}  // namespace keltrove::platform::cloud_files::detail

namespace keltrove::platform::cloud_files::fuse_front {

}  // namespace keltrove::platform::cloud_files::fuse_front
