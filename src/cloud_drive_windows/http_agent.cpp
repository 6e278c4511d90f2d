/*
 * Implements a blocking HTTP client on libcurl in which each connection is a multi handle driving
 * one easy handle by hand. `send` takes a pooled or new connection, configures the easy handle,
 * and pumps the multi handle until the header callback marks the head done. The answer then owns
 * the connection, and each `read` pumps again until body bytes land in the caller's buffer or in
 * the pending string. The body callback pauses the transfer once a megabyte waits unread, and
 * `pump` resumes it when the reader has emptied `pending`. On release, a connection goes back to
 * the idle pool only when its transfer ended cleanly with nothing unread; otherwise it is
 * destroyed with its handles.
 */
#include "cloud_drive_windows/http_agent.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "base/text.hpp"

namespace keltrove::cloud_drive {

namespace {

using Clock = std::chrono::steady_clock;

// Body bytes held for the reader before the transfer pauses.
constexpr std::size_t kPendingLimit = 1 << 20;
// The most idle connections the pool keeps; `give_back` lets any connection beyond this be
// destroyed.
constexpr std::size_t kIdleConnections = 8;
// An error answer's body is read so its connection can be kept; a longer one
// is not worth it.
constexpr std::size_t kDrainLimit = 64 * 1024;
// How often a watched request asks its watch while the server is quiet.
constexpr int kWatchPollMs = 100;

// Deletes each occurrence of `what` from `text`, resuming the search where the removed one began.
void erase_all(std::string& text, std::string_view what) {
  // An empty pattern would be found at the same position forever without shrinking the text, so
  // the loop would never end.
  if (what.empty()) return;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at)) text.erase(at, what.size());
}

}  // namespace

std::string DavError::text() const {
  if (kind == Kind::Status) return "HTTP " + std::to_string(code);
  return message;
}

// One connection of an agent: a multi handle, whose connection cache keeps the
// socket between requests, with the one easy handle that runs on it.
struct HttpConnection {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* request_headers = nullptr;
  char error[CURL_ERROR_SIZE] = {};
  std::string url;

  // Set by `on_header` from each status line; 0 until one arrives or when the line has no space.
  long status = 0;
  std::map<std::string, std::string> headers;
  // True once a blank line ends a head whose status is 200 or more; `send` waits for this.
  bool head_done = false;

  // Body bytes received but not yet read; the bytes before `pending_pos` have already been handed
  // out.
  std::string pending;
  std::size_t pending_pos = 0;
  // The reader's own buffer while it waits with nothing pending: the body
  // goes straight there, and only what does not fit into `pending`.
  char* direct = nullptr;
  std::size_t direct_room = 0;
  std::size_t direct_filled = 0;
  // Set when `on_body` refused bytes with a pause; `pump` resumes only after the reader has
  // emptied `pending`.
  bool paused = false;
  bool done = false;
  CURLcode result = CURLE_OK;
  // Failure text chosen by `pump` itself (abandonment or read time-out), used instead of libcurl's
  // text.
  std::optional<std::string> own_failure;
  // Updated by both callbacks; `pump` measures the quiet time and the read time-out from it.
  Clock::time_point last_activity{};
  HttpWatch watch;

  // Clears every per-request field so a pooled connection starts clean; the handles, header list
  // and URL are replaced by `send` and `give_back`.
  void reset_exchange() {
    status = 0;
    headers.clear();
    head_done = false;
    pending.clear();
    pending_pos = 0;
    direct = nullptr;
    direct_room = 0;
    direct_filled = 0;
    paused = false;
    done = false;
    result = CURLE_OK;
    own_failure.reset();
    watch = nullptr;
    error[0] = '\0';
  }

  std::size_t available() const { return pending.size() - pending_pos; }
};

// Detaches the easy handle before cleaning up either handle; handles left null by a failed init
// are skipped.
void HttpConnectionDeleter::operator()(HttpConnection* c) const {
  if (c == nullptr) return;
  if (c->multi != nullptr && c->easy != nullptr) curl_multi_remove_handle(c->multi, c->easy);
  if (c->easy != nullptr) curl_easy_cleanup(c->easy);
  if (c->multi != nullptr) curl_multi_cleanup(c->multi);
  if (c->request_headers != nullptr) curl_slist_free_all(c->request_headers);
  delete c;
}

