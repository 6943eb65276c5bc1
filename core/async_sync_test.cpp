#include "core/async_sync.h"

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include "core/runtime.h"
#include "core/test_eventually.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;

// Lets other tasks run before this one goes on.
asio::awaitable<void> yield() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

// Polls a count that only grows until it reaches `n` (how tests learn that a task is queued).
template <class F>
void wait_until(F count, std::size_t n) {
  ASSERT_TRUE(orvane::testing::eventually([&] { return count() >= n; }));
}

// --- AsyncMutex ---

struct Section {
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::vector<int> order;  // written only while holding the mutex under test
};

asio::awaitable<void> lock_and_record(AsyncMutex& m, Section& s, int id) {
  AsyncMutex::Guard g = co_await m.lock();
  if (s.inside.fetch_add(1) != 0) s.overlapped = true;
  co_await yield();
  s.order.push_back(id);
  co_await sleep_for(0ms);
  s.inside.fetch_sub(1);
}

TEST(AsyncMutexTest, WaitersGetTheMutexInArrivalOrder) {
  Runtime rt(RuntimeOptions{.workers = 4});
  AsyncMutex m;
  Section s;
  std::optional<AsyncMutex::Guard> held = m.try_lock();
  ASSERT_TRUE(held);
  EXPECT_FALSE(m.try_lock());

  constexpr int kTasks = 20;
  std::vector<JoinHandle<void>> tasks;
  for (int i = 0; i < kTasks; ++i) {
    tasks.push_back(rt.spawn(lock_and_record(m, s, i)));
    wait_until([&] { return m.waiters(); }, static_cast<std::size_t>(i) + 1);
  }
  held.reset();
  for (auto& t : tasks) t.wait();

  std::vector<int> expected(kTasks);
  for (int i = 0; i < kTasks; ++i) expected[i] = i;
  EXPECT_EQ(s.order, expected);
  EXPECT_FALSE(s.overlapped);
  EXPECT_EQ(m.waiters(), 0u);
  EXPECT_TRUE(m.try_lock());
}

asio::awaitable<void> add_under_lock(AsyncMutex& m, long& counter, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    auto g = co_await m.lock();
    long v = counter;  // a plain read-modify-write split by a suspension
    co_await yield();
    counter = v + 1;
  }
}

TEST(AsyncMutexTest, HeldAcrossSuspensionsUnderContention) {
  Runtime rt(RuntimeOptions{.workers = 4});
  AsyncMutex m;
  long counter = 0;
  constexpr int kTasks = 32, kRounds = 100, kPlainRounds = 500;
  std::vector<JoinHandle<void>> tasks;
  for (int i = 0; i < kTasks; ++i) tasks.push_back(rt.spawn(add_under_lock(m, counter, kRounds)));
  // A plain thread takes part through try_lock (it may only get the mutex when nobody waits).
  std::thread plain([&] {
    for (int done = 0; done < kPlainRounds;) {
      if (auto g = m.try_lock()) {
        ++counter;
        ++done;
      } else {
        std::this_thread::yield();
      }
    }
  });
  for (auto& t : tasks) t.wait();
  plain.join();
  EXPECT_EQ(counter, kTasks * kRounds + kPlainRounds);
}

TEST(AsyncMutexTest, GuardMovesAndUnlocksOnce) {
  AsyncMutex m;
  auto g = m.try_lock();
  ASSERT_TRUE(g && g->owns_lock());
  AsyncMutex::Guard moved = std::move(*g);
  EXPECT_FALSE(g->owns_lock());
  g.reset();  // the emptied guard releases nothing
  EXPECT_FALSE(m.try_lock());
  moved.unlock();
  moved.unlock();
  auto again = m.try_lock();
  EXPECT_TRUE(again);
  EXPECT_FALSE(m.try_lock());  // a second unlock of `moved` did not free someone else's hold
}

// --- AsyncSemaphore ---

asio::awaitable<void> use_permit(AsyncSemaphore& sem, std::atomic<int>& inside, std::atomic<int>& peak) {
  AsyncSemaphore::Permit p = co_await sem.acquire();
  int now = inside.fetch_add(1) + 1;
  int seen = peak.load();
  while (now > seen && !peak.compare_exchange_weak(seen, now)) {
  }
  co_await sleep_for(1ms);
  inside.fetch_sub(1);
}

