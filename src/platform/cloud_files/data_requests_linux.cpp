// A file's data through the driver: its open files, the FETCH_DATA requests
// that bring missing data onto disk, the reads that wait for them, and the
// writes and hydrations that need the whole file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "platform/cloud_files/path_rules.hpp"
#include "platform/cloud_files/requests_internal.hpp"

namespace keltrove::platform::cloud_files::requests {

namespace {

// Reads [offset, offset + length) of the file into `out`; fewer bytes at its end.
Result<std::int64_t> pread_into(const fs::path& path, std::int64_t offset, std::int64_t length, char* out) {
  const int fd = ::open(detail::SysPath(detail::backing(path)).c_str(), O_RDONLY | O_CLOEXEC);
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

}  // namespace

// Brings [offset, end) of a file onto disk through the open file `transfer`:
// one FETCH_DATA for the missing part, then waits until it is all there.
Status fetch_range(TransferKey transfer, const fs::path& path, std::int64_t offset, std::int64_t end,
                   std::int64_t optional_length, const std::function<bool()>& interrupted) {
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

Result<TransferKey> open_internal(const fs::path& path, driver::Requester who, bool writing, bool internal) {
  // A program's open lands before or after a change that must not happen
  // under it (kUpdateFlagFailWhenOpen, the removal of a file gone from the
  // server), never in its middle: the file is looked at under the lock, so
  // one removed meanwhile is not opened.
  std::shared_lock<std::shared_mutex> against_changes;
  if (!internal) against_changes = detail::hold_for_open(detail::backing(path));
  auto st = lstat_of(path);
  if (!st) return std::unexpected(st.error());
  if (!S_ISREG(st->st_mode)) return std::unexpected(fail(kInvalidArgument, "Not a file: " + path_rules::path_text(path)));
  State& s = state();
  std::lock_guard<std::mutex> guard(s.mu);
  const TransferKey key = s.next_key++;
  s.files.emplace(key, OpenRec{path, who, writing, {}, internal, st->st_dev, st->st_ino});
  return key;
}

}  // namespace keltrove::platform::cloud_files::requests

namespace keltrove::platform::cloud_files {

namespace fs = std::filesystem;

Status hydrate_placeholder(const fs::path& path, std::int64_t offset, std::int64_t length, std::uint32_t) {
  using namespace requests;
  detail::log_call("HYDRATE", path_rules::path_text(path),
                   "offset=" + std::to_string(offset) + " length=" + std::to_string(length));
  if (offset < 0 || length < -1) return std::unexpected(fail(kInvalidArgument, "A negative offset or length"));
  const fs::path p = normal_path(path);
  auto key = open_internal(p, driver::Requester{driver::own_process_id()}, false, true);
  if (!key) return std::unexpected(key.error());
  const std::int64_t end = length < 0 ? INT64_MAX : offset + length;
  auto r = fetch_range(*key, p, offset, end, 0);
  cancel_requests(*key, true);
  return r;
}

Result<int> open_denying_writers(const fs::path& path) {
  using namespace requests;
  const fs::path p = normal_path(path);
  {
    State& s = state();
    std::lock_guard<std::mutex> guard(s.mu);
    const bool entering = s.writers_entering.contains(p);
    if (entering || std::ranges::any_of(s.files, [&](const auto& f) { return f.second.writing && f.second.path == p; }))
      return std::unexpected(fail(kSharingViolation, "The file is open for writing by another program"));
  }
  const int fd = ::open(detail::SysPath(detail::backing(p)).c_str(), O_RDONLY | O_CLOEXEC);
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

WritersKeptOut::WritersKeptOut(const fs::path& path) : path_(requests::normal_path(path)) {
  using namespace requests;
  State& s = state();
  std::lock_guard<std::mutex> guard(s.mu);
  ++s.kept_out[path_];
}

void WritersKeptOut::release() {
  using namespace requests;
  if (!held_) return;
  held_ = false;
  State& s = state();
  {
    std::lock_guard<std::mutex> guard(s.mu);
    auto it = s.kept_out.find(path_);
    if (it != s.kept_out.end() && --it->second == 0) s.kept_out.erase(it);
  }
  s.writers_let_in.notify_all();
}

namespace driver {

namespace {
// How often a writer that waits asks whether its program gave up.
constexpr auto kWriterLooks = std::chrono::milliseconds(100);
}  // namespace

Result<WriterEntry> enter_as_writer(const fs::path& path, const std::function<bool()>& interrupted) {
  using namespace requests;
  fs::path p = normal_path(path);
  State& s = state();
  std::unique_lock<std::mutex> lock(s.mu);
  if (s.kept_out.contains(p)) {
    lock.unlock();
    detail::step(Step::WriterWaits, detail::backing(p));
    lock.lock();
    // A root that is disconnected (the drive stops) holds no writer back:
    // its upload may wait on a server that never answers.
    while (s.kept_out.contains(p) && connection_for_locked(s, p)) {
      if (interrupted && interrupted())
        return std::unexpected(fail(kRequestCanceled, "The program gave up waiting for the upload of the file"));
      s.writers_let_in.wait_for(lock, kWriterLooks);
    }
  }
  ++s.writers_entering[p];
  return WriterEntry(std::move(p));
}

void WriterEntry::leave() {
  using namespace requests;
  if (path_.empty()) return;
  State& s = state();
  std::lock_guard<std::mutex> guard(s.mu);
  auto it = s.writers_entering.find(path_);
  if (it != s.writers_entering.end() && --it->second == 0) s.writers_entering.erase(it);
  path_.clear();
}

WriterEntry& WriterEntry::operator=(WriterEntry&& other) noexcept {
  if (this != &other) {
    leave();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

WriterEntry::~WriterEntry() { leave(); }

OpenFile::OpenFile(OpenFile&& other) noexcept : key_(std::exchange(other.key_, 0)) {}

OpenFile& OpenFile::operator=(OpenFile&& other) noexcept {
  using namespace requests;
  if (this != &other) {
    close_file(*this);
    key_ = std::exchange(other.key_, 0);
  }
  return *this;
}

OpenFile::~OpenFile() { close_file(*this); }

Result<OpenFile> open_file(const fs::path& path, Requester requester, bool for_writing) {
  using namespace requests;
  auto key = open_internal(normal_path(path), requester, for_writing);
  if (!key) return std::unexpected(key.error());
  return OpenFile(*key);
}

Status close_file(OpenFile& file) {
  using namespace requests;
  // Taken under the state's lock, where the reads look the key up, so a
  // close from one thread while another reads through the same handle
  // (a program interrupted in its read) is ordered with that read.
  TransferKey key = 0;
  {
    State& s = state();
    std::lock_guard<std::mutex> guard(s.mu);
    key = std::exchange(file.key_, 0);
  }
  if (key == 0) return {};
  cancel_requests(key, true);
  return {};
}

Result<std::int64_t> read_into(const OpenFile& file, std::int64_t offset, std::int64_t length, char* out,
                               ReadOptions options) {
  using namespace requests;
  if (offset < 0 || length < 0) return std::unexpected(fail(kInvalidArgument, "A negative offset or length"));
  fs::path path;
  TransferKey key = 0;
  {
    State& s = state();
    std::lock_guard<std::mutex> guard(s.mu);
    key = file.key();
    auto it = s.files.find(key);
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
    if (auto r = fetch_range(key, path, offset, end, options.optional_length, options.interrupted); !r)
      return std::unexpected(r.error());
    if (options.fetch_ahead && attempt == 0) fetch_ahead(key, path, end, options.optional_length);
    auto got = pread_into(path, offset, end - offset, out);
    if (!got || detail::data_drops(backing_path) == drops) return got;
    if (attempt == kMaxRereads)
      return std::unexpected(fail(kCloudFileUnsuccessful, "The data of " + path_rules::path_text(path) +
                                                              " keeps being dropped while a program reads it"));
  }
}

Result<std::string> read(const OpenFile& file, std::int64_t offset, std::int64_t length, ReadOptions options) {
  using namespace requests;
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
  using namespace requests;
  cancel_requests(file.key(), false);
  return {};
}

Result<std::string> read_file(const fs::path& path, std::int64_t offset, std::int64_t length, Requester requester,
                              ReadOptions options) {
  using namespace requests;
  auto file = open_file(path, requester);
  if (!file) return std::unexpected(file.error());
  return read(*file, offset, length, options);
}

Status write(const fs::path& path, std::int64_t offset, std::string_view bytes) {
  using namespace requests;
  const fs::path p = normal_path(path);
  detail::ContentChange change(p);
  // A placeholder's missing data comes first, so the write never lands in a
  // hole that a later transfer would fill over it, nor between a
  // dehydration's check and its punch.
  auto held = detail::lock_for_write(p, detail::backing(p), nullptr, true);
  if (!held) return std::unexpected(held.error());
  if (auto r = detail::clear_in_sync_record(detail::backing(p)); !r) return r;
  const int fd = ::open(detail::SysPath(detail::backing(p)).c_str(), O_WRONLY | O_CLOEXEC);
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
  using namespace requests;
  const fs::path p = normal_path(path);
  State& s = state();
  std::lock_guard<std::mutex> guard(s.mu);
  for (const auto& [key, f] : s.files)
    if (f.writing && f.path == p) return true;
  return false;
}

}  // namespace driver

}  // namespace keltrove::platform::cloud_files

namespace keltrove::platform::cloud_files::detail {

bool held_open_by_program(const std::filesystem::path& path) {
  using namespace requests;
  // By the file, not its name: one renamed while a program holds it is
  // still the one it holds.
  auto st = lstat_of(normal_path(path));
  if (!st) return false;
  State& s = state();
  std::lock_guard<std::mutex> guard(s.mu);
  return std::ranges::any_of(s.files, [&](const auto& file) {
    return !file.second.internal && file.second.ino == st->st_ino && file.second.dev == st->st_dev;
  });
}

}  // namespace keltrove::platform::cloud_files::detail

namespace keltrove::platform::cloud_files {

bool is_held_open(const std::filesystem::path& path) { return detail::held_open_by_program(path); }

}  // namespace keltrove::platform::cloud_files
