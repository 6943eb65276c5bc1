/*
 * Exercises the loop from plain threads, from coroutine tasks and from its own thread. It covers
 * posting order, the way results and exceptions travel back to the caller, and what waiters get
 * once the loop has stopped. The tests read data written by posted work after stop or a completed
 * wait, which is what makes reading it without a lock possible.
 */
#include "core/event_loop.h"

#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace orvane {
namespace {

TEST(ThreadEventLoopTest, PostedWorkRunsOnTheLoopThreadInOrder) {
  ThreadEventLoop loop;
  std::vector<int> order;  // touched only on the loop thread until stop() returns
  std::vector<bool> on_loop;
  std::vector<std::thread> posters;
  // Posts from one thread keep their order even while other threads post too.
  for (int t = 0; t < 3; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        loop.post([&, t, i] {
          // Order between different posters is not fixed, so only one thread's numbers are kept
          // for the comparison.
          if (t == 0) order.push_back(i);
          on_loop.push_back(loop.is_loop_thread());
        });
      }
    });
  }
  for (auto& p : posters) p.join();
  EXPECT_FALSE(loop.is_loop_thread());
  loop.stop();  // runs what is queued first

  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
  // Three posters with 100 items each.
  EXPECT_EQ(on_loop, std::vector<bool>(300, true));
}

TEST(ThreadEventLoopTest, InvokeAndWaitGivesTheResultOrTheException) {
  ThreadEventLoop loop;
  EXPECT_EQ(invoke_and_wait(loop, [&] { return loop.is_loop_thread() ? 5 : -1; }), 5);
  // The exception is thrown on the loop's thread and must surface here, in the waiting one.
  EXPECT_THROW(invoke_and_wait(loop, []() -> int { throw std::runtime_error("no window"); }), std::runtime_error);

  // Called on the loop's own thread it runs at once instead of waiting for itself.
  std::promise<int> nested;
  loop.post([&] { nested.set_value(invoke_and_wait(loop, [] { return 9; })); });
  EXPECT_EQ(nested.get_future().get(), 9);
}

asio::awaitable<std::string> show_window(EventLoop& loop, Runtime& rt) {
  bool on_loop = co_await run_on_loop(loop, [&loop] { return loop.is_loop_thread(); });
  // Taken after the await: the task must be back on its own executor, not left on the loop's
  // thread.
  bool resumed_on_worker = rt.is_worker_thread();
  std::string error;
  try {
    // Also covers a function without a result.
    co_await run_on_loop(loop, []() -> void { throw std::runtime_error("dialog failed"); });
  } catch (const std::runtime_error& e) {
    error = e.what();
  }
  co_return std::string(on_loop ? "on loop" : "off loop") + ", " +
      (resumed_on_worker ? "resumed on worker" : "resumed elsewhere") + ", " + error;
}

TEST(ThreadEventLoopTest, TasksRunWorkOnTheLoopWithoutBlockingAWorker) {
  Runtime rt(RuntimeOptions{.workers = 2});
  ThreadEventLoop loop;
  EXPECT_EQ(rt.block_on(show_window(loop, rt)), "on loop, resumed on worker, dialog failed");
}

asio::awaitable<int> ask_stopped_loop(EventLoop& loop) {
  co_return co_await run_on_loop(loop, [] { return 1; });
}

TEST(ThreadEventLoopTest, WorkAfterStopIsDroppedAndItsWaitersAreAnswered) {
  Runtime rt;
  ThreadEventLoop loop;
  loop.stop();
  loop.stop();  // idempotent
  bool ran = false;
  loop.post([&] { ran = true; });
  // The refused job is destroyed inside post, and that answers the waiter, which would otherwise
  // hang.
  EXPECT_THROW(invoke_and_wait(loop, [] { return 1; }), TaskAbandoned);
  EXPECT_THROW(rt.block_on(ask_stopped_loop(loop)), TaskAbandoned);
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace orvane
