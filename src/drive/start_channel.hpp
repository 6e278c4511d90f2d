#pragma once
// A channel that carries at most one message from one sender to one waiting
// receiver. The receiver learns when the sender has gone without sending.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace keltrove::drive {

template <class T>
class OneShot {
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<T> message;
    bool sender_gone = false;
    bool receiver_gone = false;
  };

 public:
  class Sender {
   public:
    explicit Sender(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&&) noexcept = default;
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender() {
      if (!shared_) return;
      std::lock_guard lock(shared_->mutex);
      shared_->sender_gone = true;
      shared_->changed.notify_all();
    }
    // False when the receiver stopped waiting or a message was already sent.
    bool send(T value) {
      std::lock_guard lock(shared_->mutex);
      if (shared_->receiver_gone || shared_->message) return false;
      shared_->message = std::move(value);
      shared_->changed.notify_all();
      return true;
    }

   private:
    std::shared_ptr<Shared> shared_;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() {
      if (!shared_) return;
      std::lock_guard lock(shared_->mutex);
      shared_->receiver_gone = true;
    }
    // The message, or none at the deadline or once the sender has gone without one.
    std::optional<T> receive_until(std::chrono::steady_clock::time_point deadline) {
      std::unique_lock lock(shared_->mutex);
      shared_->changed.wait_until(lock, deadline, [&] { return shared_->message || shared_->sender_gone; });
      if (!shared_->message) return std::nullopt;
      return std::exchange(shared_->message, std::nullopt);
    }

   private:
    std::shared_ptr<Shared> shared_;
  };

  static std::pair<Sender, Receiver> make() {
    auto shared = std::make_shared<Shared>();
    return {Sender(shared), Receiver(shared)};
  }
};

}  // namespace keltrove::drive