TEST(AsyncSemaphoreTest, PermitsNeverExceedTheLimit) {
  Runtime rt(RuntimeOptions{.workers = 4});
  AsyncSemaphore sem(2);
  std::atomic<int> inside{0}, peak{0};
  std::vector<JoinHandle<void>> tasks;
  for (int i = 0; i < 60; ++i) tasks.push_back(rt.spawn(use_permit(sem, inside, peak)));
  for (auto& t : tasks) t.wait();
  EXPECT_LE(peak.load(), 2);
  EXPECT_GE(peak.load(), 1);
  EXPECT_EQ(sem.available(), 2u);
  EXPECT_EQ(sem.waiters(), 0u);

  auto a = sem.try_acquire(), b = sem.try_acquire();
  EXPECT_TRUE(a && b);
  EXPECT_FALSE(sem.try_acquire());
  a->release();
  EXPECT_EQ(sem.available(), 1u);
}

// True when the task got a permit (and gave it back), false when its wait was cancelled.
asio::awaitable<bool> acquire_or_cancelled(AsyncSemaphore& sem) {
  try {
    AsyncSemaphore::Permit p = co_await sem.acquire();
    co_return true;
  } catch (const asio::system_error& e) {
    if (e.code() != asio::error::operation_aborted) throw;
  }
  co_return false;
}

// Runs acquire_or_cancelled on a strand with a cancellation slot; the strand serialises the
// cancellation with the task's own steps, as asio requires.
struct CancellableAcquire {
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;
  std::promise<bool> result;

  CancellableAcquire(Runtime& rt, AsyncSemaphore& sem) : strand(asio::make_strand(rt.executor())) {
    asio::co_spawn(strand, acquire_or_cancelled(sem),
                   asio::bind_cancellation_slot(signal.slot(), [this](std::exception_ptr e, bool got) {
                     if (e) {
                       result.set_exception(e);
                     } else {
                       result.set_value(got);
                     }
                   }));
  }
  // The returned future is ready once the cancellation was delivered; wait for it before
  // dropping this object.
  std::future<void> cancel() {
    auto delivered = std::make_shared<std::promise<void>>();
    asio::post(strand, [this, delivered] {
      signal.emit(asio::cancellation_type::terminal);
      delivered->set_value();
    });
    return delivered->get_future();
  }
};

TEST(AsyncSemaphoreTest, CancelledWaiterLeavesWithoutAPermit) {
  Runtime rt;
  AsyncSemaphore sem(1);
  auto held = sem.try_acquire();
  CancellableAcquire waiter(rt, sem);
  wait_until([&] { return sem.waiters(); }, 1);
  waiter.cancel().wait();
  EXPECT_FALSE(waiter.result.get_future().get());
  EXPECT_EQ(sem.waiters(), 0u);
  held.reset();
  EXPECT_EQ(sem.available(), 1u);
}

TEST(AsyncSemaphoreTest, CancelRacingARelease) {
  Runtime rt(RuntimeOptions{.workers = 4});
  int granted = 0, cancelled = 0;
  for (int round = 0; round < 300; ++round) {
    AsyncSemaphore sem(1);
    auto held = sem.try_acquire();
    auto waiter = std::make_unique<CancellableAcquire>(rt, sem);
    auto result = waiter->result.get_future();
    wait_until([&] { return sem.waiters(); }, 1);
    std::thread releaser([&] { held.reset(); });
    std::future<void> delivered = waiter->cancel();
    releaser.join();
    (result.get() ? granted : cancelled)++;
    delivered.wait();
    // Either way the one permit is back and nobody is queued.
    ASSERT_EQ(sem.available(), 1u) << "round " << round;
    ASSERT_EQ(sem.waiters(), 0u);
  }
  EXPECT_EQ(granted + cancelled, 300);
}

// --- WakeSignal ---

asio::awaitable<std::vector<bool>> wake_script(Runtime& rt, WakeSignal& sig) {
  std::vector<bool> r;
  for (int i = 0; i < 5; ++i) sig.notify();
  r.push_back(co_await sig.wait_for(1h));   // the five notifies left one pending wake
  r.push_back(co_await sig.wait_for(5ms));  // and only one
  sig.notify();
  r.push_back(co_await sig.wait_for(0ms));  // a pending wake wins over a zero timeout
  r.push_back(co_await sig.wait_for(0ms));
  co_await rt.spawn_blocking([&sig] { sig.notify(); });  // nobody waits: kept
  r.push_back(co_await sig.wait_for(1h));
  JoinHandle<void> notifier = rt.spawn([](WakeSignal& s) -> asio::awaitable<void> {
    co_await sleep_for(3ms);
    s.notify();
  }(sig));
  r.push_back(co_await sig.wait_for(1h));  // woken while waiting
  co_await notifier.join();
  co_return r;
}

