#pragma once
// The test's side of the drill client (probe/drill_client.cpp): starts the
// real client as a child process, sends it page calls and collects every
// reply line, so a drill can kill it at any moment and look at what it left.
#include <poll.h>
#include <sys/mount.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "platform/process.hpp"
#include "support/test_support.hpp"

namespace keltrove::drills {

using Clock = std::chrono::steady_clock;

// Generous bounds for waiting only; nothing asserts how long anything took.
inline constexpr auto kWait = std::chrono::seconds(120);

struct Reply {
  bool ok = false;
  base::Json value;
};

class DrillClient {
 public:
  // `root` is the home of this run (the same root keeps the same files).
  DrillClient(const std::filesystem::path& root, std::map<std::string, std::string> env = {}) {
    ::signal(SIGPIPE, SIG_IGN);
    platform::SpawnOptions options;
    options.program = KT_DRILL_CLIENT;
    root_ = root;
    options.extra_env = testing::child_client_env(root);
    for (auto& [k, v] : env) options.extra_env[k] = v;
    options.stdin_mode = platform::StdinMode::Pipe;
    options.stdout_mode = platform::OutputMode::Pipe;
    auto child = platform::ChildProcess::spawn(options);
    if (!child) throw std::runtime_error(child.error().message());
    child_ = std::move(*child);
    in_ = child_.take_stdin();
    out_ = child_.take_stdout();
    reader_ = std::thread([this] { read_lines(); });
    if (!wait_for_line("window main created")) throw std::runtime_error("the drill client did not start");
  }

  ~DrillClient() {
    kill();
    if (in_ >= 0) ::close(in_);
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    if (out_ >= 0) ::close(out_);
  }

  DrillClient(const DrillClient&) = delete;
  DrillClient& operator=(const DrillClient&) = delete;

  pid_t pid() const { return child_.pid(); }

  // Writes one call; false once the client is gone.
  bool send(long id, const std::string& command, const base::Json& args = base::Json::object()) {
    return send_line(base::Json{{"id", id}, {"cmd", command}, {"args", args}}.dump());
  }

  bool send_line(std::string line) {
    line.push_back('\n');
    std::size_t done = 0;
    while (done < line.size()) {
      const ssize_t n = ::write(in_, line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Sends a call and waits for its reply.
  Reply call(const std::string& command, const base::Json& args = base::Json::object()) {
    const long id = next_id_++;
    if (!send(id, command, args)) throw std::runtime_error("the drill client is gone");
    auto reply = wait_reply(id);
    if (!reply) throw std::runtime_error("no reply to " + command);
    return *reply;
  }

  std::optional<Reply> wait_reply(long id, std::chrono::milliseconds limit = kWait) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return replies_.count(id) > 0 || ended_; });
    auto it = replies_.find(id);
    if (it == replies_.end()) return std::nullopt;
    return it->second.front();
  }

  // Waits until `count` distinct ids have replied (or the output ended).
  bool wait_replies(std::size_t count, std::chrono::milliseconds limit = kWait) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return replies_.size() >= count || ended_; }) &&
           replies_.size() >= count;
  }

  // Every reply so far, by id; more than one reply for an id is a fault.
  std::map<long, std::vector<Reply>> replies() {
    std::lock_guard<std::mutex> lock(mutex_);
    return replies_;
  }

  // When the reply to `id` arrived, if it has.
  std::optional<Clock::time_point> replied_at(long id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = reply_times_.find(id);
    if (it == reply_times_.end()) return std::nullopt;
    return it->second;
  }

  bool wait_for_line(const std::string& text, std::chrono::milliseconds limit = kWait) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return seen(text) || ended_; }) && seen(text);
  }

  std::size_t unparsable_lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return unparsable_;
  }

  long next_id() { return next_id_++; }

  // Sends `sig` (none: only waits) and collects the exit: the exit code, or
  // 128+N for a signal.
  std::optional<int> end_with(std::optional<int> sig) {
    if (!child_.valid()) return std::nullopt;
    if (sig) (void)::kill(child_.pid(), *sig);
    auto code = child_.wait();
    child_ = platform::ChildProcess();
    if (!code) return std::nullopt;
    return *code;
  }

  // SIGKILL, then collects the exit; the client's own children are not touched.
  // The pipe to it stays open until the object goes, so a page thread still
  // writing gets EPIPE, never a closed or reused descriptor. False when the
  // killed client could not end by itself (it had to be let go).
  bool kill() {
    bool by_itself = true;
    if (child_.valid()) {
      (void)child_.kill();
      if (!ends_within(std::chrono::seconds(30))) {
        by_itself = false;
        // A thread of the killed client that was inside a call on the
        // client's own mount waits for an answer only the dead client could
        // give, and the process cannot finish ending. Aborting that
        // connection, as a user would have to (umount -f), lets it go.
        std::fprintf(stderr, "drill: the killed client hung on its own mount; aborting the mount's connection\n");
        force_unmount_below(root_);
      }
      (void)child_.wait();
      child_ = platform::ChildProcess();
    }
    return by_itself;
  }

 private:
  bool ends_within(std::chrono::seconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    for (;;) {
      auto ended = child_.try_wait();
      if (!ended || *ended) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // Every FUSE mount below `root`, from this process's mount table.
  static void force_unmount_below(const std::filesystem::path& root) {
    std::ifstream table("/proc/self/mountinfo");
    const std::string prefix = root.string() + "/";
    for (std::string line; std::getline(table, line);) {
      std::istringstream fields(line);
      std::string id, parent, device, source, point;
      fields >> id >> parent >> device >> source >> point;
      const auto dash = line.find(" - ");
      if (dash == std::string::npos || line.compare(dash + 3, 4, "fuse") != 0) continue;
      if (point.rfind(prefix, 0) == 0) (void)::umount2(point.c_str(), MNT_FORCE);
    }
  }

  bool seen(const std::string& text) const {
    for (const auto& line : lines_) {
      if (line == text) return true;
    }
    return false;
  }

  void read_lines() {
    std::string pending;
    char buf[65536];
    while (!stop_) {
      // A child the client started may still hold the output open after a
      // kill; the destructor's stop ends the reading all the same.
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 200) == 0) continue;
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buf, static_cast<std::size_t>(n));
      std::size_t start = 0;
      for (std::size_t cut; (cut = pending.find('\n', start)) != std::string::npos; start = cut + 1) {
        take(pending.substr(start, cut - start));
      }
      pending.erase(0, start);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }

  void take(const std::string& line) {
    const auto now = Clock::now();
    base::Json j = base::Json::parse(line, nullptr, false);
    std::lock_guard<std::mutex> lock(mutex_);
    if (j.is_object() && j.contains("id") && j["id"].is_number_integer() && j.contains("ok")) {
      const long id = j["id"].get<long>();
      replies_[id].push_back(Reply{j["ok"].get<bool>(), j["value"]});
      reply_times_.emplace(id, now);
    } else if (j.is_object() && j.contains("unparsable")) {
      ++unparsable_;
    } else {
      lines_.push_back(line);
    }
    changed_.notify_all();
  }

  std::filesystem::path root_;
  platform::ChildProcess child_;
  int in_ = -1;
  int out_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::map<long, std::vector<Reply>> replies_;
  std::map<long, Clock::time_point> reply_times_;
  std::size_t unparsable_ = 0;
  bool ended_ = false;
  std::atomic<bool> stop_{false};
  long next_id_ = 1;
};

}  // namespace keltrove::drills
