// The driver's requests to the provider: the callbacks raised on the layer's
// own threads, and the waits for the provider's answers.
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <thread>

#include "platform/cloud_files/path_rules.hpp"
#include "platform/cloud_files/requests_internal.hpp"

namespace keltrove::platform::cloud_files::requests {

// Leaked on purpose: callback threads may outlive static destruction.
State& state() {
  static State* s = new State;
  return *s;
}

namespace {

// ---------------------------------------------------------------- callback threads

class Pool {
 public:
  void post(std::function<void()> task) {
    {
      std::lock_guard<std::mutex> guard(mu_);
      tasks_.push_back(std::move(task));
      if (idle_ == 0 && threads_ < kMaxThreads) {
        ++threads_;
        std::thread([this] { run(); }).detach();
      }
    }
    cv_.notify_one();
  }

 private:
  // Enough that a pause hook blocking one callback does not hold the others.
  static constexpr int kMaxThreads = 16;

  void run() {
    pthread_setname_np(pthread_self(), "kt-cf-callback");
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      ++idle_;
      cv_.wait(lock, [&] { return !tasks_.empty(); });
      --idle_;
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  int threads_ = 0;
  int idle_ = 0;
};

Pool& pool() {
  static Pool* p = new Pool;
  return *p;
}

const char* type_name(CallbackType t) {
  switch (t) {
    case CallbackType::FetchData: return "FETCH_DATA";
    case CallbackType::CancelFetchData: return "CANCEL_FETCH_DATA";
    case CallbackType::FetchPlaceholders: return "FETCH_PLACEHOLDERS";
    case CallbackType::CancelFetchPlaceholders: return "CANCEL_FETCH_PLACEHOLDERS";
    case CallbackType::NotifyDelete: return "NOTIFY_DELETE";
    case CallbackType::NotifyRename: return "NOTIFY_RENAME";
    case CallbackType::NotifyDehydrate: return "NOTIFY_DEHYDRATE";
    default: return "CALLBACK";
  }
}

}  // namespace

thread_local ConnectionKey t_in_callback_of = 0;

Callback find_callback(const Conn& c, CallbackType type) {
  for (const CallbackRegistration& r : c.table)
    if (r.type == type) return r.callback;
  return nullptr;
}

void raise(ConnectionKey conn, CallbackType type, CallbackInfo info, CallbackParameters params, std::string detail) {
  if (info.process_id) detail += " pid=" + std::to_string(*info.process_id);
  auto call = record_call(type_name(type), info.normalized_path, detail);
  pool().post([conn, type, info = std::move(info), params = std::move(params), call = std::move(call)] {
    run_pause_hook(call);
    State& s = state();
    Callback fn = nullptr;
    {
      std::lock_guard<std::mutex> guard(s.mu);
      auto it = s.conns.find(conn);
      if (it == s.conns.end() || !it->second.connected) return;
      fn = find_callback(it->second, type);
      if (!fn) return;
      ++it->second.running;
    }
    t_in_callback_of = conn;
    fn(&info, &params);
    t_in_callback_of = 0;
    {
      std::lock_guard<std::mutex> guard(s.mu);
      if (auto it = s.conns.find(conn); it != s.conns.end()) --it->second.running;
    }
    s.cv.notify_all();
  });
}

fs::path normal_path(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) abs = p;
  fs::path out = abs.lexically_normal();
  if (out.has_filename() || out == out.root_path()) return out;
  return out.parent_path();  // a trailing "/"
}

std::optional<ConnectionKey> connection_for_locked(State& s, const fs::path& path) {
  const std::string text = path_rules::path_text(path);
  for (auto& [key, c] : s.conns)
    if (c.connected && path_rules::components_below(c.root_key, text)) return key;
  return std::nullopt;
}

CallbackInfo make_info(const Conn& c, ConnectionKey conn, TransferKey transfer, RequestKey request,
                       const fs::path& path, const driver::Requester& who) {
  CallbackInfo info;
  info.connection_key = conn;
  info.transfer_key = transfer;
  info.request_key = request;
  info.normalized_path = path_rules::path_text(path);
  if (c.flags & kConnectFlagRequireProcessInfo) info.process_id = who.process_id;
  return info;
}

Error outcome_error(const Req& r) {
  switch (r.state) {
    case ReqState::Cancelled: return fail(kRequestCanceled, "The cloud operation was cancelled");
    case ReqState::Disconnected: return fail(kProviderNotRunning, "The cloud file provider is not running");
    default:
      if (r.status == kStatusCloudFileAccessDenied)
        return fail(kCloudFileAccessDenied, "Access to the cloud file is denied");
      if (r.status == kStatusDirectoryNotEmpty) return fail(kDirectoryNotEmpty, "The directory is not empty");
      return fail(kCloudFileUnsuccessful, "The cloud operation was unsuccessful");
  }
}

namespace {

// Raises CANCEL_FETCH_DATA for a data request the layer gave up on. Called
// with the lock held; releases it while the request is raised.
void raise_cancel_unlocking(std::unique_lock<std::mutex>& lock, State& s, RequestKey key, const Req& r) {
  auto cit = s.conns.find(r.conn);
  auto fit = s.files.find(r.transfer);
  if (cit == s.conns.end() || !cit->second.connected || fit == s.files.end()) return;
  CallbackInfo info = make_info(cit->second, r.conn, r.transfer, key, r.path, fit->second.requester);
  CallbackParameters params;
  params.cancel.fetch_data.file_offset = r.first;
  params.cancel.fetch_data.length = r.end - r.first;
  std::string detail = "offset=" + std::to_string(r.first) + " length=" + std::to_string(r.end - r.first) +
                       " transfer=" + std::to_string(r.transfer);
  const ConnectionKey conn = r.conn;
  lock.unlock();
  raise(conn, CallbackType::CancelFetchData, std::move(info), std::move(params), std::move(detail));
  lock.lock();
}

}  // namespace

void wait_request(std::unique_lock<std::mutex>& lock, State& s, RequestKey key,
                  const std::function<bool()>& until, bool poll) {
  for (;;) {
    auto it = s.reqs.find(key);
    if (it == s.reqs.end() || it->second.state != ReqState::Waiting) return;
    if (until && until()) return;
    auto deadline = it->second.activity + kRequestTimeout;
    // An interrupt is only seen by asking, so a polled wait wakes often.
    if (poll) deadline = std::min(deadline, std::chrono::steady_clock::now() + kInterruptPoll);
    if (s.cv.wait_until(lock, deadline) == std::cv_status::timeout) {
      it = s.reqs.find(key);
      if (it != s.reqs.end() && it->second.state == ReqState::Waiting &&
          std::chrono::steady_clock::now() >= it->second.activity + kRequestTimeout) {
        it->second.state = ReqState::Failed;
        it->second.status = kStatusCloudFileUnsuccessful;
        // The provider hears that nobody waits any more, as for a closed
        // file, so a transfer stuck on its server lets go.
        if (it->second.type == CallbackType::FetchData) raise_cancel_unlocking(lock, s, key, it->second);
      }
    }
  }
}

Result<struct stat> lstat_of(const fs::path& path) {
  struct stat st{};
  if (::lstat(detail::SysPath(detail::backing(path)).c_str(), &st) != 0) return std::unexpected(os_error(errno, path_rules::path_text(path)));
  return st;
}

Status ask(const fs::path& path, CallbackType type, const driver::Requester& who,
           const std::function<void(CallbackInfo&, CallbackParameters&, std::string&)>& fill,
           std::optional<ConnectionKey> conn_override) {
  State& s = state();
  std::unique_lock<std::mutex> lock(s.mu);
  auto conn = conn_override ? conn_override : connection_for_locked(s, path);
  if (!conn) return {};
  Conn& c = s.conns[*conn];
  if (!find_callback(c, type)) return {};
  const RequestKey key = s.next_key++;
  const TransferKey transfer = s.next_key++;
  Req r;
  r.conn = *conn;
  r.transfer = transfer;
  r.type = type;
  r.path = path;
  s.reqs.emplace(key, r);
  CallbackInfo info = make_info(c, *conn, transfer, key, path, who);
  lock.unlock();
  CallbackParameters params;
  std::string detail;
  fill(info, params, detail);
  raise(*conn, type, std::move(info), std::move(params), detail);
  lock.lock();
  wait_request(lock, s, key);
  auto it = s.reqs.find(key);
  Status result;
  if (it == s.reqs.end()) {
    result = std::unexpected(fail(kProviderNotRunning, "The cloud file provider is not running"));
  } else {
    if (it->second.state != ReqState::Done || it->second.status != kStatusSuccess)
      result = std::unexpected(outcome_error(it->second));
    s.reqs.erase(it);
  }
  return result;
}

}  // namespace keltrove::platform::cloud_files::requests

namespace keltrove::platform::cloud_files {

namespace fs = std::filesystem;

namespace driver {

std::uint32_t own_process_id() { return static_cast<std::uint32_t>(::getpid()); }

}  // namespace driver

}  // namespace keltrove::platform::cloud_files