TEST(WakeSignalTest, KeepsOnePendingWakeAndTimesOut) {
  Runtime rt;
  WakeSignal sig;
  EXPECT_EQ(rt.block_on(wake_script(rt, sig)), (std::vector<bool>{true, false, true, false, true, true}));
}

asio::awaitable<void> wait_for_flag(WakeSignal& sig, std::atomic<bool>& flag) {
  while (!flag.load()) co_await sig.wait();
}

TEST(WakeSignalTest, NoWakeIsLostBetweenThreads) {
  Runtime rt(RuntimeOptions{.workers = 4});
  for (int round = 0; round < 500; ++round) {
    WakeSignal sig;
    std::atomic<bool> flag{false};
    JoinHandle<void> waiter = rt.spawn(wait_for_flag(sig, flag));
    if (round % 2 == 0) std::this_thread::yield();
    flag = true;
    sig.notify();
    waiter.wait();
  }
}

// A runner's wait in slices: it ends on a wake long before its full length.
asio::awaitable<int> sliced_wait(WakeSignal& sig, std::atomic<bool>& pause) {
  int slices = 0;
  for (; slices < 1000; ++slices) {
    if (pause.load()) co_return slices;
    co_await sig.wait_for(50ms);
  }
  co_return slices;
}

TEST(WakeSignalTest, WakeEndsASlicedWaitEarly) {
  Runtime rt;
  WakeSignal sig;
  std::atomic<bool> pause{false};
  JoinHandle<int> waiter = rt.spawn(sliced_wait(sig, pause));
  std::this_thread::sleep_for(5ms);
  pause = true;
  sig.notify();
  EXPECT_LT(waiter.wait(), 1000);
}

// --- dropping a primitive that tasks wait on ---

template <class T>
asio::awaitable<std::string> outcome_of(asio::awaitable<T> op) {
  std::string outcome = "resumed";
  try {
    co_await std::move(op);
  } catch (const asio::system_error& e) {
    outcome = e.code() == asio::error::operation_aborted ? "aborted" : e.what();
  }
  co_return outcome;
}

// Starts a wait on `primitive`, drops the primitive while the task waits, and reports how the
// task's wait ended.
template <class P, class StartWait>
std::string drop_while_waiting(Runtime& rt, std::unique_ptr<P> primitive, StartWait start_wait) {
  JoinHandle<std::string> task = rt.spawn(outcome_of(start_wait(*primitive)));
  wait_until([&] { return primitive->waiters(); }, 1);
  primitive.reset();
  return task.wait();
}

TEST(AsyncPrimitivesTest, DroppingAPrimitiveAbortsItsWaiters) {
  Runtime rt;
  auto mutex = std::make_unique<AsyncMutex>();
  std::optional<AsyncMutex::Guard> held = mutex->try_lock();
  EXPECT_EQ(drop_while_waiting(rt, std::move(mutex), [](AsyncMutex& m) { return m.lock(); }), "aborted");
  held.reset();  // a guard may outlive its mutex

  auto semaphore = std::make_unique<AsyncSemaphore>(0);
  EXPECT_EQ(drop_while_waiting(rt, std::move(semaphore), [](AsyncSemaphore& s) { return s.acquire(); }), "aborted");

  EXPECT_EQ(drop_while_waiting(rt, std::make_unique<WakeSignal>(), [](WakeSignal& w) { return w.wait(); }), "aborted");
}

// --- Oneshot ---

using Result = std::expected<int, RecvError>;

