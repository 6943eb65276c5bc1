// Guarded<T>: a value behind its own poisonable lock (the "lock over X" fields of the application
// state); any thread may use it. A holder that leaves by an exception poisons it for good.
#pragma once

#include <optional>
#include <utility>

#include "core/poison_lock.h"

namespace orvane {

template <class T>
class Guarded {
 public:
  // Exclusive access for one scope; the lock is released when it is destroyed.
  class [[nodiscard]] Access {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    friend class Guarded;
    Access(PoisonMutex::Guard guard, T* value) : guard_(std::move(guard)), value_(value) {}
    PoisonMutex::Guard guard_;
    T* value_;
  };

  Guarded() = default;
  explicit Guarded(T initial) : value_(std::move(initial)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Nothing when the lock is poisoned (then it is not held).
  std::optional<Access> lock() {
    auto guard = mutex_.lock();
    if (!guard) return std::nullopt;
    return Access(std::move(*guard), &value_);
  }

  // Replaces the value; false (and nothing changed) when the lock is poisoned.
  bool store(T value) {
    auto access = lock();
    if (!access) return false;
    **access = std::move(value);
    return true;
  }

  // A copy of the value, or nothing when the lock is poisoned.
  std::optional<T> load() {
    auto access = lock();
    if (!access) return std::nullopt;
    return **access;
  }

  // Takes the value out, leaving a default one; nothing when the lock is poisoned.
  std::optional<T> take() {
    auto access = lock();
    if (!access) return std::nullopt;
    return std::exchange(**access, T{});
  }

  bool poisoned() const { return mutex_.poisoned(); }

 private:
  PoisonMutex mutex_;
  T value_{};
};

}  // namespace orvane
