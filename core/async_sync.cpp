/*
 * Implements the mutex, semaphore and wake signal that runtime tasks await, each over a shared
 * state derived from WaitQueue. Lock and acquire first try to take the resource under the queue's
 * mutex and join the queue only when that fails. A release, or a notify, wakes one waiter if there
 * is one and changes the flag or count only when nobody waits. Coroutines hold the shared state
 * themselves, so they outlive the object, whose destructor cancels the waiters.
 */
#include "core/async_sync.h"

namespace orvane {

namespace detail {

// Invariant of both: while the mutex is free (or a permit is free) nobody waits, because a
// release hands ownership straight to the oldest waiter.
struct MutexState : WaitQueue {
  // Stays true while ownership passes from a holder to a waiter, so no newcomer can slip in
  // between.
  bool locked = false;
};

struct SemaphoreState : WaitQueue {
  explicit SemaphoreState(std::size_t n) : available(n) {}
  // Counts only permits that nobody holds; one handed straight to a waiter never shows up here.
  std::size_t available;
};

struct WakeState : WaitQueue {
  // Set when a notify finds nobody waiting. It is a flag and not a count, so three such notifies
  // end one wait.
  bool pending = false;
};

namespace {

[[noreturn]] void throw_aborted() { throw asio::system_error(asio::error::operation_aborted); }

// The uncontended path: takes what `take` takes under the lock, without suspending the task.
template <class Take>
bool take_at_once(WaitQueue& q, Take take) {
  std::lock_guard lock(q.mutex);
  return take();
}

}  // namespace

}  // namespace detail

// --- AsyncMutex ---

AsyncMutex::AsyncMutex() : state_(std::make_shared<detail::MutexState>()) {}
AsyncMutex::~AsyncMutex() { state_->cancel_all(); }

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& o) noexcept {
  // Without this check, assigning a guard to itself would release the mutex it should keep.
  if (this != &o) {
    unlock();
    state_ = std::exchange(o.state_, nullptr);
  }
  return *this;
}

void AsyncMutex::Guard::unlock() {
  // Emptying the guard first makes a second unlock, or the destructor after it, do nothing. The
  // local reference is declared before the lock, so the state outlives the unlocking of its mutex.
  auto s = std::exchange(state_, nullptr);
  if (!s) return;
  std::lock_guard lock(s->mutex);
  // With B and C waiting, A's unlock passes the mutex to B and B's to C, `locked` staying true;
  // only C's unlock clears it.
  if (!s->wake_one()) s->locked = false;
}

// Not a coroutine itself: the state is copied during the call, so the awaitable never touches this
// object later.
asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() { return lock_state(state_); }

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock_state(std::shared_ptr<detail::MutexState> state) {
  detail::MutexState* raw = state.get();
  auto take = [raw] {
    if (raw->locked) return false;
    raw->locked = true;
    return true;
  };
  if (detail::take_at_once(*raw, take)) {
    co_return Guard(std::move(state));
  }
  // The mutex may have been freed since the first try, so the wait gets the same `take` to try
  // again.
  asio::awaitable<detail::Wake> op = state->wait(take, std::nullopt);
  detail::Wake why = co_await std::move(op);
  // No timeout was given, so any result but ready means cancellation. Ready means the mutex
  // already belongs to this task.
  if (why != detail::Wake::ready) detail::throw_aborted();
  co_return Guard(std::move(state));
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(state_->mutex);
  // Looking at the flag is enough: while it is false nobody waits, so this cannot overtake a
  // queued task.
  if (state_->locked) return std::nullopt;
  state_->locked = true;
  return Guard(state_);
}

std::size_t AsyncMutex::waiters() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiting();
}

// --- AsyncSemaphore ---

AsyncSemaphore::AsyncSemaphore(std::size_t permits) : state_(std::make_shared<detail::SemaphoreState>(permits)) {}
AsyncSemaphore::~AsyncSemaphore() { state_->cancel_all(); }

