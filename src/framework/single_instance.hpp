#pragma once
// One running instance per user and runtime folder. The primary instance
// holds a name in the abstract socket namespace (it always fits, and the
// kernel frees it when the process ends, so nothing goes stale) and listens
// on it; a later launch sends its arguments and working folder there and
// ends once the primary has taken them up on its UI thread.
//
// A launch either hands over to a primary that will show its window or runs
// as the primary itself: when the name is held by another user, or nobody
// answers on it in time, it runs alone and says so on standard error.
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

  // The abstract socket name (without its leading NUL) for this user, the
  // runtime folder in effect and `identifier`.
  static std::string socket_name(const std::string& identifier);

 private:
  struct Gate;
  SingleInstance();
  void listen_loop();
  void serve(int conn);

  int listen_fd_ = -1;
  int wake_fd_[2] = {-1, -1};
  Post post_;
  Receive receive_;
  std::shared_ptr<Gate> gate_;
  std::thread thread_;
};

}  // namespace keltrove::framework
