#include "framework/single_instance.hpp"

#include "base/log.hpp"
#include "base/private_dir.hpp"
#include "base/user_dirs.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

namespace keltrove::framework {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxMessage = 1 << 20;
// How long a launch keeps trying a name that is held but does not answer
// (a primary still starting, or one on its way out).
constexpr auto kRetryFor = std::chrono::seconds(10);
constexpr auto kRetryStep = std::chrono::milliseconds(50);
// How long a launch waits for the primary to take it up. Longer than the
// longest a command may hold the primary's UI thread.
constexpr int kAnswerTimeoutMs = 90 * 1000;
constexpr int kReadTimeoutMs = 5 * 1000;
constexpr char kAccepted[] = "ok";
constexpr char kSocketSuffix[] = ".sock";
constexpr char kLockSuffix[] = ".lock";

bool write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads until the peer closes, `limit` bytes, the time is up or `wake_fd`
// becomes readable. False unless the peer closed its side.
bool read_until_closed(int fd, int wake_fd, std::size_t limit, int timeout_ms, std::string& out) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  char buf[4096];
  while (out.size() <= limit) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    const int ready = ::poll(fds, wake_fd >= 0 ? 2 : 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || (wake_fd >= 0 && fds[1].revents != 0)) return false;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return false;
}

std::string runtime_folder() {
  if (const char* dir = std::getenv("XDG_RUNTIME_DIR"); dir != nullptr && *dir != '\0') {
    struct stat st;
    if (::stat(dir, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid()) return dir;
  }
  return std::string();
}

// The folder, opened, when it is one no other user can enter: ours, and
// closed to group and others. -1 otherwise.
int open_private_folder(const std::string& path, int follow = 0) {
  if (path.empty()) return -1;
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | follow);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The runtime folder when it is private, as the folder must be.
int open_private_runtime_folder(std::string& path) {
  path = runtime_folder();
  return open_private_folder(path);
}

// Without a private runtime folder: a folder of our own in the user's data
// folder, made 0700 (and closed again when it was left open); never one that
// another user made or can enter.
int open_own_instance_folder(const std::string& identifier, std::string& path) {
  const auto data = base::xdg_data_home();
  if (!data) return -1;
  path = *data + "/" + (identifier.empty() ? std::string("trellis-app") : identifier) + "/instance";
  if (!base::make_private_folder(path)) return -1;
  return open_private_folder(path, O_NOFOLLOW);
}

std::uint64_t fnv1a(const std::string& text) {
  std::uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

// Where the channel is: a socket file in a private folder.
struct Channel {
  std::string name;  // the socket file's path
};

socklen_t fill_address(sockaddr_un& addr, const Channel& channel) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, channel.name.data(), channel.name.size());
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + channel.name.size() + 1);
}

bool peer_is_us(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

enum class HandOver { Taken, NoAnswer, Foreign, TimedOut };

HandOver hand_over(const Channel& channel, const std::string& message) {
  sockaddr_un addr;
  const socklen_t len = fill_address(addr, channel);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return HandOver::NoAnswer;
  HandOver outcome = HandOver::NoAnswer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) {
    if (!peer_is_us(fd)) {
      outcome = HandOver::Foreign;
    } else if (write_all(fd, message)) {
      ::shutdown(fd, SHUT_WR);
      std::string answer;
      if (read_until_closed(fd, -1, 16, kAnswerTimeoutMs, answer)) {
        // Closed without the answer: the primary is ending; try again.
        outcome = answer == kAccepted ? HandOver::Taken : HandOver::NoAnswer;
      } else {
        outcome = HandOver::TimedOut;
      }
    }
  }
  ::close(fd);
  return outcome;
}

}  // namespace

// Shared with the tasks posted to the UI thread, which may outlive the
// listener: they look at `accepting` before they take a hand-over.
struct SingleInstance::Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool accepting = true;
  std::uint64_t taken = 0;  // hand-overs the UI thread has taken up
};