namespace {

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* c = static_cast<HttpConnection*>(user);
  const std::size_t n = size * count;
  c->last_activity = Clock::now();
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status block (after a 1xx answer) replaces the earlier one.
    c->headers.clear();
    c->head_done = false;
    const auto space = line.find(' ');
    // The three characters after the first space are the code: "HTTP/1.1 204 No Content" gives
    // 204.
    c->status = space == std::string_view::npos ? 0 : std::atol(std::string(line.substr(space + 1, 3)).c_str());
  } else if (line.empty()) {
    // A blank line after a 1xx head leaves `head_done` false, so `send` keeps waiting for the
    // final head.
    if (c->status >= 200) c->head_done = true;
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    // Names are lowercased so `header()` matches without case; a repeated name keeps its last
    // value.
    c->headers[base::ascii_lower(line.substr(0, colon))] = base::trim(line.substr(colon + 1));
  }
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* c = static_cast<HttpConnection*>(user);
  const std::size_t n = size * count;
  c->last_activity = Clock::now();
  // Set only while nothing is pending, so these bytes come first.
  if (c->direct != nullptr && c->direct_filled < c->direct_room) {
    const std::size_t k = std::min(n, c->direct_room - c->direct_filled);
    std::copy_n(data, k, c->direct + c->direct_filled);
    c->direct_filled += k;
    data += k;
    if (k == n) return n;
    // The rest is kept whatever the limit: a write callback takes all its
    // bytes or pauses before taking any.
    c->pending.clear();
    c->pending_pos = 0;
    c->pending.append(data, n - k);
    return n;
  }
  // A megabyte or more is unread: pausing makes libcurl hold these bytes and offer them again once
  // the transfer resumes.
  if (c->available() >= kPendingLimit) {
    c->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  // Once every pending byte has been read, the string restarts instead of growing.
  if (c->pending_pos == c->pending.size()) {
    c->pending.clear();
    c->pending_pos = 0;
  }
  c->pending.append(data, n);
  return n;
}

// Uses `pump`'s own text when set; otherwise uses libcurl's text for the code, plus the error
// buffer's detail when that adds something.
std::string failure_text(const HttpConnection& c) {
  std::string text;
  if (c.own_failure) {
    text = *c.own_failure;
  } else {
    text = curl_easy_strerror(c.result);
    if (c.error[0] != '\0' && text != c.error) text += std::string(": ") + c.error;
  }
  // The URL carries the session secret; no failure text may repeat it.
  erase_all(text, c.url);
  if (const auto scheme = c.url.find("://"); scheme != std::string::npos) {
    if (const auto path = c.url.find('/', scheme + 3); path != std::string::npos && path + 1 < c.url.size()) {
      erase_all(text, std::string_view(c.url).substr(path));
    }
  }
  return text;
}

// Runs the transfer until `ready` holds or it has ended. The read time-out
// counts from the start of this wait, so time the caller spends with earlier
// bytes is not held against the server.
template <class Ready>
void pump(HttpConnection& c, const std::optional<std::chrono::milliseconds>& read_timeout, Ready ready) {
  c.last_activity = Clock::now();
  while (!c.done && !ready()) {
    // Resume only once the reader has taken every pending byte; unpausing can deliver the held
    // bytes at once, which may already satisfy `ready`.
    if (c.paused && c.available() == 0) {
      c.paused = false;
      curl_easy_pause(c.easy, CURLPAUSE_CONT);
      if (ready()) break;
    }
    int running = 0;
    // A multi-level failure has no transfer code of its own, so it is recorded as
    // CURLE_FAILED_INIT.
    if (curl_multi_perform(c.multi, &running) != CURLM_OK) {
      c.done = true;
      c.result = CURLE_FAILED_INIT;
      break;
    }
    int queued = 0;
    // Reads every queued message; only the completion of this connection's easy handle ends the
    // transfer.
    while (CURLMsg* msg = curl_multi_info_read(c.multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == c.easy) {
        c.done = true;
        c.result = msg->data.result;
      }
    }
    if (c.done || ready()) break;
    // With neither a watch nor a read time-out, the poll still wakes once a second.
    int wait_ms = 1000;
    if (c.watch) {
      const auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - c.last_activity);
      if (c.watch(quiet)) {
        c.done = true;
        c.result = CURLE_ABORTED_BY_CALLBACK;
        c.own_failure = kAbandonedText;
        break;
      }
      wait_ms = kWatchPollMs;
    }
    if (read_timeout) {
      const auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - c.last_activity);
      if (idle >= *read_timeout) {
        c.done = true;
        c.result = CURLE_OPERATION_TIMEDOUT;
        c.own_failure = std::string(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)) + ": no data received for " +
                        std::to_string(read_timeout->count()) + " milliseconds";
        break;
      }
      // Wake just after the read time-out would expire: with 5000 ms allowed and 4950 ms idle, the
      // wait becomes min(wait_ms, 51).
      wait_ms = static_cast<int>(std::min<std::int64_t>(wait_ms, (*read_timeout - idle).count() + 1));
    }
    curl_multi_poll(c.multi, nullptr, 0, wait_ms, nullptr);
  }
}

}  // namespace

