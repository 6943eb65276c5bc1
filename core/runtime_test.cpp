/*
 * Runs a real Runtime through its public calls and checks where tasks run, how each result or
 * exception comes back, and what shutdown leaves behind. Small coroutines do the work; a test
 * starts them with spawn, detach, block_on or co_spawn, then waits on a handle, latch or promise
 * before it reads shared state. Thread placement is checked by collecting thread ids inside the
 * tasks and comparing them afterwards. The tests rely on such waits for their order, and use short
 * sleeps mainly to force a suspension or an overlap. Calls that would block a worker are expected
 * to end the process, so they run as death tests.
 */
#include "core/runtime.h"

#include <atomic>
#include <future>
#include <latch>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <asio/strand.hpp>

namespace orvane {
namespace {

using namespace std::chrono_literals;

// --- task bodies (plain functions: coroutine lambdas with captures are easy to get wrong) ---

asio::awaitable<int> answer_after(int value, std::chrono::milliseconds delay) {
  // With a delay of 0 the coroutine never suspends and finishes in its first run; a positive delay
  // makes it finish from a timer. The cases below use both paths.
  if (delay > 0ms) co_await sleep_for(delay);
  co_return value;
}

// The text is taken by value, so it lives in the coroutine frame and is still there when the timer
// fires, long after the caller's temporary is gone.
asio::awaitable<int> throw_after(std::string text, std::chrono::milliseconds delay) {
  if (delay > 0ms) co_await sleep_for(delay);
  throw std::runtime_error(text);
}

// An int does not derive from std::exception, so there is no what() to read; the matching case
// expects the text "unknown exception" instead.
asio::awaitable<int> throw_non_standard() {
  co_await sleep_for(0ms);
  throw 42;
}

asio::awaitable<void> sleep_long() { co_await sleep_for(1h); }

asio::awaitable<std::thread::id> current_thread() { co_return std::this_thread::get_id(); }

TEST(RuntimeTest, EverySpawnedTaskAnswersExactlyOnce) {
  Runtime rt(RuntimeOptions{.workers = 4});
  struct Case {
    const char* name;
    // The lambdas capture nothing, so they convert to plain function pointers. The index travels
    // as a coroutine parameter and is copied into the frame, not read through a closure that may
    // have ended.
    asio::awaitable<int> (*make)(int);
    const char* error;  // the expected exception text; nullptr: the task answers its index
  };
  const Case cases[] = {
      {"value at once", [](int i) { return answer_after(i, 0ms); }, nullptr},
      {"value after a timer", [](int i) { return answer_after(i, 1ms); }, nullptr},
      {"throws at once", [](int) { return throw_after("boom", 0ms); }, "boom"},
      {"throws after a timer", [](int) { return throw_after("late boom", 1ms); }, "late boom"},
      {"throws a non-standard value", [](int) { return throw_non_standard(); }, "unknown exception"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<JoinHandle<int>> handles;
    // All hundred tasks are started before the first wait, so many are in flight on four workers
    // at once. Because each task answers its own index, a result delivered to the wrong handle
    // would show.
    for (int i = 0; i < 100; ++i) handles.push_back(rt.spawn(c.make(i)));
    for (int i = 0; i < 100; ++i) {
      if (c.error == nullptr) {
        EXPECT_EQ(handles[i].wait(), i);
      } else {
        // The exception is carried out of the handler so that the checks run in the loop body. If
        // wait() threw nothing, the pointer stays null and the assertion stops the test before its
        // text is asked for.
        std::exception_ptr e;
        try {
          handles[i].wait();
        } catch (...) {
          e = std::current_exception();
        }
        ASSERT_TRUE(e);
        EXPECT_EQ(exception_text(e), c.error);
      }
      EXPECT_TRUE(handles[i].finished());
      // The answer is given once: a second take is refused, it never repeats the result.
      EXPECT_THROW(handles[i].wait(), std::logic_error);
    }
  }
}

// Suspends in join() rather than blocking, so the worker is free to run the children this task
// waits for. With n = 50 the values add up to 1275, and the caught failure adds 1000, giving 2275.
asio::awaitable<int> sum_of_children(Runtime& rt, int n) {
  std::vector<JoinHandle<int>> children;
  // Delays cycle through 1, 2 and 0 ms, so children end in another order than they are joined.
  // Some have finished before their join and some have not.
  for (int i = 1; i <= n; ++i) children.push_back(rt.spawn(answer_after(i, std::chrono::milliseconds(i % 3))));
  int sum = 0;
  for (auto& child : children) sum += co_await child.join();
  JoinHandle<int> failing = rt.spawn(throw_after("child failed", 1ms));
  try {
    co_await failing.join();
  } catch (const std::runtime_error& e) {
    // The bonus depends on the exact text, so a lost or replaced exception shows as a sum of 1275.
    if (std::string(e.what()) == "child failed") sum += 1000;
  }
  co_return sum;
}

TEST(RuntimeTest, TasksJoinOtherTasksAndSeeTheirExceptions) {
  Runtime rt(RuntimeOptions{.workers = 2});
  EXPECT_EQ(rt.block_on(sum_of_children(rt, 50)), 50 * 51 / 2 + 1000);
  EXPECT_THROW(rt.block_on(throw_after("direct", 0ms)), std::runtime_error);
}

asio::awaitable<void> fail_detached() {
  co_await sleep_for(0ms);
  throw std::runtime_error("detached boom");
}
// The counter goes up before the latch comes down. The test thread, once released by the latch,
// therefore sees all ten increments.
asio::awaitable<void> finish_detached(std::atomic<int>* done, std::latch* ended) {
  co_await sleep_for(0ms);
  done->fetch_add(1);
  ended->count_down();
}

TEST(RuntimeTest, DetachedTaskExceptionsReachTheHookOnce) {
  std::mutex m;
  std::vector<std::string> seen;
  // Thirteen arrivals are expected: three from the exception hook and ten from the tasks that
  // finish normally. A hook call that never comes would leave the test waiting here.
  std::latch ended(13);
  Runtime rt(RuntimeOptions{.on_detached_exception = [&](std::exception_ptr e) {
    {
      std::lock_guard lock(m);
      seen.push_back(exception_text(e));
    }
    // Counted down only after the text is stored and the mutex released, so an open latch means
    // all three texts are already in the list.
    ended.count_down();
  }});
  std::atomic<int> done{0};
  for (int i = 0; i < 3; ++i) rt.detach(fail_detached());
  for (int i = 0; i < 10; ++i) rt.detach(finish_detached(&done, &ended));
  ended.wait();
  rt.shutdown();
  EXPECT_EQ(seen, std::vector<std::string>(3, "detached boom"));
  EXPECT_EQ(done.load(), 10);
}

// Shared by all tasks and blocking jobs of one test, which write it under the mutex. The two flags
// only ever turn true, so one misplaced run among forty is enough to fail the test.
struct ThreadLog {
  std::mutex m;
  std::set<std::thread::id> task_threads;
  std::set<std::thread::id> blocking_threads;
  bool blocking_on_worker = false;
  bool resumed_off_worker = false;
};

// Each lock is released before the co_await or taken after it. Holding one across the suspension
// could unlock the mutex on another thread than the one that locked it, which std::mutex forbids.
asio::awaitable<int> digest_like(Runtime& rt, ThreadLog& log, int i) {
  {
    std::lock_guard lock(log.m);
    log.task_threads.insert(std::this_thread::get_id());
  }
  int r = co_await rt.spawn_blocking([&rt, &log, i] {
    std::lock_guard lock(log.m);
    log.blocking_threads.insert(std::this_thread::get_id());
    // Both questions are asked because a thread could be neither a worker nor part of the blocking
    // pool; that would count as misplaced too.
    if (rt.is_worker_thread() || !rt.is_blocking_thread()) log.blocking_on_worker = true;
    return i * 2;
  });
  std::lock_guard lock(log.m);
  log.task_threads.insert(std::this_thread::get_id());
  if (!rt.is_worker_thread()) log.resumed_off_worker = true;
  co_return r;
}

TEST(RuntimeTest, BlockingWorkRunsOffTheWorkersAndResumesOnThem) {
  Runtime rt(RuntimeOptions{.workers = 3});
  ThreadLog log;
  std::vector<JoinHandle<int>> handles;
  for (int i = 0; i < 40; ++i) handles.push_back(rt.spawn(digest_like(rt, log, i)));
  for (int i = 0; i < 40; ++i) EXPECT_EQ(handles[i].wait(), i * 2);

  // The log is read without its mutex: every handle has been waited for, so no task or job writes
  // to it any more.
  EXPECT_FALSE(log.blocking_on_worker);
  EXPECT_FALSE(log.resumed_off_worker);
  EXPECT_LE(log.task_threads.size(), 3u);
  for (auto id : log.blocking_threads) EXPECT_EQ(log.task_threads.count(id), 0u);
}

// The exception starts on a blocking thread, comes out of the co_await and leaves this coroutine
// unhandled, so block_on has to throw it to the test with its type intact.
asio::awaitable<void> blocking_throws(Runtime& rt) {
  co_await rt.spawn_blocking([]() -> void { throw std::invalid_argument("bad archive"); });
}

TEST(RuntimeTest, BlockingJobExceptionsPropagateToTheTask) {
  Runtime rt;
  try {
    rt.block_on(blocking_throws(rt));
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "bad archive");
  }
}

// All jobs meet at a latch, so they finish only if the pool runs them side by side; meanwhile
// a timer task on the workers must still complete.
asio::awaitable<void> meet_at_latch(Runtime& rt, std::latch& all_in) {
  co_await rt.spawn_blocking([&all_in] { all_in.arrive_and_wait(); });
}

TEST(RuntimeTest, BlockingPoolGrowsForWaitingJobsWithoutStallingTasks) {
  Runtime rt(RuntimeOptions{.workers = 2});
  constexpr int kJobs = 12;
  // One more than the jobs, because the test thread is the thirteenth to arrive. Until it does, no
  // job can leave the latch, which keeps twelve blocking threads occupied at the same time.
  std::latch all_in(kJobs + 1);
  std::vector<JoinHandle<void>> jobs;
  for (int i = 0; i < kJobs; ++i) jobs.push_back(rt.spawn(meet_at_latch(rt, all_in)));
  // Both workers are free while twelve blocking jobs wait.
  EXPECT_EQ(rt.block_on(answer_after(7, 5ms)), 7);
  all_in.arrive_and_wait();
  for (auto& j : jobs) j.wait();
}

asio::awaitable<void> count_concurrency(Runtime& rt, std::atomic<int>& running, std::atomic<int>& peak) {
  co_await rt.spawn_blocking([&] {
    int now = running.fetch_add(1) + 1;
    int p = peak.load();
    // Raises the peak to the highest count seen. When another job changes it first, the failed
    // exchange reloads p, and the loop ends once p is at least now: with now = 2 and p reloaded as
    // 2, nothing is written.
    while (now > p && !peak.compare_exchange_weak(p, now)) {
    }
    // Keeps the job counted for a while, so that a third job running beside two others would be
    // likely to push the peak to 3.
    std::this_thread::sleep_for(2ms);
    running.fetch_sub(1);
  });
}

TEST(RuntimeTest, BlockingPoolQueuesBeyondItsLimit) {
  Runtime rt(RuntimeOptions{.workers = 2, .max_blocking_threads = 2, .blocking_keep_alive = 5ms});
  std::atomic<int> running{0}, peak{0};
  std::vector<JoinHandle<void>> jobs;
  for (int i = 0; i < 20; ++i) jobs.push_back(rt.spawn(count_concurrency(rt, running, peak)));
  for (auto& j : jobs) j.wait();
  EXPECT_LE(peak.load(), 2);
  EXPECT_GE(peak.load(), 1);
  // Threads that ended after their keep-alive are replaced when work comes again.
  std::this_thread::sleep_for(20ms);
  jobs.clear();
  for (int i = 0; i < 4; ++i) jobs.push_back(rt.spawn(count_concurrency(rt, running, peak)));
  for (auto& j : jobs) j.wait();
  EXPECT_LE(peak.load(), 2);
}

TEST(RuntimeTest, ShutdownAnswersTasksStillSuspended) {
  // Held by pointer so that the runtime can be destroyed while both handles are still alive.
  auto rt = std::make_unique<Runtime>();
  JoinHandle<void> sleeper = rt->spawn(sleep_long());
  JoinHandle<int> done = rt->spawn(answer_after(5, 0ms));
  EXPECT_EQ(done.wait(), 5);
  rt->shutdown();
  // The sleeper had an hour to go, so shutdown has to answer its handle with an exception;
  // otherwise this wait would not return.
  EXPECT_THROW(sleeper.wait(), TaskAbandoned);
  rt->shutdown();  // idempotent
  rt.reset();
}

asio::awaitable<void> block_on_inside(Runtime& rt) {
  rt.block_on(answer_after(1, 0ms));
  co_return;
}
asio::awaitable<void> wait_inside(Runtime& rt) {
  JoinHandle<int> h = rt.spawn(answer_after(1, 0ms));
  h.wait();
  co_return;
}

TEST(RuntimeDeathTest, BlockingCallsOnAWorkerAbort) {
  // This style starts the test program afresh for the dying child instead of continuing from a
  // plain fork, which would carry over only the calling thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Runtime rt;
        rt.spawn(block_on_inside(rt)).wait();
      },
      "Runtime::block_on must not be called on a runtime worker thread");
  EXPECT_DEATH(
      {
        Runtime rt;
        rt.spawn(wait_inside(rt)).wait();
      },
      "JoinHandle::wait must not be called on a runtime worker thread");
}