SingleInstance::SingleInstance() : gate_(std::make_shared<Gate>()) {}

std::string SingleInstance::socket_name(const std::string& identifier) {
  char hash[17];
  std::snprintf(hash, sizeof hash, "%016llx",
                static_cast<unsigned long long>(fnv1a(identifier + '\n' + runtime_folder())));
  return "trellis-instance-" + std::to_string(::getuid()) + "-" + hash;
}

bool SingleInstance::start_listening(int fd) {
  if (::listen(fd, 8) != 0 || ::pipe2(wake_fd_, O_CLOEXEC) != 0) {
    ::close(fd);
    return false;
  }
  listen_fd_ = fd;
  thread_ = std::thread([this] { listen_loop(); });
  return true;
}

std::expected<std::unique_ptr<SingleInstance>, SingleInstance::HandedOver> SingleInstance::acquire(
    const std::string& identifier, const std::vector<std::string>& args, const std::string& cwd, Post post,
    Receive receive) {
  const std::string name = socket_name(identifier);
  const std::string message = nlohmann::json{{"args", args}, {"cwd", cwd}}.dump(-1, ' ', false,
                                                                                  nlohmann::json::error_handler_t::replace);
  std::unique_ptr<SingleInstance> self(new SingleInstance());
  self->post_ = std::move(post);
  self->receive_ = std::move(receive);
  auto alone = [&self](const char* why) {
    base::log::warning(std::string("single instance: ") + why + "; starting without it");
    self->close_files();
    return std::move(self);
  };
  const auto deadline = Clock::now() + kRetryFor;
  // Hands the launch to the running instance; empty while it may still answer
  // (after a pause of one retry step).
  using Acquired = std::expected<std::unique_ptr<SingleInstance>, HandedOver>;
  auto try_hand_over = [&](const Channel& channel) -> std::optional<Acquired> {
    switch (hand_over(channel, message)) {
      case HandOver::Taken:
        return Acquired(std::unexpected(HandedOver{}));
      case HandOver::Foreign:
        return Acquired(alone("the hand-over channel is held by another user"));
      case HandOver::TimedOut:
        return Acquired(alone("the running instance did not take the launch up"));
      case HandOver::NoAnswer:
        break;
    }
    if (Clock::now() >= deadline) return Acquired(alone("the running instance does not answer"));
    std::this_thread::sleep_for(kRetryStep);
    return std::nullopt;
  };

  // A socket file in the user's private runtime folder: no other user can
  // bind it first or connect to it. A lock beside it tells the one primary,
  // so a file left by one that died is replaced safely.
  std::string folder;
  self->dir_fd_ = open_private_runtime_folder(folder);
  if (self->dir_fd_ < 0) self->dir_fd_ = open_own_instance_folder(identifier, folder);
  if (self->dir_fd_ < 0) return alone("no private folder for the hand-over channel");
  {
    self->file_name_ = name;
    const std::string socket_file = name + kSocketSuffix;
    const std::string lock_file = name + kLockSuffix;
    Channel channel{folder + "/" + socket_file};
    // Too long for an address: the same file through the opened folder.
    if (channel.name.size() >= sizeof(sockaddr_un::sun_path)) {
      channel.name = "/proc/self/fd/" + std::to_string(self->dir_fd_) + "/" + socket_file;
    }
    for (;;) {
      const int lock_fd =
          ::openat(self->dir_fd_, lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (lock_fd < 0) break;
      if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) {
        // A primary on its way out removes the lock file before it lets go:
        // a lock on a file that is no longer there tells nothing.
        struct stat held, named;
        if (::fstat(lock_fd, &held) != 0 ||
            ::fstatat(self->dir_fd_, lock_file.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
            held.st_dev != named.st_dev || held.st_ino != named.st_ino) {
          ::close(lock_fd);
          continue;
        }
        self->lock_fd_ = lock_fd;
        (void)::unlinkat(self->dir_fd_, socket_file.c_str(), 0);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return alone("no socket for the hand-over channel");
        sockaddr_un addr;
        const socklen_t len = fill_address(addr, channel);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
          ::close(fd);
          return alone("the hand-over channel cannot be bound");
        }
        // A second fence: the folder is the user's alone already.
        if (::fchmodat(self->dir_fd_, socket_file.c_str(), 0600, 0) != 0) {
          base::log::debug("single instance: the hand-over channel keeps its mode");
        }
        if (!self->start_listening(fd)) return alone("the hand-over channel cannot listen");
        return self;
      }
      const int lock_error = errno;
      ::close(lock_fd);
      if (lock_error != EWOULDBLOCK && lock_error != EINTR) break;
      if (auto ended = try_hand_over(channel)) return std::move(*ended);
    }
  }
  // The folder cannot hold our files. A name in the abstract namespace is no
  // way out: any user can take it first.
  return alone("the hand-over channel cannot be made in its folder");
}

