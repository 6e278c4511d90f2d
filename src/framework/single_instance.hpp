#pragma once
// One running instance per user and runtime folder. The primary instance
// listens on a socket file in the user's private runtime folder
// ($XDG_RUNTIME_DIR, which no other user may enter), with a lock file beside
// it that marks the one primary; a later launch sends its arguments and
// working folder there and ends once the primary has taken them up on its UI
// thread. Without a usable private runtime folder (one that is not 0700 or
// not the user's) the channel is in a folder of our own instead, in the
// user's data folder and checked to be the user's and 0700; never a name in
// the abstract socket namespace, which any user could take first.
//
// A launch either hands over to a primary that will show its window or runs
// as the primary itself: when the channel is held by another user, or nobody
// answers on it in time, it runs alone and says so on standard error. Both
// ends check that the other runs as the same user.
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace keltrove::framework {

class SingleInstance {
 public:
  // Runs a task on the UI thread (the event loop's queue).
  using Post = std::function<void(std::function<void()>)>;
  // Called on the UI thread with a later launch's arguments and folder.
  using Receive = std::function<void(std::vector<std::string> args, std::string cwd)>;

  struct HandedOver {};

  static std::expected<std::unique_ptr<SingleInstance>, HandedOver> acquire(const std::string& identifier,
                                                                             const std::vector<std::string>& args,
                                                                             const std::string& cwd, Post post,
                                                                             Receive receive);
  ~SingleInstance();
  // Stops answering hand-overs and frees the name, so that the next launch
  // becomes the primary. Called when the event loop ends and before a
  // restart. Idempotent.
  void release();
  // False when this instance runs alone, without the name.
  bool holds_name() const { return listen_fd_ >= 0; }

  // The channel's name for this user, the runtime folder in effect and
  // `identifier`: the stem of the socket and lock files.
  static std::string socket_name(const std::string& identifier);

 private:
  struct Gate;
  SingleInstance();
  void listen_loop();
  void serve(int conn);
  bool start_listening(int fd);
  // Removes the socket and lock files (while the lock is ours) and closes
  // the runtime folder.
  void close_files();

  int listen_fd_ = -1;
  int dir_fd_ = -1;   // the private runtime folder, while the channel is a file in it
  int lock_fd_ = -1;  // the lock that makes this the primary
  std::string file_name_;
  int wake_fd_[2] = {-1, -1};
  Post post_;
  Receive receive_;
  std::shared_ptr<Gate> gate_;
  std::thread thread_;
};

}  // namespace keltrove::framework