// Where a task on the socket thread runs: before and after a timer, after a blocking job, the
// blocking job's own thread, and whether the runtime counts it as a worker.
struct SocketThreadSeen {
  std::vector<std::thread::id> threads;
  bool counts_as_worker = false;
};

asio::awaitable<SocketThreadSeen> on_socket_thread(Runtime& rt) {
  SocketThreadSeen seen;
  seen.threads.push_back(std::this_thread::get_id());
  co_await sleep_for(1ms);
  seen.threads.push_back(std::this_thread::get_id());
  auto job = rt.spawn_blocking([] { return std::this_thread::get_id(); });
  const std::thread::id blocking = co_await std::move(job);
  seen.threads.push_back(std::this_thread::get_id());
  // The test reads this list by position: 0 at the start, 1 after the timer, 2 after the blocking
  // job, 3 the job's own thread.
  seen.threads.push_back(blocking);
  seen.counts_as_worker = rt.is_worker_thread();
  co_return seen;
}

// Blocks the caller until the completion handler has filled the promise, and rethrows what the
// task threw. It must not be called on the socket thread, which would then wait for a handler only
// it can run.
SocketThreadSeen run_on_socket_thread(Runtime& rt) {
  std::promise<SocketThreadSeen> answer;
  asio::co_spawn(rt.socket_executor(), on_socket_thread(rt), [&answer](std::exception_ptr e, SocketThreadSeen seen) {
    if (e) {
      answer.set_exception(e);
    } else {
      answer.set_value(std::move(seen));
    }
  });
  return answer.get_future().get();
}