void SingleInstance::close_files() {
  if (dir_fd_ < 0) return;
  // Removed while the lock is still ours, so no later launch can find our
  // files and take them for a primary's.
  if (lock_fd_ >= 0) {
    (void)::unlinkat(dir_fd_, (file_name_ + kSocketSuffix).c_str(), 0);
    (void)::unlinkat(dir_fd_, (file_name_ + kLockSuffix).c_str(), 0);
    ::close(lock_fd_);
    lock_fd_ = -1;
  }
  ::close(dir_fd_);
  dir_fd_ = -1;
}

void SingleInstance::listen_loop() {
  pthread_setname_np(pthread_self(), "kt-instance");
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    const int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    serve(conn);
    ::close(conn);
  }
}

void SingleInstance::serve(int conn) {
  // Only launches of the same user may hand over.
  if (!peer_is_us(conn)) return;
  std::string text;
  if (!read_until_closed(conn, wake_fd_[0], kMaxMessage, kReadTimeoutMs, text)) return;
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (!parsed.is_object() || !parsed["args"].is_array() || !parsed["cwd"].is_string()) return;
  std::vector<std::string> args;
  for (const auto& a : parsed["args"]) {
    if (a.is_string()) args.push_back(a.get<std::string>());
  }
  std::string cwd = parsed["cwd"].get<std::string>();

  // "ok" goes back only once the UI thread has taken the launch up; a loop
  // that has ended never runs the task, and the launch then tries again.
  std::uint64_t ticket;
  {
    std::lock_guard<std::mutex> lock(gate_->mutex);
    if (!gate_->accepting) return;
    ticket = gate_->taken + 1;
  }
  post_([gate = gate_, receive = receive_, args = std::move(args), cwd = std::move(cwd)]() mutable {
    {
      std::lock_guard<std::mutex> lock(gate->mutex);
      if (!gate->accepting) return;
      ++gate->taken;
    }
    gate->changed.notify_all();
    if (receive) receive(std::move(args), std::move(cwd));
  });
  bool taken;
  {
    std::unique_lock<std::mutex> lock(gate_->mutex);
    gate_->changed.wait(lock, [&] { return gate_->taken >= ticket || !gate_->accepting; });
    taken = gate_->taken >= ticket;
  }
  if (taken) write_all(conn, kAccepted);
}

void SingleInstance::release() {
  {
    std::lock_guard<std::mutex> lock(gate_->mutex);
    gate_->accepting = false;
  }
  gate_->changed.notify_all();
  if (wake_fd_[1] >= 0) (void)!::write(wake_fd_[1], "x", 1);
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
  if (listen_fd_ >= 0) {
    // The socket file goes with the lock below.
    ::close(listen_fd_);
    listen_fd_ = -1;
  }
  close_files();
  for (int& fd : wake_fd_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

SingleInstance::~SingleInstance() { release(); }

}  // namespace keltrove::framework
