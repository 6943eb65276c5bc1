// PoisonMutex: a blocking lock that remembers a holder which left its guarded scope by an
// exception, so later users can refuse or skip work on possibly half-changed state; any
// thread may use it.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>

namespace orvane {

class PoisonMutex {
 public:
  // Holds the lock for one scope on one thread. When the scope is left because an exception
  // is propagating through it (one that began after the lock was taken), the lock becomes
  // poisoned for good.
  class [[nodiscard]] Guard {
   public:
    Guard(Guard&& other) noexcept : owner_(other.owner_), exceptions_(other.exceptions_) { other.owner_ = nullptr; }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (!owner_) return;
      if (std::uncaught_exceptions() > exceptions_) owner_->poisoned_.store(true, std::memory_order_release);
      owner_->mutex_.unlock();
    }

   private:
    friend class PoisonMutex;
    explicit Guard(PoisonMutex& owner) : owner_(&owner), exceptions_(std::uncaught_exceptions()) {}
    PoisonMutex* owner_;
    int exceptions_;
  };

  PoisonMutex() = default;
  PoisonMutex(const PoisonMutex&) = delete;
  PoisonMutex& operator=(const PoisonMutex&) = delete;

  // Waits for the lock. Gives the guard, or nothing when the lock is poisoned; in that case
  // the lock is not held when this returns. Writers turn nothing into their own refusal
  // ("settings lock poisoned"), others skip their work.
  [[nodiscard]] std::optional<Guard> lock() {
    mutex_.lock();
    if (poisoned_.load(std::memory_order_acquire)) {
      mutex_.unlock();
      return std::nullopt;
    }
    return Guard(*this);
  }

  bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
};

}  // namespace orvane