AsyncSemaphore::Permit& AsyncSemaphore::Permit::operator=(Permit&& o) noexcept {
  if (this != &o) {
    release();
    state_ = std::exchange(o.state_, nullptr);
  }
  return *this;
}

void AsyncSemaphore::Permit::release() {
  auto s = std::exchange(state_, nullptr);
  if (!s) return;
  std::lock_guard lock(s->mutex);
  // The count grows only when no waiter took the permit over; raising it in both cases would hand
  // out one permit twice.
  if (!s->wake_one()) ++s->available;
}

asio::awaitable<AsyncSemaphore::Permit> AsyncSemaphore::acquire() { return acquire_state(state_); }

asio::awaitable<AsyncSemaphore::Permit> AsyncSemaphore::acquire_state(std::shared_ptr<detail::SemaphoreState> state) {
  detail::SemaphoreState* raw = state.get();
  auto take = [raw] {
    // The count is unsigned, so taking from zero would wrap to a huge number of permits.
    if (raw->available == 0) return false;
    --raw->available;
    return true;
  };
  if (detail::take_at_once(*raw, take)) {
    co_return Permit(std::move(state));
  }
  asio::awaitable<detail::Wake> op = state->wait(take, std::nullopt);
  detail::Wake why = co_await std::move(op);
  if (why != detail::Wake::ready) detail::throw_aborted();
  co_return Permit(std::move(state));
}

std::optional<AsyncSemaphore::Permit> AsyncSemaphore::try_acquire() {
  std::lock_guard lock(state_->mutex);
  if (state_->available == 0) return std::nullopt;
  --state_->available;
  return Permit(state_);
}

std::size_t AsyncSemaphore::available() const {
  // The answer is a snapshot; another thread may change the count as soon as the lock is released.
  std::lock_guard lock(state_->mutex);
  return state_->available;
}

std::size_t AsyncSemaphore::waiters() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiting();
}

// --- WakeSignal ---

namespace {

asio::awaitable<detail::Wake> wait_for_wake(std::shared_ptr<detail::WakeState> state,
                                            std::optional<detail::Duration> timeout) {
  detail::WakeState* raw = state.get();
  asio::awaitable<detail::Wake> op = state->wait(
      [raw] {
        // A pending wake is used up by the wait that finds it, so the next wait blocks again.
        if (!raw->pending) return false;
        raw->pending = false;
        return true;
      },
      timeout);
  detail::Wake why = co_await std::move(op);
  // A timeout is a normal result here and goes back to the caller; only cancellation throws.
  if (why == detail::Wake::cancelled) detail::throw_aborted();
  co_return why;
}

asio::awaitable<void> wait_for_wake_forever(std::shared_ptr<detail::WakeState> state) {
  co_await wait_for_wake(std::move(state), std::nullopt);
}

asio::awaitable<bool> woken_within(std::shared_ptr<detail::WakeState> state, detail::Duration timeout) {
  // Cancellation has already thrown inside this call, so a false result can only mean that the
  // time ran out.
  detail::Wake why = co_await wait_for_wake(std::move(state), timeout);
  co_return why == detail::Wake::ready;
}

}  // namespace

WakeSignal::WakeSignal() : state_(std::make_shared<detail::WakeState>()) {}
WakeSignal::~WakeSignal() { state_->cancel_all(); }

void WakeSignal::notify() {
  // A local reference: the task woken here may destroy this signal before the lock is released.
  std::shared_ptr<detail::WakeState> state = state_;
  std::lock_guard lock(state->mutex);
  // A wake that reached a waiter is not also remembered, so one notify never ends two waits.
  if (!state->wake_one()) state->pending = true;
}

asio::awaitable<void> WakeSignal::wait() { return wait_for_wake_forever(state_); }

asio::awaitable<bool> WakeSignal::wait_for(detail::Duration timeout) { return woken_within(state_, timeout); }

std::size_t WakeSignal::waiters() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiting();
}

}  // namespace orvane