// Shared by every thread using the agent; the mutex guards `idle`, and `opened` is counted outside
// it.
struct HttpAgent::Pool {
  std::mutex mutex;
  std::vector<HttpConnectionPtr> idle;
  std::atomic<std::uint64_t> opened{0};
};

HttpAgent::HttpAgent(HttpTimeouts timeouts, std::size_t receive_buffer)
    : timeouts_(timeouts), receive_buffer_(receive_buffer), pool_(std::make_unique<Pool>()) {
  static std::once_flag global_init;
  // libcurl's global setup must run before any handle is made; `call_once` runs it only for the
  // first agent in the process.
  std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

HttpAgent::~HttpAgent() = default;

std::uint64_t HttpAgent::connections_opened() const { return pool_->opened.load(); }

// Hands out the most recently returned idle connection, or else fresh handles; returns null if
// either handle fails, and the deleter frees the other.
HttpConnectionPtr HttpAgent::take_idle() {
  {
    std::lock_guard<std::mutex> lock(pool_->mutex);
    if (!pool_->idle.empty()) {
      HttpConnectionPtr c = std::move(pool_->idle.back());
      pool_->idle.pop_back();
      return c;
    }
  }
  HttpConnectionPtr c(new HttpConnection);
  c->multi = curl_multi_init();
  c->easy = curl_easy_init();
  if (c->multi == nullptr || c->easy == nullptr) return nullptr;
  return c;
}

void HttpAgent::give_back(HttpConnectionPtr c) {
  long opened = 0;
  // NUM_CONNECTS counts the new connections this transfer opened (0 when a cached one was reused).
  curl_easy_getinfo(c->easy, CURLINFO_NUM_CONNECTS, &opened);
  pool_->opened += static_cast<std::uint64_t>(std::max(opened, 0L));
  curl_multi_remove_handle(c->multi, c->easy);
  c->watch = nullptr;
  if (c->request_headers != nullptr) {
    curl_slist_free_all(c->request_headers);
    c->request_headers = nullptr;
  }
  // Only a finished, successful transfer with nothing unread is kept; any other connection is
  // destroyed as `c` leaves scope.
  const bool reusable = c->done && c->result == CURLE_OK && c->available() == 0;
  if (!reusable) return;
  std::lock_guard<std::mutex> lock(pool_->mutex);
  if (pool_->idle.size() < kIdleConnections) pool_->idle.push_back(std::move(c));
}

std::expected<HttpResponse, DavError> HttpAgent::send(const std::string& method, const std::string& url,
                                                      const HttpHeaders& headers, HttpWatch watch) {
  HttpConnectionPtr c = take_idle();
  if (!c) return std::unexpected(DavError::transport("the HTTP client could not be created"));
  c->reset_exchange();
  c->url = url;
  c->watch = std::move(watch);
  for (const auto& [name, value] : headers) {
    c->request_headers = curl_slist_append(c->request_headers, (name + ": " + value).c_str());
  }

  CURL* h = c->easy;
  // Clears the options of the previous exchange on a pooled handle; the multi handle's connection
  // cache is untouched.
  curl_easy_reset(h);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Any method other than GET is sent as a custom request with no body.
  if (method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, c->request_headers);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
  // No proxy may ever see a URL: it carries the session secret.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts_.connect.count()));
  // 0 means no total limit to libcurl.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeouts_.total ? static_cast<long>(timeouts_.total->count()) : 0L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, c->error);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, c.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, c.get());
  if (receive_buffer_ > 0) curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(receive_buffer_));
  if (curl_multi_add_handle(c->multi, h) != CURLM_OK) {
    return std::unexpected(DavError::transport("the HTTP client could not be created"));
  }

  HttpConnection& conn = *c;
  pump(conn, timeouts_.read, [&conn] { return conn.head_done; });
  // The transfer ended without a final head; a clean end is turned into CURLE_GOT_NOTHING so the
  // error has text.
  if (!conn.head_done) {
    if (conn.result == CURLE_OK) conn.result = CURLE_GOT_NOTHING;
    std::string text = failure_text(conn);
    give_back(std::move(c));
    return std::unexpected(DavError::transport(std::move(text)));
  }
  // From here the answer owns the connection and gives it back when dropped.
  HttpResponse response(this, std::move(c));
  if (response.status() >= 400) {
    const auto code = static_cast<std::uint16_t>(std::min<long>(response.status(), 0xFFFF));
    // Keep the connection when the error answer is short.
    HttpConnection& rc = *response.connection_;
    // Reads the error body until it ends or more than 64 KiB is unread; the connection stays
    // reusable only if the transfer finished.
    pump(rc, timeouts_.read, [&rc] { return rc.available() > kDrainLimit; });
    // Emptying `pending` makes reuse depend only on whether the transfer ended cleanly.
    rc.pending.clear();
    rc.pending_pos = 0;
    return std::unexpected(DavError::status(code));
  }
  return response;
}

