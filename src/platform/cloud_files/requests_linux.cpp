// Connections, requests and the driver. One process-wide state behind one
// mutex and one condition variable: waiters re-check their own condition on
// every change. The mutex is never held across file-system work, a callback
// or the pause hook.
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "platform/cloud_files/driver.hpp"
#include "platform/cloud_files/fuse_front.hpp"
#include "platform/cloud_files/internal.hpp"
#include "platform/cloud_files/path_rules.hpp"

namespace keltrove::platform::cloud_files {

namespace fs = std::filesystem;
using detail::Range;

namespace {

// A provider that neither answers nor reports progress within this time
// fails the request, as the native platform does, so a reader never hangs
// for ever behind a stuck provider.
constexpr auto kRequestTimeout = std::chrono::seconds(60);
// How long a read waits on another reader's request for bytes of its optional
// range once the provider has sent the asked-for bytes and then nothing more,
// neither data nor progress: a provider may stop short of the read-ahead.
constexpr auto kJoinIdle = std::chrono::seconds(1);
// An interrupt is only seen by asking: how often a waiting read asks.
constexpr auto kInterruptPoll = std::chrono::milliseconds(100);
// A dehydration that keeps coming back between the data's arrival and the
// read would otherwise hold the reader for ever.
constexpr int kMaxRereads = 8;

Error fail(HResult code, std::string message) { return Error{code, std::move(message)}; }

// Superseded: the file took another identity (a newer version) while the
// data request was open; its reader asks again for the new one.
enum class ReqState { Waiting, Done, Failed, Cancelled, Disconnected, Superseded };

struct Conn {
  fs::path root;
  std::string root_key;
  std::vector<CallbackRegistration> table;
  std::uint32_t flags = 0;
  bool connected = true;
  int running = 0;
};

struct Req {
  ConnectionKey conn = 0;
  TransferKey transfer = 0;
  CallbackType type = CallbackType::None;
  fs::path path;
  ReqState state = ReqState::Waiting;
  NtStatus status = kStatusSuccess;
  std::string identity;    // FETCH_DATA: the placeholder's identity it was raised for
  std::int64_t first = 0;  // FETCH_DATA: the required range
  std::int64_t end = 0;
  std::int64_t reach = 0;    // FETCH_DATA: the end of the optional range asked for
  std::int64_t sent_to = 0;  // FETCH_DATA: the end of the furthest transfer so far
  bool complete = false;     // FETCH_DATA: the reader has its bytes
  std::chrono::steady_clock::time_point activity = std::chrono::steady_clock::now();
};

struct OpenRec {
  fs::path path;
  driver::Requester requester;
  bool writing = false;
  std::set<RequestKey> requests;
};

struct State {
  std::mutex mu;
  std::condition_variable cv;
  std::map<ConnectionKey, Conn> conns;
  std::set<ConnectionKey> dead;
  std::map<RequestKey, Req> reqs;
  std::map<TransferKey, OpenRec> files;
  std::map<TransferKey, driver::Progress> progress;
  std::int64_t next_key = 0x10000;
  std::uint64_t generation = 0;
};

// Leaked on purpose: callback threads may outlive static destruction.
State& state() {
  static State* s = new State;
  return *s;
}

// ---------------------------------------------------------------- call log

constexpr std::size_t kLogLimit = 20000;

struct Log {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<driver::LoggedCall> calls;
  std::shared_ptr<driver::PauseHook> hook;
};

Log& log_state() {
  static Log* l = new Log;
  return *l;
}

driver::LoggedCall record_call(std::string kind, std::string path, std::string detail) {
  driver::LoggedCall call{std::move(kind), std::move(path), std::move(detail), static_cast<std::uint32_t>(::gettid())};
  Log& l = log_state();
  {
    std::lock_guard<std::mutex> guard(l.mu);
    l.calls.push_back(call);
    // A long-running client keeps only the recent calls.
    if (l.calls.size() > kLogLimit) l.calls.pop_front();
  }
  l.cv.notify_all();
  return call;
}

void run_pause_hook(const driver::LoggedCall& call) {
  std::shared_ptr<driver::PauseHook> hook;
  {
    std::lock_guard<std::mutex> guard(log_state().mu);
    hook = log_state().hook;
  }
  if (hook && *hook) (*hook)(call);
}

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

thread_local ConnectionKey t_in_callback_of = 0;

Callback find_callback(const Conn& c, CallbackType type) {
  for (const CallbackRegistration& r : c.table)
    if (r.type == type) return r.callback;
  return nullptr;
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

// Logs the request on the caller's thread (so the log keeps the callers'
// order) and runs its callback on a layer thread, unless the connection has
// ended by then.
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

// The connected root a path lies in (the root itself included). Lock held.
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

// Waits until the request leaves Waiting (or, with `until`, until that
// returns true), failing it when the provider stays silent too long.
void wait_request(std::unique_lock<std::mutex>& lock, State& s, RequestKey key,
                  const std::function<bool()>& until = nullptr, bool poll = false) {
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
  if (::lstat(detail::backing(path).c_str(), &st) != 0) return std::unexpected(os_error(errno, path_rules::path_text(path)));
  return st;
}

// Reads [offset, offset + length) of the file into `out`; fewer bytes at its end.
Result<std::int64_t> pread_into(const fs::path& path, std::int64_t offset, std::int64_t length, char* out) {
  const int fd = ::open(detail::backing(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error(errno, path_rules::path_text(path)));
  std::int64_t got = 0;
  while (got < length) {
    const ssize_t n = ::pread(fd, out + got, static_cast<std::size_t>(length - got), offset + got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return std::unexpected(os_error(e, path_rules::path_text(path)));
    }
    if (n == 0) break;
    got += n;
  }
  ::close(fd);
  return got;
}

constexpr std::int64_t align_down(std::int64_t v) { return v / kAlignment * kAlignment; }
constexpr std::int64_t align_up(std::int64_t v) { return (v + kAlignment - 1) / kAlignment * kAlignment; }

void cancel_requests(TransferKey transfer, bool all);

// A pending data request of the file whose asked-for range, read-ahead
// included, holds [from, to) and whose provider still owes the asked-for
// bytes or is still sending: a read of those bytes waits for it rather than
// fetching them a second time (the kernel's read-ahead sends several reads of
// one file at once).
std::optional<RequestKey> covering_request_locked(State& s, const fs::path& path, std::int64_t from, std::int64_t to,
                                                  const std::set<RequestKey>& given_up) {
  const auto now = std::chrono::steady_clock::now();
  for (const auto& [key, r] : s.reqs) {
    if (r.type != CallbackType::FetchData || r.state != ReqState::Waiting || r.path != path) continue;
    if (given_up.contains(key) || r.first > from || to > r.reach || r.sent_to >= r.reach) continue;
    if (r.sent_to >= r.end && now - r.activity > kJoinIdle) continue;
    return key;
  }
  return std::nullopt;
}

// Raises one FETCH_DATA of the open file `transfer` for [first, last), with
// read-ahead up to `optional_length` from `first`. Called and returns with
// the lock held; it is released while the request is logged and posted.
Result<RequestKey> raise_fetch_locked(std::unique_lock<std::mutex>& lock, State& s, TransferKey transfer,
                                      const fs::path& path, const std::string& identity, std::int64_t size,
                                      std::int64_t first, std::int64_t last, std::int64_t optional_length) {
  auto fit = s.files.find(transfer);
  if (fit == s.files.end()) return std::unexpected(fail(kRequestCanceled, "The file was closed"));
  auto conn = connection_for_locked(s, path);
  if (!conn) return std::unexpected(fail(kProviderNotRunning, "The cloud file provider is not running"));
  Conn& c = s.conns[*conn];
  if (!find_callback(c, CallbackType::FetchData))
    return std::unexpected(fail(kCloudFileUnsuccessful, "The cloud file provider cannot fetch data"));
  const RequestKey key = s.next_key++;
  Req r;
  r.conn = *conn;
  r.transfer = transfer;
  r.type = CallbackType::FetchData;
  r.path = path;
  r.identity = identity;
  r.first = first;
  r.end = last;
  r.reach = last;
  s.reqs.emplace(key, r);
  fit->second.requests.insert(key);
  CallbackInfo info = make_info(c, *conn, transfer, key, path, fit->second.requester);
  info.file_identity = identity;
  info.file_size = size;
  CallbackParameters params;
  params.fetch_data.required_file_offset = first;
  params.fetch_data.required_length = last - first;
  // The read-ahead stops where a request already on its way begins.
  std::int64_t optional = std::min(optional_length, size - last);
  for (const auto& [other, o] : s.reqs)
    if (other != key && o.type == CallbackType::FetchData && o.state == ReqState::Waiting && o.path == path &&
        o.first >= last && o.sent_to < o.reach)
      optional = std::min(optional, o.first - last);
  if (optional > 0) {
    params.fetch_data.optional_file_offset = last;
    params.fetch_data.optional_length = optional;
    // Joined up to one read-ahead from the start: a provider may count
    // its bound from there.
    s.reqs[key].reach = std::max(last, std::min(last + optional, first + optional_length));
  }
  const ConnectionKey on = *conn;
  lock.unlock();
  raise(on, CallbackType::FetchData, std::move(info), std::move(params),
        "offset=" + std::to_string(first) + " length=" + std::to_string(last - first) +
            " transfer=" + std::to_string(transfer));
  lock.lock();
  return key;
}

// What of [from, to) a file's data lacks on disk, as its record says.
struct Lacking {
  std::vector<Range> ranges;
  std::int64_t size = 0;
  // A file placeholder; anything else lacks nothing.
  bool file = false;
  std::string identity;
  // The count of transfers it was read at.
  std::uint64_t generation = 0;
};

// Reads the file's size and record, then takes `lock` (on `s.mu`), and
// returns with it held. A transfer that landed in between may have written
// bytes the record read still lacks while its request no longer counts as on
// its way, so they would be asked for a second time: then both are read
// again. On failure the lock is not held.
Result<Lacking> lacking_locked(std::unique_lock<std::mutex>& lock, State& s, const fs::path& path, std::int64_t from,
                               std::int64_t to) {
  for (;;) {
    lock.lock();
    Lacking out;
    out.generation = s.generation;
    lock.unlock();
    auto st = lstat_of(path);
    if (!st) return std::unexpected(st.error());
    auto rec = detail::read_record(path);
    if (!rec) return std::unexpected(rec.error());
    out.size = st->st_size;
    if (*rec && (*rec)->kind == 'f') {
      out.file = true;
      out.identity = (*rec)->identity;
      out.ranges = detail::missing(detail::current_ranges(**rec, *st), from, std::min(to, out.size));
    }
    lock.lock();
    if (s.generation == out.generation) return out;
    lock.unlock();
  }
}

// Brings [offset, end) of a file onto disk through the open file `transfer`:
// one FETCH_DATA for the missing part, then waits until it is all there.
Status fetch_range(TransferKey transfer, const fs::path& path, std::int64_t offset, std::int64_t end,
                   std::int64_t optional_length, const std::function<bool()>& interrupted = nullptr) {
  State& s = state();
  std::optional<RequestKey> key;
  std::set<RequestKey> given_up;
  // The request this read waits on, and since when.
  std::optional<std::pair<RequestKey, std::chrono::steady_clock::time_point>> joining;
  for (;;) {
    std::unique_lock<std::mutex> lock(s.mu, std::defer_lock);
    auto lacking = lacking_locked(lock, s, path, offset, end);
    if (!lacking) return std::unexpected(lacking.error());
    const std::uint64_t generation = lacking->generation;
    const std::int64_t size = lacking->size;
    const std::vector<Range>& miss = lacking->ranges;
    if (miss.empty()) {
      if (key)
        if (auto it = s.reqs.find(*key); it != s.reqs.end()) it->second.complete = true;
      return {};
    }
    if (!key) {
      if (auto joined = covering_request_locked(s, path, miss.front().first, miss.back().second, given_up)) {
        // Woken by each transfer. Until the provider has sent the bytes it
        // was asked for it owes them, and only the request's time-out ends
        // the wait; after that it may stop short of the read-ahead, so the
        // wait gives up once it goes quiet (a progress report is not quiet).
        const auto now = std::chrono::steady_clock::now();
        if (!joining || joining->first != *joined) joining.emplace(*joined, now);
        const auto give_up_at = [&](const Req& j) {
          return j.sent_to < j.end ? j.activity + kRequestTimeout : std::max(j.activity, joining->second) + kJoinIdle;
        };
        const auto first_give_up = give_up_at(s.reqs.find(*joined)->second);
        const auto wake_at = interrupted ? std::min(first_give_up, now + kInterruptPoll) : first_give_up;
        const std::uint64_t seen = s.generation;
        const bool moved = s.cv.wait_until(lock, wake_at, [&] {
          auto w = s.reqs.find(*joined);
          return s.generation != seen || w == s.reqs.end() || w->second.state != ReqState::Waiting ||
                 (interrupted && interrupted());
        });
        if (interrupted && interrupted()) return std::unexpected(fail(kRequestCanceled, "The read was interrupted"));
        if (!moved && std::chrono::steady_clock::now() >= give_up_at(s.reqs.find(*joined)->second))
          given_up.insert(*joined);
        continue;
      }
      const std::int64_t first = align_down(miss.front().first);
      const std::int64_t last = std::min(size, align_up(miss.back().second));
      auto raised = raise_fetch_locked(lock, s, transfer, path, lacking->identity, size, first, last, optional_length);
      if (!raised) return std::unexpected(raised.error());
      key = *raised;
    }
    wait_request(
        lock, s, *key, [&] { return s.generation != generation || (interrupted && interrupted()); },
        interrupted != nullptr);
    if (interrupted && interrupted()) {
      lock.unlock();
      cancel_requests(transfer, false);
      return std::unexpected(fail(kRequestCanceled, "The read was interrupted"));
    }
    auto it = s.reqs.find(*key);
    if (it == s.reqs.end()) return std::unexpected(fail(kRequestCanceled, "The cloud operation was cancelled"));
    if (it->second.state == ReqState::Superseded) {
      // The bytes of the version now in the file are asked for anew.
      key.reset();
      given_up.clear();
      continue;
    }
    if (it->second.state != ReqState::Waiting) {
      Error e = outcome_error(it->second);
      return std::unexpected(std::move(e));
    }
  }
}

// A sequential reader that has reached `from`: when the data on disk or on
// its way ends within half a read-ahead of it, the next stretch is asked for
// now, so the provider is sending it before the reader gets there. What a
// pending request will bring is never asked for again.
void fetch_ahead(TransferKey transfer, const fs::path& path, std::int64_t from, std::int64_t read_ahead) {
  if (read_ahead <= 0) return;
  State& s = state();
  std::unique_lock<std::mutex> lock(s.mu, std::defer_lock);
  auto lacking = lacking_locked(lock, s, path, from, from + read_ahead);
  if (!lacking || !lacking->file) return;
  std::vector<Range>& miss = lacking->ranges;
  for (const auto& [key, r] : s.reqs)
    if (r.type == CallbackType::FetchData && r.state == ReqState::Waiting && r.path == path && r.sent_to < r.reach)
      detail::remove_range(miss, r.first, r.reach);
  if (miss.empty() || miss.front().first - from > read_ahead / 2) return;
  const std::int64_t first = align_down(miss.front().first);
  const std::int64_t last = std::min(lacking->size, align_up(miss.front().second));
  (void)raise_fetch_locked(lock, s, transfer, path, lacking->identity, lacking->size, first, last, read_ahead);
}

// Cancels the waiting data requests of an open file; raises
// CANCEL_FETCH_DATA for each. With `all`, every request of the file is
// cancelled, so later transfers for it fail (the file is being closed).
void cancel_requests(TransferKey transfer, bool all) {
  State& s = state();
  struct Pending {
    ConnectionKey conn;
    CallbackInfo info;
    CallbackParameters params;
    std::string detail;
  };
  std::vector<Pending> raised;
  {
    std::lock_guard<std::mutex> guard(s.mu);
    auto fit = s.files.find(transfer);
    if (fit == s.files.end()) return;
    for (RequestKey key : fit->second.requests) {
      auto it = s.reqs.find(key);
      if (it == s.reqs.end()) continue;
      Req& r = it->second;
      const bool open = r.state == ReqState::Waiting;
      const bool waiting = open && !r.complete;
      if (waiting || all) r.state = open ? ReqState::Cancelled : r.state;
      // A closed file also wants none of the read-ahead still on its way.
      if (!waiting && !(all && open)) continue;
      auto cit = s.conns.find(r.conn);
      if (cit == s.conns.end() || !cit->second.connected) continue;
      CallbackInfo info = make_info(cit->second, r.conn, transfer, key, r.path, fit->second.requester);
      CallbackParameters params;
      params.cancel.fetch_data.file_offset = r.first;
      params.cancel.fetch_data.length = r.end - r.first;
      raised.push_back({r.conn, std::move(info), std::move(params),
                        "offset=" + std::to_string(r.first) + " length=" + std::to_string(r.end - r.first) +
                            " transfer=" + std::to_string(transfer)});
    }
    if (all) {
      for (RequestKey key : fit->second.requests) s.reqs.erase(key);
      s.progress.erase(transfer);
      s.files.erase(fit);
    }
  }
  s.cv.notify_all();
  for (Pending& p : raised)
    raise(p.conn, CallbackType::CancelFetchData, std::move(p.info), std::move(p.params), std::move(p.detail));
}

Result<TransferKey> open_internal(const fs::path& path, driver::Requester who, bool writing) {
  auto st = lstat_of(path);
  if (!st) return std::unexpected(st.error());
  if (!S_ISREG(st->st_mode)) return std::unexpected(fail(kInvalidArgument, "Not a file: " + path_rules::path_text(path)));
  State& s = state();
  std::lock_guard<std::mutex> guard(s.mu);
  const TransferKey key = s.next_key++;
  s.files.emplace(key, OpenRec{path, who, writing, {}});
  return key;
}

// Asks the provider about a namespace change or dehydration and waits for
// its acknowledgement. No connection or no callback: go ahead.
Status ask(const fs::path& path, CallbackType type, const driver::Requester& who,
           const std::function<void(CallbackInfo&, CallbackParameters&, std::string&)>& fill,
           std::optional<ConnectionKey> conn_override = std::nullopt) {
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
  for (;;) {
    auto needs = detail::needs_population(p);
    if (!needs) return std::unexpected(needs.error());
    if (!*needs) return {};
    std::unique_lock<std::mutex> lock(s.mu);
    if (!joined) {
      std::optional<RequestKey> pending;
      for (const auto& [key, r] : s.reqs)
        if (r.type == CallbackType::FetchPlaceholders && r.state == ReqState::Waiting && r.path == p) pending = key;
      if (pending) {
        joined = true;
        wait_request(lock, s, *pending);
        continue;
      }
    }
    auto conn = connection_for_locked(s, p);
    if (!conn) return std::unexpected(fail(kProviderNotRunning, "The cloud file provider is not running"));
    Conn& c = s.conns[*conn];
    if (!find_callback(c, CallbackType::FetchPlaceholders))
      return std::unexpected(fail(kCloudFileUnsuccessful, "The cloud file provider cannot list folders"));
    const RequestKey key = s.next_key++;
    const TransferKey transfer = s.next_key++;
    Req r;
    r.conn = *conn;
    r.transfer = transfer;
    r.type = CallbackType::FetchPlaceholders;
    r.path = p;
    s.reqs.emplace(key, r);
    CallbackInfo info = make_info(c, *conn, transfer, key, p, requester);
    lock.unlock();
    info.file_identity = identity_of(p);
    raise(*conn, CallbackType::FetchPlaceholders, std::move(info), CallbackParameters{}, "");
    lock.lock();
    wait_request(lock, s, key);
    auto it = s.reqs.find(key);
    if (it == s.reqs.end()) return std::unexpected(fail(kProviderNotRunning, "The cloud file provider is not running"));
    const Req done = it->second;
    s.reqs.erase(it);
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
    if (!connection_for_locked(s, p)) return {};
  }
  return populate(p, requester);
}

// Brings every partial file at or below `path` onto disk, so a move out of
// the root never carries holes that would read as zeros.
Status hydrate_tree(const fs::path& path) {
  auto st = lstat_of(path);
  if (!st) return std::unexpected(st.error());
  if (S_ISREG(st->st_mode)) return hydrate_placeholder(path, 0, -1, kHydrateFlagNone);
  if (!S_ISDIR(st->st_mode)) return {};
  // A folder never listed goes with the provider's items, not empty.
  if (auto r = populate(path, driver::Requester{driver::own_process_id()}); !r) return r;
  std::error_code ec;
  for (fs::directory_iterator it(detail::backing(path), ec), end; !ec && it != end; it.increment(ec))
    if (auto r = hydrate_tree(path / it->path().filename()); !r) return r;
  if (ec) return std::unexpected(os_error(ec.value(), path_rules::path_text(path)));
  return {};
}

Status forget_tree(const fs::path& path) {
  auto st = lstat_of(path);
  if (!st) return std::unexpected(st.error());
  if (S_ISDIR(st->st_mode)) {
    std::error_code ec;
    for (fs::directory_iterator it(detail::backing(path), ec), end; !ec && it != end; it.increment(ec))
      forget_tree(path / it->path().filename());
  }
  if (S_ISREG(st->st_mode) || S_ISDIR(st->st_mode)) return detail::remove_record(path);
  return {};
}

}  // namespace

// ---------------------------------------------------------------- connection

Result<ConnectionKey> connect_sync_root(const fs::path& root, std::span<const CallbackRegistration> table,
                                        std::uint32_t flags) {
  detail::log_call("CONNECT", path_rules::path_text(root), "flags=" + detail::hex32(flags));
  const bool mount = fuse_front_enabled();
  if (mount) detail::clear_stale_mount(root);
  std::error_code ec;
  const fs::path canonical = fs::canonical(root, ec);
  if (ec) return std::unexpected(os_error(ec.value(), path_rules::path_text(root)));
  bool registered = false;
  for (const fs::path& p : detail::registered_root_paths()) registered = registered || p == canonical;
  if (!registered)
    return std::unexpected(fail(kNotUnderSyncRoot, "The folder is not a registered sync root: " +
                                                       path_rules::path_text(canonical)));
  if (auto r = detail::check_user_xattrs(canonical); !r) return std::unexpected(r.error());
  Conn c;
  c.root = canonical;
  c.root_key = path_rules::root_key(canonical);
  for (const CallbackRegistration& r : table) {
    if (r.type == CallbackType::None) break;
    c.table.push_back(r);
  }
  c.flags = flags;
  State& s = state();
  std::unique_lock<std::mutex> guard(s.mu);
  for (const auto& [key, other] : s.conns)
    if (other.connected && other.root == canonical)
      return std::unexpected(fail(kAlreadyConnected, "The sync root is connected already"));
  const ConnectionKey key = s.next_key++;
  s.conns.emplace(key, std::move(c));
  if (mount) {
    const bool lists = find_callback(s.conns[key], CallbackType::FetchPlaceholders) != nullptr;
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

Status disconnect_sync_root(ConnectionKey key) {
  detail::log_call("DISCONNECT", "", "connection=" + std::to_string(key));
  State& s = state();
  fs::path root;
  {
    std::unique_lock<std::mutex> lock(s.mu);
    auto it = s.conns.find(key);
    if (it == s.conns.end()) return std::unexpected(fail(kInvalidArgument, "Not a connection"));
    it->second.connected = false;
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

Status unregister_sync_root_path(const fs::path& root) {
  std::error_code ec;
  fs::path canonical = fs::canonical(root, ec);
  if (ec) canonical = normal_path(root);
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

// ---------------------------------------------------------------- execute

std::uint32_t operation_param_size(OperationType type) {
  switch (type) {
    case OperationType::TransferData:
    case OperationType::TransferPlaceholders: return 40;
    case OperationType::AckDehydrate: return 32;
    case OperationType::AckDelete:
    case OperationType::AckRename: return 16;
    default: return 0;
  }
}

Status execute(const OperationInfo& info, OperationParameters& params) {
  static const char* names[] = {"TRANSFER_DATA", "RETRIEVE_DATA", "ACK_DATA",   "RESTART_HYDRATION",
                                "TRANSFER_PLACEHOLDERS", "ACK_DEHYDRATE", "ACK_DELETE", "ACK_RENAME"};
  const auto t = static_cast<std::uint32_t>(info.type);
  const std::string kind = t < 8 ? names[t] : "EXECUTE";
  NtStatus status = kStatusSuccess;
  std::string detail = "request=" + std::to_string(info.request_key);
  switch (info.type) {
    case OperationType::TransferData:
      status = params.transfer_data.completion_status;
      detail += " offset=" + std::to_string(params.transfer_data.offset) +
                " length=" + std::to_string(params.transfer_data.length);
      break;
    case OperationType::TransferPlaceholders:
      status = params.transfer_placeholders.completion_status;
      detail += " count=" + std::to_string(params.transfer_placeholders.placeholder_count);
      break;
    case OperationType::AckDehydrate: status = params.ack_dehydrate.completion_status; break;
    case OperationType::AckDelete: status = params.ack_delete.completion_status; break;
    case OperationType::AckRename: status = params.ack_rename.completion_status; break;
    default: break;
  }
  detail += " status=" + detail::hex32(static_cast<std::uint32_t>(status));

  State& s = state();
  fs::path path;
  {
    std::lock_guard<std::mutex> guard(s.mu);
    auto it = s.reqs.find(info.request_key);
    if (it != s.reqs.end()) path = it->second.path;
  }
  detail::log_call(kind, path_rules::path_text(path), detail);

  if (info.struct_size != kOperationInfoSize)
    return std::unexpected(fail(kInvalidArgument, "The operation record has the wrong size"));
  const std::uint32_t expected = operation_param_size(info.type);
  if (expected == 0) return std::unexpected(fail(kNotSupported, "This operation is not supported"));
  if (params.param_size != expected)
    return std::unexpected(fail(kInvalidArgument, "The operation parameters have the wrong size"));

  std::int64_t file_size = 0;
  std::string raised_for;
  {
    std::lock_guard<std::mutex> guard(s.mu);
    if (s.dead.contains(info.connection_key))
      return std::unexpected(fail(kProviderNotRunning, "The cloud file provider is not running"));
    auto cit = s.conns.find(info.connection_key);
    if (cit == s.conns.end()) return std::unexpected(fail(kInvalidRequest, "Not a connection"));
    auto it = s.reqs.find(info.request_key);
    if (it == s.reqs.end()) {
      if (info.request_key > 0 && info.request_key < s.next_key)
        return std::unexpected(fail(kRequestCanceled, "The cloud operation was cancelled"));
      return std::unexpected(fail(kInvalidRequest, "No such request"));
    }
    Req& r = it->second;
    if (r.conn != info.connection_key || r.transfer != info.transfer_key)
      return std::unexpected(fail(kInvalidRequest, "The keys do not belong to one request"));
    const bool wants_data = info.type == OperationType::TransferData;
    const CallbackType answers = wants_data                                           ? CallbackType::FetchData
                                 : info.type == OperationType::TransferPlaceholders ? CallbackType::FetchPlaceholders
                                 : info.type == OperationType::AckDelete            ? CallbackType::NotifyDelete
                                 : info.type == OperationType::AckRename            ? CallbackType::NotifyRename
                                                                                    : CallbackType::NotifyDehydrate;
    if (r.type != answers) return std::unexpected(fail(kInvalidRequest, "The operation does not answer this request"));
    if (r.state == ReqState::Cancelled)
      return std::unexpected(fail(kRequestCanceled, "The cloud operation was cancelled"));
    if (r.state == ReqState::Disconnected)
      return std::unexpected(fail(kProviderNotRunning, "The cloud file provider is not running"));
    if (!wants_data && r.state != ReqState::Waiting)
      return std::unexpected(fail(kInvalidRequest, "The request was answered already"));
    r.activity = std::chrono::steady_clock::now();
    if (status != kStatusSuccess) {
      if (r.state == ReqState::Waiting) {
        r.state = wants_data ? ReqState::Failed : ReqState::Done;
        r.status = status;
      }
      s.cv.notify_all();
      return {};
    }
    if (!wants_data && info.type != OperationType::TransferPlaceholders) {
      r.state = ReqState::Done;
      r.status = kStatusSuccess;
      s.cv.notify_all();
      return {};
    }
    (void)file_size;
    raised_for = r.identity;
  }

  if (info.type == OperationType::TransferData) {
    const auto& td = params.transfer_data;
    auto st = lstat_of(path);
    if (!st) return std::unexpected(st.error());
    file_size = st->st_size;
    if (td.buffer == nullptr || td.offset < 0 || td.length <= 0)
      return std::unexpected(fail(kInvalidArgument, "A transfer needs a buffer, an offset and a length"));
    if (td.offset % kAlignment != 0)
      return std::unexpected(fail(kInvalidArgument, "The transfer offset is not a multiple of 4096"));
    if (td.offset + td.length > file_size)
      return std::unexpected(fail(kInvalidArgument, "The transfer reaches past the end of the file"));
    if (td.length % kAlignment != 0 && td.offset + td.length != file_size)
      return std::unexpected(fail(kInvalidArgument, "The transfer length is not a multiple of 4096"));
    bool superseded = false;
    auto written = detail::transfer_data(path, td.buffer, td.offset, td.length, &raised_for, &superseded);
    {
      std::lock_guard<std::mutex> guard(s.mu);
      ++s.generation;
      if (auto it = s.reqs.find(info.request_key); it != s.reqs.end()) {
        it->second.activity = std::chrono::steady_clock::now();
        if (superseded && it->second.state == ReqState::Waiting) it->second.state = ReqState::Superseded;
        if (written) it->second.sent_to = std::max(it->second.sent_to, td.offset + td.length);
      }
    }
    s.cv.notify_all();
    return written;
  }

  // TransferPlaceholders with success.
  auto& tp = params.transfer_placeholders;
  tp.entries_processed = 0;
  Status made;
  if (tp.placeholder_count > 0) {
    if (tp.placeholder_array == nullptr)
      return std::unexpected(fail(kInvalidArgument, "Placeholders were announced without an array"));
    made = detail::create_placeholders_in(path, tp.placeholder_array, tp.placeholder_count,
                                          (tp.flags & kTransferPlaceholdersFlagStopOnError) != 0,
                                          &tp.entries_processed);
    // A name that exists already was listed before; it is not a failure.
    if (!made && made.error().code == kAlreadyExists) {
      made = {};
      for (std::uint32_t i = 0; i < tp.placeholder_count; ++i) {
        const HResult r = tp.placeholder_array[i].result;
        if (r != 0 && r != kAlreadyExists) made = std::unexpected(fail(r, "A placeholder could not be created"));
      }
    }
  }
  if (made && (tp.flags & kTransferPlaceholdersFlagDisableOnDemandPopulation)) made = detail::set_populated(path);
  {
    std::lock_guard<std::mutex> guard(s.mu);
    if (auto it = s.reqs.find(info.request_key); it != s.reqs.end() && it->second.state == ReqState::Waiting) {
      it->second.state = ReqState::Done;
      it->second.status = made ? kStatusSuccess : kStatusCloudFileUnsuccessful;
    }
  }
  s.cv.notify_all();
  return made;
}

Status report_provider_progress(ConnectionKey connection, TransferKey transfer, std::int64_t total,
                                std::int64_t completed) {
  State& s = state();
  std::string path;
  {
    std::lock_guard<std::mutex> guard(s.mu);
    if (auto it = s.files.find(transfer); it != s.files.end()) path = path_rules::path_text(it->second.path);
  }
  detail::log_call("PROGRESS", path, "total=" + std::to_string(total) + " completed=" + std::to_string(completed));
  std::lock_guard<std::mutex> guard(s.mu);
  if (s.dead.contains(connection)) return std::unexpected(fail(kProviderNotRunning, "The cloud file provider is not running"));
  if (!s.conns.contains(connection)) return std::unexpected(fail(kInvalidRequest, "Not a connection"));
  auto it = s.files.find(transfer);
  if (it == s.files.end()) {
    if (transfer > 0 && transfer < s.next_key)
      return std::unexpected(fail(kRequestCanceled, "The cloud operation was cancelled"));
    return std::unexpected(fail(kInvalidRequest, "No such transfer"));
  }
  s.progress[transfer] = driver::Progress{total, completed};
  for (RequestKey key : it->second.requests)
    if (auto r = s.reqs.find(key); r != s.reqs.end()) r->second.activity = std::chrono::steady_clock::now();
  return {};
}

Status hydrate_placeholder(const fs::path& path, std::int64_t offset, std::int64_t length, std::uint32_t) {
  detail::log_call("HYDRATE", path_rules::path_text(path),
                   "offset=" + std::to_string(offset) + " length=" + std::to_string(length));
  if (offset < 0 || length < -1) return std::unexpected(fail(kInvalidArgument, "A negative offset or length"));
  const fs::path p = normal_path(path);
  auto key = open_internal(p, driver::Requester{driver::own_process_id()}, false);
  if (!key) return std::unexpected(key.error());
  const std::int64_t end = length < 0 ? INT64_MAX : offset + length;
  auto r = fetch_range(*key, p, offset, end, 0);
  cancel_requests(*key, true);
  return r;
}

Result<int> open_denying_writers(const fs::path& path) {
  const fs::path p = normal_path(path);
  {
    State& s = state();
    std::lock_guard<std::mutex> guard(s.mu);
    for (const auto& [key, f] : s.files)
      if (f.writing && f.path == p)
        return std::unexpected(fail(kSharingViolation, "The file is open for writing by another program"));
  }
  const int fd = ::open(detail::backing(p).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error(errno, path_rules::path_text(p)));
  switch (detail::save_state(fd)) {
    case detail::SaveState::None:
      return fd;
    case detail::SaveState::UnderWay:
      ::close(fd);
      return std::unexpected(fail(kSharingViolation, "The file is open for writing by another program"));
    case detail::SaveState::CutOff:
      break;
  }
  ::close(fd);
  return std::unexpected(fail(kSaveCutOff, "The last save of the file was cut off before the program closed it"));
}

namespace detail {

void log_call(std::string kind, std::string path, std::string detail) {
  run_pause_hook(record_call(std::move(kind), std::move(path), std::move(detail)));
}

Status populate_folder(const fs::path& folder, const driver::Requester& requester) {
  return populate_in_root(normal_path(folder), requester);
}

}  // namespace detail

// ---------------------------------------------------------------- driver

namespace driver {

std::uint32_t own_process_id() { return static_cast<std::uint32_t>(::getpid()); }

OpenFile::OpenFile(OpenFile&& other) noexcept : key_(std::exchange(other.key_, 0)) {}

OpenFile& OpenFile::operator=(OpenFile&& other) noexcept {
  if (this != &other) {
    close_file(*this);
    key_ = std::exchange(other.key_, 0);
  }
  return *this;
}

OpenFile::~OpenFile() { close_file(*this); }

Result<OpenFile> open_file(const fs::path& path, Requester requester, bool for_writing) {
  auto key = open_internal(normal_path(path), requester, for_writing);
  if (!key) return std::unexpected(key.error());
  return OpenFile(*key);
}

Status close_file(OpenFile& file) {
  if (file.key_ == 0) return {};
  cancel_requests(std::exchange(file.key_, 0), true);
  return {};
}

Result<std::int64_t> read_into(const OpenFile& file, std::int64_t offset, std::int64_t length, char* out,
                               ReadOptions options) {
  if (offset < 0 || length < 0) return std::unexpected(fail(kInvalidArgument, "A negative offset or length"));
  fs::path path;
  {
    State& s = state();
    std::lock_guard<std::mutex> guard(s.mu);
    auto it = s.files.find(file.key());
    if (it == s.files.end()) return std::unexpected(fail(kInvalidArgument, "The file is not open"));
    path = it->second.path;
  }
  auto st = lstat_of(path);
  if (!st) return std::unexpected(st.error());
  const std::int64_t end = std::min<std::int64_t>(st->st_size, length > INT64_MAX - offset ? INT64_MAX : offset + length);
  if (end <= offset) return 0;
  const fs::path backing_path = detail::backing(path);
  // A dehydration between the data's arrival and the read would leave holes
  // in what the reader gets: the read is made again.
  for (int attempt = 0;; ++attempt) {
    const std::uint64_t drops = detail::data_drops(backing_path);
    if (auto r = fetch_range(file.key(), path, offset, end, options.optional_length, options.interrupted); !r)
      return std::unexpected(r.error());
    if (options.fetch_ahead && attempt == 0) fetch_ahead(file.key(), path, end, options.optional_length);
    auto got = pread_into(path, offset, end - offset, out);
    if (!got || detail::data_drops(backing_path) == drops) return got;
    if (attempt == kMaxRereads)
      return std::unexpected(fail(kCloudFileUnsuccessful, "The data of " + path_rules::path_text(path) +
                                                              " keeps being dropped while a program reads it"));
  }
}

Result<std::string> read(const OpenFile& file, std::int64_t offset, std::int64_t length, ReadOptions options) {
  if (offset < 0 || length < 0) return std::unexpected(fail(kInvalidArgument, "A negative offset or length"));
  fs::path path;
  {
    State& s = state();
    std::lock_guard<std::mutex> guard(s.mu);
    auto it = s.files.find(file.key());
    if (it == s.files.end()) return std::unexpected(fail(kInvalidArgument, "The file is not open"));
    path = it->second.path;
  }
  // The buffer for what the file holds now; a file that grew since reads
  // up to this.
  auto st = lstat_of(path);
  if (!st) return std::unexpected(st.error());
  const std::int64_t size = std::clamp<std::int64_t>(st->st_size - offset, 0, length);
  std::string out(static_cast<std::size_t>(size), '\0');
  auto got = read_into(file, offset, size, out.data(), std::move(options));
  if (!got) return std::unexpected(got.error());
  out.resize(static_cast<std::size_t>(*got));
  return out;
}

Status cancel_reads(const OpenFile& file) {
  cancel_requests(file.key(), false);
  return {};
}

Result<std::string> read_file(const fs::path& path, std::int64_t offset, std::int64_t length, Requester requester,
                              ReadOptions options) {
  auto file = open_file(path, requester);
  if (!file) return std::unexpected(file.error());
  return read(*file, offset, length, options);
}

Status write(const fs::path& path, std::int64_t offset, std::string_view bytes) {
  const fs::path p = normal_path(path);
  detail::ContentChange change(p);
  // A placeholder's missing data comes first, so the write never lands in a
  // hole that a later transfer would fill over it, nor between a
  // dehydration's check and its punch.
  auto held = detail::lock_for_write(p, detail::backing(p), nullptr, true);
  if (!held) return std::unexpected(held.error());
  const int fd = ::open(detail::backing(p).c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error(errno, path_rules::path_text(p)));
  change.happened();
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, offset + static_cast<std::int64_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return std::unexpected(os_error(e, path_rules::path_text(p)));
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return {};
}

bool has_writer(const fs::path& path) {
  const fs::path p = normal_path(path);
  State& s = state();
  std::lock_guard<std::mutex> guard(s.mu);
  for (const auto& [key, f] : s.files)
    if (f.writing && f.path == p) return true;
  return false;
}

Result<std::vector<std::string>> list_folder(const fs::path& folder, Requester requester) {
  const fs::path p = normal_path(folder);
  if (auto populated = populate(p, requester); !populated) return std::unexpected(populated.error());
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(detail::backing(p), ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().native());
  if (ec) return std::unexpected(os_error(ec.value(), path_rules::path_text(p)));
  std::sort(names.begin(), names.end());
  return names;
}

Status remove(const fs::path& path, Requester requester) {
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
    if (!fs::is_empty(detail::backing(p), ec) || ec)
      return std::unexpected(ec ? os_error(ec.value(), path_rules::path_text(p)) : os_error(ENOTEMPTY, path_rules::path_text(p)));
  }
  auto asked = ask(p, CallbackType::NotifyDelete, requester, [&](CallbackInfo& info, CallbackParameters& params, std::string& detail) {
    info.file_identity = identity_of(p);
    params.delete_.flags = folder ? kDeleteFlagIsDirectory : 0;
    detail = "flags=" + detail::hex32(params.delete_.flags);
  });
  if (!asked) return asked;
  const fs::path b = detail::backing(p);
  if ((folder ? ::rmdir(b.c_str()) : ::unlink(b.c_str())) != 0)
    return std::unexpected(os_error(errno, path_rules::path_text(p)));
  return {};
}

Status rename(const fs::path& from, const fs::path& to, Requester requester, bool replace_existing) {
  const fs::path src = normal_path(from);
  const fs::path dst = normal_path(to);
  auto st = lstat_of(src);
  if (!st) return std::unexpected(st.error());
  const bool folder = S_ISDIR(st->st_mode);
  const bool foreign = requester.process_id != own_process_id();
  // The target's folder shows the provider's names before one is taken.
  if (foreign)
    if (auto populated = populate_in_root(dst.parent_path(), requester); !populated) return populated;
  std::error_code ec;
  struct stat target{};
  const bool replaces = ::lstat(detail::backing(dst).c_str(), &target) == 0;
  if (replaces && !replace_existing) return std::unexpected(os_error(EEXIST, path_rules::path_text(dst)));
  if (replaces && target.st_ino == st->st_ino && target.st_dev == st->st_dev) return {};
  if (replaces && S_ISDIR(target.st_mode) != folder)
    return std::unexpected(os_error(folder ? ENOTDIR : EISDIR, path_rules::path_text(dst)));
  // Only an empty folder is replaced, and only once the provider's items of
  // it are here to be counted.
  if (replaces && folder) {
    if (foreign)
      if (auto populated = populate_in_root(dst, requester); !populated) return populated;
    if (!fs::is_empty(detail::backing(dst), ec) || ec)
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
    conn = sc ? sc : tc;
    target_in_any = tc.has_value();
    if (conn) {
      const std::string& key = s.conns[*conn].root_key;
      source_in = path_rules::components_below(key, path_rules::path_text(src)).has_value();
      target_in = path_rules::components_below(key, path_rules::path_text(dst)).has_value();
    }
  }
  bool registered_target = target_in_any;
  if (!registered_target)
    for (const fs::path& r : detail::registered_root_paths())
      registered_target = registered_target ||
                          path_rules::components_below(path_rules::root_key(r), path_rules::path_text(dst)).has_value();
  const bool leaving = source_in && !registered_target;
  if (leaving)
    if (auto r = hydrate_tree(src); !r) return r;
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
  }
  if (::renameat2(AT_FDCWD, detail::backing(src).c_str(), AT_FDCWD, detail::backing(dst).c_str(),
                  replace_existing ? 0 : RENAME_NOREPLACE) != 0)
    return std::unexpected(os_error(errno, path_rules::path_text(src)));
  // Outside every root the items are plain files again.
  if (leaving) forget_tree(dst);
  return {};
}

Status pin(const fs::path& path) { return set_pin_state(normal_path(path), PinState::Pinned, kSetPinFlagNone); }
Status unpin(const fs::path& path) { return set_pin_state(normal_path(path), PinState::Unpinned, kSetPinFlagNone); }

Status dehydrate_by_system(const fs::path& path) {
  const fs::path p = normal_path(path);
  auto asked = ask(p, CallbackType::NotifyDehydrate, Requester{std::nullopt},
                   [&](CallbackInfo& info, CallbackParameters&, std::string&) { info.file_identity = identity_of(p); });
  if (!asked) return asked;
  return detail::dehydrate_all(p);
}

std::optional<Progress> last_progress(TransferKey transfer) {
  State& s = state();
  std::lock_guard<std::mutex> guard(s.mu);
  if (auto it = s.progress.find(transfer); it != s.progress.end()) return it->second;
  return std::nullopt;
}

std::vector<LoggedCall> call_log() {
  std::lock_guard<std::mutex> guard(log_state().mu);
  return {log_state().calls.begin(), log_state().calls.end()};
}

void clear_call_log() {
  std::lock_guard<std::mutex> guard(log_state().mu);
  log_state().calls.clear();
}

bool wait_for_call(std::string_view kind, std::chrono::milliseconds give_up_after) {
  Log& l = log_state();
  std::unique_lock<std::mutex> lock(l.mu);
  return l.cv.wait_for(lock, give_up_after, [&] {
    for (const LoggedCall& c : l.calls)
      if (c.kind == kind) return true;
    return false;
  });
}

void set_pause_hook(PauseHook hook) {
  auto shared = hook ? std::make_shared<PauseHook>(std::move(hook)) : nullptr;
  std::lock_guard<std::mutex> guard(log_state().mu);
  log_state().hook = std::move(shared);
}

}  // namespace driver

}  // namespace keltrove::platform::cloud_files
