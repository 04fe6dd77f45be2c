// A value behind a mutex that remembers failures: when an exception leaves a
// critical section, the mutex is marked poisoned, and every later holder sees
// the mark. The mark never clears.
#pragma once

#include <exception>
#include <expected>
#include <mutex>
#include <utility>

namespace schwarz_precond::schwarz {

/// Reported instead of the value of a poisoned mutex.
struct Poisoned {};

template <class T>
class PoisonMutex {
 public:
  PoisonMutex() = default;
  explicit PoisonMutex(T value) : value_(std::move(value)) {}
  PoisonMutex(const PoisonMutex&) = delete;
  PoisonMutex& operator=(const PoisonMutex&) = delete;

  /// Holds the lock for its lifetime; marks the mutex when it is destroyed
  /// by an exception that was thrown while it was held.
  class Guard {
   public:
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (std::uncaught_exceptions() > exceptions_at_lock_) owner_->poisoned_ = true;
      owner_->mutex_.unlock();
    }

    /// Whether a failure left an earlier critical section.
    bool poisoned() const noexcept { return owner_->poisoned_; }
    T& operator*() const noexcept { return owner_->value_; }
    T* operator->() const noexcept { return &owner_->value_; }

   private:
    friend class PoisonMutex;
    explicit Guard(PoisonMutex* owner)
        : owner_(owner), exceptions_at_lock_(std::uncaught_exceptions()) {
      owner_->mutex_.lock();
    }
    PoisonMutex* owner_;
    int exceptions_at_lock_;
  };

  Guard lock() { return Guard(this); }

  /// Moves the value out, or reports the mark (the value is then released).
  std::expected<T, Poisoned> into_inner() {
    std::lock_guard<std::mutex> hold(mutex_);
    T value = std::move(value_);
    value_ = T{};
    if (poisoned_) return std::unexpected(Poisoned{});
    return value;
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
  T value_{};
};

}  // namespace schwarz_precond::schwarz
