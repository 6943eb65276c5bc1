// detail::WaitQueue: the list of suspended tasks behind every awaitable primitive of the runtime
// (mutex, semaphore, wake signal, one-shot channel, task results); any thread may call it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace orvane::detail {

// Why a suspended task was resumed.
enum class Wake : std::uint8_t {
  ready,      // the primitive woke it (and, for locks and permits, handed ownership over)
  timed_out,  // its timeout passed first
  cancelled,  // the task's cancellation slot fired first
};

using Duration = std::chrono::steady_clock::duration;

// A primitive derives its shared state from WaitQueue and is always owned by a shared_ptr
// (the timers and cancellation handlers of waiting tasks hold weak references to it).
//
// Rules for a waiter: it is resumed exactly once, always through its own executor (never
// inline in the thread that wakes it), by whichever of wake, timeout or cancellation comes
// first. `mutex` guards the list and the derived primitive's own state.
class WaitQueue : public std::enable_shared_from_this<WaitQueue> {
 public:
  WaitQueue() = default;
  WaitQueue(const WaitQueue&) = delete;
  WaitQueue& operator=(const WaitQueue&) = delete;
  // A waiting task holds a reference to its queue, so no task waits when this runs.
  virtual ~WaitQueue();

  // The wake calls below resume tasks that may at once drop their references to this queue, so
  // a caller holds its own shared_ptr to the queue for as long as it holds `mutex`.
  //
  // Resumes the oldest waiter with Wake::ready. The caller holds `mutex`. False when nobody waits.
  bool wake_one();
  // Resumes every waiter with Wake::ready. The caller holds `mutex`.
  void wake_all();
  // Resumes every waiter with Wake::cancelled; for the owner of a primitive that goes away.
  // Takes `mutex` itself.
  void cancel_all();
  // Number of tasks waiting. The caller holds `mutex`.
  std::size_t waiting() const { return waiters_.size(); }

  // Suspends the calling task. First `ready` runs under `mutex`: when it gives true the task is
  // resumed at once with Wake::ready (a `ready` that takes something, such as a permit, takes it
  // there). Otherwise the task joins the end of the list until it is woken, `timeout` passes or
  // its cancellation slot (if the task has one) fires.
  asio::awaitable<Wake> wait(std::function<bool()> ready, std::optional<Duration> timeout);

  mutable std::mutex mutex;

 private:
  struct Waiter;
  template <class Handler>
  struct WaiterFor;
  struct Initiate;

  void enqueue(std::shared_ptr<Waiter> waiter, const std::function<bool()>& ready, std::optional<Duration> timeout,
               asio::cancellation_slot slot);
  // Takes `waiter` out of the list and resumes it with `why`. The caller holds `mutex`.
  void finish_locked(Waiter& waiter, Wake why);
  static void finish(const std::weak_ptr<WaitQueue>& queue, const std::weak_ptr<Waiter>& waiter, Wake why);

  std::list<std::shared_ptr<Waiter>> waiters_;
};

struct WaitQueue::Waiter {
  virtual ~Waiter() = default;
  // Posts the task's resumption to its executor; called once.
  virtual void resume(Wake why) = 0;
  virtual asio::any_io_executor executor() const = 0;

  bool done = false;  // guarded by the queue's mutex
  std::list<std::shared_ptr<Waiter>>::iterator position;
  std::shared_ptr<asio::steady_timer> timer;
};

template <class Handler>
struct WaitQueue::WaiterFor final : WaitQueue::Waiter {
  explicit WaiterFor(Handler h) : handler(std::move(h)), ex(asio::get_associated_executor(handler)) {}

  void resume(Wake why) override {
    asio::post(ex, [h = std::move(handler), why]() mutable { std::move(h)(why); });
  }
  asio::any_io_executor executor() const override { return ex; }

  Handler handler;
  asio::any_io_executor ex;
};

struct WaitQueue::Initiate {
  std::shared_ptr<WaitQueue> queue;
  std::function<bool()> ready;
  std::optional<Duration> timeout;

  template <class Handler>
  void operator()(Handler&& handler) {
    asio::cancellation_slot slot = asio::get_associated_cancellation_slot(handler);
    auto waiter = std::make_shared<WaiterFor<std::decay_t<Handler>>>(std::forward<Handler>(handler));
    queue->enqueue(std::move(waiter), ready, timeout, slot);
  }
};

inline asio::awaitable<Wake> WaitQueue::wait(std::function<bool()> ready, std::optional<Duration> timeout) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Wake)>(
      Initiate{shared_from_this(), std::move(ready), timeout}, asio::use_awaitable);
}

}  // namespace orvane::detail
