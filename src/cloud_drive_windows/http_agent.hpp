#pragma once
// A blocking HTTP/1.1 client for the loopback drive server. One agent keeps
// its idle connections for reuse and may run several requests at once, each
// on its own connection. Requests carry no body; answers are read by the
// caller, in pieces if it likes.
//
// Proxies are never used (the session secret is in every URL), redirects are
// not followed, and a failure text never holds the request's URL.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace keltrove::cloud_drive {

// The failure of one request.
struct DavError {
  enum class Kind { Status, Transport };
  Kind kind = Kind::Transport;
  // Status: the answer's code (400 or more).
  std::uint16_t code = 0;
  // Transport: what went wrong, without the URL.
  std::string message;

  static DavError status(std::uint16_t code) { return DavError{Kind::Status, code, {}}; }
  static DavError transport(std::string message) { return DavError{Kind::Transport, 0, std::move(message)}; }
  bool is_status(std::uint16_t expected) const { return kind == Kind::Status && code == expected; }
  // "HTTP 404", or the transport text.
  std::string text() const;
};

struct HttpTimeouts {
  std::chrono::milliseconds connect{10'000};
  // The whole request, answer included; none for no limit.
  std::optional<std::chrono::milliseconds> total;
  // Longest wait for the next bytes of the answer (its head included); none for no limit.
  std::optional<std::chrono::milliseconds> read;
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// Asked at least every 100 ms while a request waits for the server (for its
// head or for more of its body), with how long the server has been quiet in
// this wait; true abandons the request, which then fails with
// kAbandonedText. Lets a caller end a transfer nobody wants any more without
// waiting out the read time-out.
using HttpWatch = std::function<bool(std::chrono::milliseconds quiet_for)>;
inline constexpr char kAbandonedText[] = "the transfer was abandoned";

class HttpAgent;
struct HttpConnection;
struct HttpConnectionDeleter {
  void operator()(HttpConnection* connection) const;
};
using HttpConnectionPtr = std::unique_ptr<HttpConnection, HttpConnectionDeleter>;

// An answer whose head has arrived. Its body is read with `read`; dropping the
// answer before the end of the body closes its connection instead of keeping it.
class HttpResponse {
 public:
  HttpResponse(HttpResponse&& other) noexcept;
  HttpResponse& operator=(HttpResponse&& other) noexcept;
  HttpResponse(const HttpResponse&) = delete;
  HttpResponse& operator=(const HttpResponse&) = delete;
  ~HttpResponse();

  long status() const { return status_; }
  // The value of a header of the answer (name compared without case), none when absent.
  std::optional<std::string> header(std::string_view name) const;

  // Up to `size` bytes of the body; 0 at its end.
  std::expected<std::size_t, DavError> read(char* buffer, std::size_t size);
  // The rest of the body.
  std::expected<std::string, DavError> read_all();
  // Reads the rest of the body and drops it, so the connection stays
  // reusable. The answer was complete at its head: a broken body does not
  // undo it.
  void drain();

 private:
  friend class HttpAgent;
  HttpResponse(HttpAgent* agent, HttpConnectionPtr connection);
  void release();

  HttpAgent* agent_ = nullptr;
  HttpConnectionPtr connection_;
  long status_ = 0;
  std::map<std::string, std::string> headers_;
};

class HttpAgent {
 public:
  // `receive_buffer`: bytes taken from the connection at a time (0: the
  // HTTP library's own default, 16 KiB).
  explicit HttpAgent(HttpTimeouts timeouts, std::size_t receive_buffer = 0);
  ~HttpAgent();
  HttpAgent(const HttpAgent&) = delete;
  HttpAgent& operator=(const HttpAgent&) = delete;

  const HttpTimeouts& timeouts() const { return timeouts_; }

  // Sends `method` to `url` without a body and waits for the answer's head.
  // A status of 400 or more is the `Status` error; no answer is `Transport`.
  // `watch` stays with the answer for the reads of its body.
  std::expected<HttpResponse, DavError> send(const std::string& method, const std::string& url,
                                             const HttpHeaders& headers = {}, HttpWatch watch = {});
  // The same, with the body read and dropped (the connection stays reusable).
  std::expected<long, DavError> send_and_drain(const std::string& method, const std::string& url,
                                               const HttpHeaders& headers = {}, HttpWatch watch = {});

  // Connections opened so far (tests see reuse through it).
  std::uint64_t connections_opened() const;

 private:
  friend class HttpResponse;
  HttpConnectionPtr take_idle();
  void give_back(HttpConnectionPtr connection);

  HttpTimeouts timeouts_;
  std::size_t receive_buffer_ = 0;
  struct Pool;
  std::unique_ptr<Pool> pool_;
};

}  // namespace keltrove::cloud_drive