TEST(RuntimeTest, TheSocketThreadRunsItsTasksOnOneThreadOfItsOwn) {
  Runtime rt(RuntimeOptions{.workers = 2});
  const SocketThreadSeen first = run_on_socket_thread(rt);
  const SocketThreadSeen again = run_on_socket_thread(rt);
  const std::thread::id loop = first.threads[0];
  EXPECT_EQ(first.threads[1], loop);
  EXPECT_EQ(first.threads[2], loop) << "a blocking job resumes its task on the socket thread";
  EXPECT_NE(first.threads[3], loop) << "blocking work runs on the blocking pool";
  EXPECT_EQ(again.threads[0], loop) << "one thread for every use";
  EXPECT_TRUE(first.counts_as_worker) << "nothing may block there";
  EXPECT_NE(rt.spawn(current_thread()).wait(), loop) << "the workers are other threads";
  // What needs its handlers one after the other may go without a strand there, and only there.
  EXPECT_TRUE(runs_on_one_thread(rt.socket_executor()));
  EXPECT_FALSE(runs_on_one_thread(rt.executor())) << "the workers are several threads";
  // A strand also runs its handlers one at a time, but it is a different executor wrapped around
  // the socket one, and the answer for it is expected to be no.
  EXPECT_FALSE(runs_on_one_thread(asio::make_strand(rt.socket_executor())));
  asio::io_context other(1);
  EXPECT_FALSE(runs_on_one_thread(other.get_executor())) << "nobody said which threads run it";
  // A task still suspended on it is dropped by shutdown, which then returns.
  asio::co_spawn(rt.socket_executor(), sleep_long(), asio::detached);
  rt.shutdown();
}

