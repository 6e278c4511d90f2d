#pragma once
// One running instance per user: a flock'ed lock file and a Unix socket in
// the user's runtime folder. A second launch sends its arguments and working
// folder to the first and ends.
#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace keltrove::framework {

class SingleInstance {
 public:
  using Receive = std::function<void(std::vector<std::string> args, std::string cwd)>;

  struct HandedOver {};

  // Either this process is the primary instance (it then listens), or the
  // launch was handed to the running one.
  static std::expected<std::unique_ptr<SingleInstance>, HandedOver> acquire(const std::string& identifier,
                                                                             const std::vector<std::string>& args,
                                                                             const std::string& cwd,
                                                                             Receive receive);
  ~SingleInstance();
  // Gives up ownership: the lock and the socket are released.
  void release();

  static std::string runtime_folder();

 private:
  SingleInstance() = default;
  void listen_loop();

  int lock_fd_ = -1;
  int listen_fd_ = -1;
  int wake_fd_[2] = {-1, -1};
  std::string socket_path_;
  std::string lock_path_;
  Receive receive_;
  std::thread thread_;
};

}  // namespace keltrove::framework