std::expected<long, DavError> HttpAgent::send_and_drain(const std::string& method, const std::string& url,
                                                        const HttpHeaders& headers, HttpWatch watch) {
  auto response = send(method, url, headers, std::move(watch));
  if (!response) return std::unexpected(std::move(response.error()));
  response->drain();
  return response->status();
}

// Copies the status and headers, so they stay readable after the connection is released.
HttpResponse::HttpResponse(HttpAgent* agent, HttpConnectionPtr connection)
    : agent_(agent), connection_(std::move(connection)) {
  status_ = connection_->status;
  headers_ = connection_->headers;
}

// The moved-from answer is left without an agent, so its own release gives nothing back.
HttpResponse::HttpResponse(HttpResponse&& other) noexcept
    : agent_(std::exchange(other.agent_, nullptr)),
      connection_(std::move(other.connection_)),
      status_(other.status_),
      headers_(std::move(other.headers_)) {}

HttpResponse& HttpResponse::operator=(HttpResponse&& other) noexcept {
  if (this != &other) {
    release();
    agent_ = std::exchange(other.agent_, nullptr);
    connection_ = std::move(other.connection_);
    status_ = other.status_;
    headers_ = std::move(other.headers_);
  }
  return *this;
}

HttpResponse::~HttpResponse() { release(); }

// A connection whose answer has no agent is only destroyed, never pooled.
void HttpResponse::release() {
  if (connection_ && agent_ != nullptr) agent_->give_back(std::move(connection_));
  connection_.reset();
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  const auto it = headers_.find(base::ascii_lower(name));
  if (it == headers_.end()) return std::nullopt;
  return it->second;
}

std::expected<std::size_t, DavError> HttpResponse::read(char* buffer, std::size_t size) {
  if (!connection_ || size == 0) return 0;
  HttpConnection& c = *connection_;
  // Nothing is buffered and the transfer is running: the caller's buffer is lent to `on_body` so
  // the first bytes skip the copy into `pending`.
  if (c.available() == 0 && !c.done) {
    c.direct = buffer;
    c.direct_room = size;
    c.direct_filled = 0;
    pump(c, agent_->timeouts().read, [&c] { return c.direct_filled > 0 || c.available() > 0; });
    const std::size_t filled = c.direct_filled;
    c.direct = nullptr;
    c.direct_room = 0;
    c.direct_filled = 0;
    if (filled > 0) return filled;
  }
  // An empty read after a failed end is an error; after a clean end it is the body's end.
  if (c.available() == 0) {
    if (c.done && c.result != CURLE_OK) return std::unexpected(DavError::transport(failure_text(c)));
    return 0;
  }
  // Serves from `pending` and advances `pending_pos`; later calls get the rest.
  const std::size_t n = std::min(size, c.available());
  std::copy_n(c.pending.data() + c.pending_pos, n, buffer);
  c.pending_pos += n;
  return n;
}

void HttpResponse::drain() {
  char sink[16 * 1024];
  for (;;) {
    auto n = read(sink, sizeof sink);
    // Stops at the body's end or at the first error, which is dropped.
    if (!n || *n == 0) break;
  }
}

std::expected<std::string, DavError> HttpResponse::read_all() {
  std::string body;
  char chunk[64 * 1024];
  for (;;) {
    auto n = read(chunk, sizeof chunk);
    if (!n) return std::unexpected(std::move(n.error()));
    // A zero read ends the body; an error returns at once and discards what was gathered.
    if (*n == 0) return body;
    body.append(chunk, *n);
  }
}

}  // namespace keltrove::cloud_drive
