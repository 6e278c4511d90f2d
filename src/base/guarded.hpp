#pragma once
// A value behind its own mutex. A holder that fails while holding the lock
// (an exception escaping the access) leaves the value in doubt: the lock is
// then marked failed and every later `lock()` reports it, so callers can give
// their fixed "... lock failed." text instead of using a half-changed value.
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace keltrove::base {

template <class T>
class Guarded {
 public:
  class Access {
   public:
    Access(Access&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), lock_(std::move(other.lock_)),
          exceptions_(other.exceptions_) {}
    Access(const Access&) = delete;
    Access& operator=(const Access&) = delete;
    Access& operator=(Access&&) = delete;
    ~Access() {
      if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_) owner_->failed_ = true;
    }
    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }

   private:
    friend class Guarded;
    explicit Access(Guarded* owner)
        : owner_(owner), lock_(owner->mutex_), exceptions_(std::uncaught_exceptions()) {}
    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // None when the lock is unusable after an earlier failure.
  std::optional<Access> lock() {
    Access access(this);
    if (failed_) return std::nullopt;
    return std::optional<Access>(std::move(access));
  }

  // Test hook: leave the lock unusable, as a failed holder would.
  void mark_failed() {
    std::lock_guard<std::mutex> guard(mutex_);
    failed_ = true;
  }
  bool failed() const { return failed_; }

 private:
  std::mutex mutex_;
  std::atomic<bool> failed_{false};
  T value_{};
};

}  // namespace keltrove::base
