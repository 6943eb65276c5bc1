#include "core/wait_queue.h"

#include <iterator>

namespace orvane::detail {

WaitQueue::~WaitQueue() = default;

bool WaitQueue::wake_one() {
  if (waiters_.empty()) return false;
  finish_locked(*waiters_.front(), Wake::ready);
  return true;
}

void WaitQueue::wake_all() {
  while (!waiters_.empty()) finish_locked(*waiters_.front(), Wake::ready);
}

void WaitQueue::cancel_all() {
  std::shared_ptr<WaitQueue> keep = shared_from_this();
  std::lock_guard lock(mutex);
  while (!waiters_.empty()) finish_locked(*waiters_.front(), Wake::cancelled);
}

void WaitQueue::enqueue(std::shared_ptr<Waiter> waiter, const std::function<bool()>& ready,
                        std::optional<Duration> timeout, asio::cancellation_slot slot) {
  // The resumed task may drop the last other reference to this queue before the lock below is
  // released; this one keeps the queue (and its mutex) alive until then.
  std::shared_ptr<WaitQueue> keep = shared_from_this();
  std::lock_guard lock(mutex);
  if (ready && ready()) {
    waiter->done = true;
    waiter->resume(Wake::ready);
    return;
  }

  std::weak_ptr<WaitQueue> weak_queue = weak_from_this();
  std::weak_ptr<Waiter> weak_waiter = waiter;
  // The timer and the cancellation handler are set up before the waiter becomes visible to
  // other threads, so whoever finishes it later finds them complete.
  if (timeout) {
    waiter->timer = std::make_shared<asio::steady_timer>(waiter->executor(), *timeout);
    waiter->timer->async_wait([weak_queue, weak_waiter](const asio::error_code& ec) {
      if (!ec) finish(weak_queue, weak_waiter, Wake::timed_out);
    });
  }
  if (slot.is_connected()) {
    slot.assign(
        [weak_queue, weak_waiter](asio::cancellation_type) { finish(weak_queue, weak_waiter, Wake::cancelled); });
  }
  waiters_.push_back(std::move(waiter));
  waiters_.back()->position = std::prev(waiters_.end());
}

void WaitQueue::finish_locked(Waiter& waiter, Wake why) {
  waiter.done = true;
  // Keeps the waiter alive until it has been resumed; erasing may drop the last reference.
  std::shared_ptr<Waiter> keep = *waiter.position;
  waiters_.erase(waiter.position);
  if (auto timer = std::move(waiter.timer); timer && why != Wake::timed_out) {
    // A timer belongs to the executor of its waiter; cancel it there rather than from this thread.
    auto ex = timer->get_executor();
    asio::post(ex, [timer = std::move(timer)] { timer->cancel(); });
  }
  waiter.resume(why);
}

void WaitQueue::finish(const std::weak_ptr<WaitQueue>& queue, const std::weak_ptr<Waiter>& waiter, Wake why) {
  auto q = queue.lock();
  auto w = waiter.lock();
  if (!q || !w) return;
  std::lock_guard lock(q->mutex);
  if (!w->done) q->finish_locked(*w, why);
}

}  // namespace orvane::detail