asio::awaitable<Result> oneshot_case(Runtime& rt, int scenario) {
  auto [tx, rx] = Oneshot<int>::make();
  switch (scenario) {
    case 0:  // sent before the receive
      tx.send(7);
      co_return co_await rx.recv();
    case 1: {  // sent while the receiver waits
      JoinHandle<void> sender = rt.spawn([](Oneshot<int>::Sender s) -> asio::awaitable<void> {
        co_await sleep_for(2ms);
        s.send(7);
      }(std::move(tx)));
      Result r = co_await rx.recv();
      co_await sender.join();
      co_return r;
    }
    case 2: {  // sender dropped while the receiver waits
      JoinHandle<void> dropper = rt.spawn([](Oneshot<int>::Sender s) -> asio::awaitable<void> {
        co_await sleep_for(2ms);
        { auto gone = std::move(s); }
      }(std::move(tx)));
      Result r = co_await rx.recv();
      co_await dropper.join();
      co_return r;
    }
    case 3: {  // sender dropped before the receive
      {
        auto gone = std::move(tx);
      }
      co_return co_await rx.recv();
    }
    case 4:  // nothing arrives in time
      co_return co_await rx.recv_for(5ms);
    case 5:  // the value is there: it wins over a timeout that has already passed
      tx.send(7);
      co_return co_await rx.recv_for(0ms);
    case 6: {  // the value can be taken once
      tx.send(7);
      Result first = co_await rx.recv();
      if (!first) co_return first;
      co_return co_await rx.recv();
    }
    case 7: {  // a receive that timed out may be followed by one that gets the value
      Result first = co_await rx.recv_for(1ms);
      if (first || first.error() != RecvError::timed_out) co_return Result(-1);
      tx.send(7);
      co_return co_await rx.recv_for(1h);
    }
  }
  co_return Result(-2);
}

TEST(OneshotTest, ReceiveOutcomes) {
  Runtime rt;
  struct Case {
    const char* name;
    Result expected;
  };
  const Case cases[] = {
      {"sent before the receive", 7},
      {"sent while the receiver waits", 7},
      {"sender dropped while waiting", std::unexpected(RecvError::closed)},
      {"sender dropped before the receive", std::unexpected(RecvError::closed)},
      {"nothing within the timeout", std::unexpected(RecvError::timed_out)},
      {"value there, zero timeout", 7},
      {"second receive after the value", std::unexpected(RecvError::closed)},
      {"value after a timed-out receive", 7},
  };
  for (int i = 0; i < static_cast<int>(std::size(cases)); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(rt.block_on(oneshot_case(rt, i)), cases[i].expected);
  }
}

TEST(OneshotTest, SendingReportsWhetherTheValueCanArrive) {
  auto [tx, rx] = Oneshot<std::unique_ptr<int>>::make();
  EXPECT_FALSE(tx.receiver_gone());
  EXPECT_TRUE(tx.send(std::make_unique<int>(1)));
  EXPECT_FALSE(tx.send(std::make_unique<int>(2)));  // one value only

  auto [tx2, rx2] = Oneshot<int>::make();
  { auto gone = std::move(rx2); }
  EXPECT_TRUE(tx2.receiver_gone());
  EXPECT_FALSE(tx2.send(1));
}

asio::awaitable<Result> receive_within(Oneshot<int>::Receiver rx, std::chrono::microseconds timeout) {
  co_return co_await rx.recv_for(timeout);
}

TEST(OneshotTest, ManyChannelsAcrossThreadsAndDeadlines) {
  Runtime rt(RuntimeOptions{.workers = 4});
  constexpr int kChannels = 300;
  std::vector<Oneshot<int>::Sender> senders;
  std::vector<JoinHandle<Result>> receivers;
  for (int i = 0; i < kChannels; ++i) {
    auto [tx, rx] = Oneshot<int>::make();
    senders.push_back(std::move(tx));
    // Every third one races its deadline against the send.
    auto timeout = i % 3 == 0 ? std::chrono::microseconds(200) : std::chrono::microseconds(3'600'000'000);
    receivers.push_back(rt.spawn(receive_within(std::move(rx), timeout)));
  }
  std::vector<bool> accepted(kChannels);
  std::thread sender([&] {
    for (int i = kChannels - 1; i >= 0; --i) accepted[i] = senders[i].send(i);
  });
  sender.join();
  for (int i = 0; i < kChannels; ++i) {
    Result r = receivers[i].wait();
    if (r) {
      EXPECT_EQ(*r, i);
      EXPECT_TRUE(accepted[i]);
    } else {
      // Only a racing deadline may lose; the value then never reached a receiver.
      EXPECT_EQ(i % 3, 0);
      EXPECT_EQ(r.error(), RecvError::timed_out);
    }
  }
}

}  // namespace
}  // namespace orvane
