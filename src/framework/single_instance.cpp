#include "framework/single_instance.hpp"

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
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

namespace keltrove::framework {
namespace {

bool write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string read_all(int fd, std::size_t limit) {
  std::string out;
  char buf[4096];
  while (out.size() < limit) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

bool fill_address(sockaddr_un& addr, const std::string& path) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Sends the launch to the running instance; true once it confirmed.
bool hand_over(const std::string& socket_path, const std::string& message) {
  sockaddr_un addr;
  if (!fill_address(addr, socket_path)) return false;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && write_all(fd, message);
  if (ok) {
    ::shutdown(fd, SHUT_WR);
    ok = read_all(fd, 16) == "ok";
  }
  ::close(fd);
  return ok;
}

constexpr std::size_t kMaxMessage = 1 << 20;

}  // namespace

std::string SingleInstance::runtime_folder() {
  if (const char* dir = std::getenv("XDG_RUNTIME_DIR"); dir != nullptr && *dir != '\0') {
    struct stat st;
    if (::stat(dir, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid()) return dir;
  }
  // Without a runtime folder: a private folder in /tmp that only we own.
  std::string fallback = "/tmp/keltrove-runtime-" + std::to_string(::getuid());
  ::mkdir(fallback.c_str(), 0700);
  struct stat st;
  if (::lstat(fallback.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid()) {
    ::chmod(fallback.c_str(), 0700);
    return fallback;
  }
  return ".";
}

std::expected<std::unique_ptr<SingleInstance>, SingleInstance::HandedOver> SingleInstance::acquire(
    const std::string& identifier, const std::vector<std::string>& args, const std::string& cwd, Receive receive) {
  const std::string folder = runtime_folder();
  const std::string lock_path = folder + "/" + identifier + ".lock";
  const std::string socket_path = folder + "/" + identifier + ".sock";
  const std::string message = nlohmann::json{{"args", args}, {"cwd", cwd}}.dump(-1, ' ', false,
                                                                                  nlohmann::json::error_handler_t::replace);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_fd >= 0 && ::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) {
      std::unique_ptr<SingleInstance> self(new SingleInstance());
      self->lock_fd_ = lock_fd;
      self->lock_path_ = lock_path;
      self->socket_path_ = socket_path;
      self->receive_ = std::move(receive);
      ::unlink(socket_path.c_str());
      sockaddr_un addr;
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd >= 0 && fill_address(addr, socket_path) &&
          ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 8) == 0 &&
          ::pipe2(self->wake_fd_, O_CLOEXEC) == 0) {
        ::chmod(socket_path.c_str(), 0600);
        self->listen_fd_ = fd;
        self->thread_ = std::thread([raw = self.get()] { raw->listen_loop(); });
      } else if (fd >= 0) {
        ::close(fd);
      }
      return self;
    }
    if (lock_fd >= 0) ::close(lock_fd);
    if (hand_over(socket_path, message)) return std::unexpected(HandedOver{});
    // The running instance may still be binding its socket; try again shortly.
    if (std::chrono::steady_clock::now() > deadline) return std::unexpected(HandedOver{});
    ::usleep(100 * 1000);
  }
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
    // Only launches of the same user may hand over.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
      ::close(conn);
      continue;
    }
    timeval tv{5, 0};
    ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const std::string text = read_all(conn, kMaxMessage);
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_object() && parsed["args"].is_array() && parsed["cwd"].is_string()) {
      std::vector<std::string> args;
      for (const auto& a : parsed["args"]) {
        if (a.is_string()) args.push_back(a.get<std::string>());
      }
      write_all(conn, "ok");
      if (receive_) receive_(std::move(args), parsed["cwd"].get<std::string>());
    }
    ::close(conn);
  }
}

void SingleInstance::release() {
  if (wake_fd_[1] >= 0) {
    write_all(wake_fd_[1], "x");
  }
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
    ::unlink(socket_path_.c_str());
  }
  for (int& fd : wake_fd_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  if (lock_fd_ >= 0) {
    ::flock(lock_fd_, LOCK_UN);
    ::close(lock_fd_);
    lock_fd_ = -1;
  }
}

SingleInstance::~SingleInstance() { release(); }

}  // namespace keltrove::framework