TEST(RuntimeTest, WorkerCountHasAFloorOfTwo) {
  Runtime one(RuntimeOptions{.workers = 1});
  EXPECT_EQ(one.worker_count(), 2u);
  Runtime five(RuntimeOptions{.workers = 5});
  EXPECT_EQ(five.worker_count(), 5u);
}

// A runtime whose workers start later: its socket thread serves at once, tasks for the workers
// wait in the queue until start(), and one that never starts still shuts down.
TEST(RuntimeTest, WorkersMadeToStartLaterRunQueuedTasksOnceStarted) {
  Runtime rt(RuntimeOptions{.workers = 3, .start_later = true});
  EXPECT_EQ(rt.worker_count(), 0u);
  auto queued = rt.spawn(answer_after(7, 0ms));
  std::promise<std::thread::id> on_socket;
  // Getting this answer before start() proves the socket thread already serves its queue while the
  // worker count is still 0.
  asio::post(rt.socket_executor(), [&] { on_socket.set_value(std::this_thread::get_id()); });
  EXPECT_NE(on_socket.get_future().get(), std::this_thread::get_id()) << "the socket thread needs no workers";
  EXPECT_FALSE(queued.finished()) << "no worker has run it yet";
  rt.start();
  // The second call must add nothing: the count checked next stays 3 instead of becoming 6.
  rt.start();
  EXPECT_EQ(rt.worker_count(), 3u) << "started once";
  EXPECT_EQ(queued.wait(), 7);
  rt.shutdown();

  Runtime never(RuntimeOptions{.workers = 2, .start_later = true});
  never.shutdown();
  never.start();
  EXPECT_EQ(never.worker_count(), 0u) << "nothing starts after shutdown";

  Runtime waited(RuntimeOptions{.workers = 2, .start_later = true});
  EXPECT_EQ(waited.block_on(answer_after(5, 0ms)), 5) << "waiting for a task starts the workers";
}

TEST(RuntimeTest, SleepForWaitsAtLeastItsDuration) {
  Runtime rt;
  auto start = std::chrono::steady_clock::now();
  rt.block_on(sleep_for(20ms));
  // Only the lower bound is checked, since a busy machine may wake the task later. The steady
  // clock keeps a change of the system time from disturbing the measurement.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
}

}  // namespace
}  // namespace orvane
