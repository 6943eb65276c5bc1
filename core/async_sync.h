// Awaitable synchronisation for runtime tasks (mutex, semaphore, wake signal, one-shot channel):
// waiting calls are for tasks only; releasing, notifying and sending may come from any thread.
//
// The awaitables returned here hold the primitive's shared state, so the object itself only has
// to live until the call returns. A task that waits gives up its worker thread. Waiters are
// resumed on their own executor, never inline in the thread that wakes them. Waits throw
// asio::system_error (operation_aborted) when the task's cancellation slot fires (for example
// through asio::bind_cancellation_slot on co_spawn); a lock or permit that was already handed
// over is delivered all the same, so nothing is leaked. Destroying a mutex, semaphore or wake
// signal resumes the tasks still waiting on it with that same error. Objects with waiting tasks
// must be destroyed before their runtime shuts down (declare the runtime first).
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/system_error.hpp>

#include "core/wait_queue.h"

namespace orvane {

namespace detail {
struct MutexState;
struct SemaphoreState;
struct WakeState;
}  // namespace detail

// A mutex that a task may hold across co_await. Waiters get it in the order they asked (the
// holder hands it to the oldest waiter; a newcomer never overtakes).
class AsyncMutex {
 public:
  // Ownership of the mutex; unlocks when destroyed. Any thread may drop it.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : state_(std::exchange(o.state_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }

    // Releases early; does nothing on an empty guard.
    void unlock();
    bool owns_lock() const { return state_ != nullptr; }

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<detail::MutexState> s) : state_(std::move(s)) {}
    std::shared_ptr<detail::MutexState> state_;
  };

  AsyncMutex();
  // Waiting tasks are resumed with operation_aborted.
  ~AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // From a task: waits, without holding a thread, until the mutex is this task's.
  asio::awaitable<Guard> lock();
  // Any thread: the mutex when it is free and nobody waits for it, else nothing.
  std::optional<Guard> try_lock();
  // Any thread: how many tasks wait (for diagnostics and tests).
  std::size_t waiters() const;

 private:
  static asio::awaitable<Guard> lock_state(std::shared_ptr<detail::MutexState> state);
  std::shared_ptr<detail::MutexState> state_;
};

// N permits handed out in request order (such as the two download permits).
class AsyncSemaphore {
 public:
  // One permit; given back when destroyed. Any thread may drop it.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& o) noexcept : state_(std::exchange(o.state_, nullptr)) {}
    Permit& operator=(Permit&& o) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }

    void release();
    bool holds() const { return state_ != nullptr; }

   private:
    friend class AsyncSemaphore;
    explicit Permit(std::shared_ptr<detail::SemaphoreState> s) : state_(std::move(s)) {}
    std::shared_ptr<detail::SemaphoreState> state_;
  };

  explicit AsyncSemaphore(std::size_t permits);
  // Waiting tasks are resumed with operation_aborted.
  ~AsyncSemaphore();
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  // From a task: waits, without holding a thread, for a permit. A waiter that is cancelled
  // before it gets one leaves the queue without taking one.
  asio::awaitable<Permit> acquire();
  // Any thread: a permit when one is free and nobody waits, else nothing.
  std::optional<Permit> try_acquire();
  // Any thread: free permits and waiting tasks (for diagnostics and tests).
  std::size_t available() const;
  std::size_t waiters() const;

 private:
  static asio::awaitable<Permit> acquire_state(std::shared_ptr<detail::SemaphoreState> state);
  std::shared_ptr<detail::SemaphoreState> state_;
};

// A wake-up for one waiting task that keeps one pending wake: notify() with nobody waiting is
// remembered and ends the next wait at once; several such notifies count as one. With several
// waiters, each notify wakes the oldest.
class WakeSignal {
 public:
  WakeSignal();
  // Waiting tasks are resumed with operation_aborted.
  ~WakeSignal();
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  // Any thread.
  void notify();
  // From a task: waits for a wake (a pending one is taken at once).
  asio::awaitable<void> wait();
  // From a task: true when woken, false when `timeout` passed first. A pending wake wins even
  // with a timeout of zero.
  asio::awaitable<bool> wait_for(detail::Duration timeout);
  // Any thread: how many tasks wait (for diagnostics and tests).
  std::size_t waiters() const;

 private:
  std::shared_ptr<detail::WakeState> state_;
};

// Why a one-shot receive gave no value.
enum class RecvError {
  closed,     // the sender was dropped without sending, or the value was already taken
  timed_out,  // the timeout passed first; a later receive may still get the value
};

// A one-shot channel: one value from a Sender to a Receiver, which awaits it.
template <class T>
class Oneshot {
  struct State : detail::WaitQueue {
    std::optional<T> value;
    bool sent = false;
    bool sender_alive = true;
    bool receiver_alive = true;
    bool open() const { return sender_alive && !sent; }
  };

 public:
  // The sending end; any thread. Dropping it unsent closes the channel.
  class Sender {
   public:
    // An empty sender (as in a container slot): send gives false.
    Sender() = default;
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& o) noexcept {
      if (this != &o) {
        close();
        state_ = std::move(o.state_);
      }
      return *this;
    }
    ~Sender() { close(); }

    // Delivers `value` and gives true; false (the value is dropped) when the receiver is gone
    // or a value was already sent.
    bool send(T value) {
      if (!state_) return false;
      std::lock_guard lock(state_->mutex);
      if (state_->sent || !state_->receiver_alive) return false;
      state_->value.emplace(std::move(value));
      state_->sent = true;
      state_->wake_all();
      return true;
    }
    // True when the receiver was dropped.
    bool receiver_gone() const {
      if (!state_) return true;
      std::lock_guard lock(state_->mutex);
      return !state_->receiver_alive;
    }

   private:
    friend class Oneshot;
    explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) {}
    void close() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      state_->sender_alive = false;
      state_->wake_all();
    }
    std::shared_ptr<State> state_;
  };

  // The receiving end; one receive at a time, from a task.
  class Receiver {
   public:
    // An empty receiver: receives give RecvError::closed.
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
      if (this != &o) {
        close();
        state_ = std::move(o.state_);
      }
      return *this;
    }
    ~Receiver() { close(); }

    // Waits for the value, or RecvError::closed.
    asio::awaitable<std::expected<T, RecvError>> recv() { return receive(state_, std::nullopt); }
    // As recv, giving RecvError::timed_out when `timeout` passes first. A value that is there
    // wins over a timeout that has passed.
    asio::awaitable<std::expected<T, RecvError>> recv_for(detail::Duration timeout) { return receive(state_, timeout); }

   private:
    friend class Oneshot;
    explicit Receiver(std::shared_ptr<State> s) : state_(std::move(s)) {}
    void close() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      state_->value.reset();
    }
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> make() {
    auto s = std::make_shared<State>();
    return {Sender(s), Receiver(s)};
  }

 private:
  static asio::awaitable<std::expected<T, RecvError>> receive(std::shared_ptr<State> state,
                                                              std::optional<detail::Duration> timeout) {
    if (!state) co_return std::unexpected(RecvError::closed);
    State* raw = state.get();
    asio::awaitable<detail::Wake> op = state->wait([raw] { return raw->value.has_value() || !raw->open(); }, timeout);
    detail::Wake why = co_await std::move(op);
    if (why == detail::Wake::cancelled) throw asio::system_error(asio::error::operation_aborted);
    std::unique_lock lock(state->mutex);
    if (state->value) {
      std::optional<T> taken;
      taken.swap(state->value);
      lock.unlock();
      co_return std::move(*taken);
    }
    if (why == detail::Wake::timed_out && state->open()) co_return std::unexpected(RecvError::timed_out);
    co_return std::unexpected(RecvError::closed);
  }
};

}  // namespace orvane
