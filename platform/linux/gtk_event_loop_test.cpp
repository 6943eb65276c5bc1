/*
 * Checks the loop's promises: posted work runs later, in order and on the loop's thread, failures
 * stay contained, and closing releases whoever waits. The thread running a test constructs the
 * loop and so becomes its thread. No main loop runs here, so the test turns the default main
 * context by hand. A thread blocked in call_on_loop therefore gets its answer only once the test
 * turns or closes the loop, and joining it has to come after that.
 */
#include "platform/linux/gtk_event_loop.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace orvane::platform::gtk {
namespace {

// Turns the main context (this test's thread is the loop's thread) until `done` holds; the
// deadline only keeps a broken build from hanging.
void turn_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    // A failed ASSERT leaves only this helper; the calling test carries on.
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the loop never got there";
    // FALSE makes the turn non-blocking, so `done` and the deadline are looked at again even when
    // no source is ready.
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::yield();
  }
}

// Runs whatever is queued now.
void turn_pending() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

TEST(GtkEventLoop, WorkRunsLaterOnTheLoopThreadInPostingOrder) {
  GtkEventLoop loop;
  const auto loop_thread = std::this_thread::get_id();
  std::mutex mutex;
  std::vector<int> order;
  std::vector<std::vector<int>> per_thread(3);
  bool all_on_loop = true;

  loop.post([&] { order.push_back(1); });
  loop.post([&] { order.push_back(2); });
  EXPECT_TRUE(order.empty()) << "posting from the loop thread must not run the work inline";

  std::vector<std::thread> posters;
  for (int t = 0; t < 3; ++t) {
    posters.emplace_back([&, t] {
      EXPECT_FALSE(loop.is_loop_thread());
      for (int i = 0; i < 200; ++i) {
        loop.post([&, t, i] {
          std::lock_guard lock(mutex);
          all_on_loop = all_on_loop && std::this_thread::get_id() == loop_thread;
          per_thread[t].push_back(i);
        });
      }
    });
  }
  // Joining before any turn cannot hang, because post() only queues. By now 2 + 3 * 200 = 602
  // pieces of work are waiting.
  for (auto& p : posters) p.join();
  turn_until([&] {
    std::lock_guard lock(mutex);
    return per_thread[0].size() == 200 && per_thread[1].size() == 200 && per_thread[2].size() == 200;
  });
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_TRUE(all_on_loop);
  // How the three threads interleave is not fixed, so order is checked for each poster separately.
  for (const auto& seen : per_thread) {
    for (int i = 0; i < 200; ++i) ASSERT_EQ(seen[i], i);
  }
}

TEST(GtkEventLoop, CallOnLoopAnswersInlineOnTheLoopAndWaitsElsewhere) {
  GtkEventLoop loop;
  EXPECT_TRUE(loop.is_loop_thread());
  // Nothing turns the loop here, so 7 can only come from running inline.
  EXPECT_EQ(loop.call_on_loop([] { return 7; }, -1), 7);

  std::atomic<int> answer{0};
  std::atomic<bool> threw{false};
  std::thread caller([&] {
    // 42 means it ran on the loop's thread, -2 on a wrong one, and -1 that the work was dropped.
    answer = loop.call_on_loop([&] { return loop.is_loop_thread() ? 42 : -2; }, -1);
    try {
      loop.call_on_loop([]() -> int { throw std::runtime_error("boom"); }, -1);
    } catch (const std::runtime_error&) {
      threw = true;
    }
  });
  // `threw` is set after the first call has returned, so waiting for it covers both calls.
  turn_until([&] { return threw.load(); });
  caller.join();
  EXPECT_EQ(answer, 42);
}

TEST(GtkEventLoop, WorkThatThrowsDoesNotStopTheRest) {
  GtkEventLoop loop;
  bool after = false;
  loop.post([] { throw std::runtime_error("work failed"); });
  // Not a std::exception, so it takes the loop's catch-all branch, unlike the work before it.
  loop.post([] { throw 5; });
  loop.post([&] { after = true; });
  turn_until([&] { return after; });
}

TEST(GtkEventLoop, ClosedLoopDropsWorkAndReleasesWaiters) {
  auto loop = std::make_unique<GtkEventLoop>();
  const auto poster = loop->poster();
  bool ran = false;
  auto token = std::make_shared<int>(0);
  // The queued lambda holds a second reference to `token`; the count falls back to 1 only when
  // that lambda is destroyed.
  loop->post([&ran, token] { ran = true; });

  std::atomic<bool> waiting{false};
  std::atomic<int> answer{0};
  std::thread caller([&] {
    waiting = true;
    answer = loop->call_on_loop([] { return 1; }, -1);
  });
  while (!waiting) std::this_thread::yield();
  // The caller's request may or may not be queued yet; either way it must not wait for ever.
  loop->close();
  caller.join();
  // Both orders give -1: a request queued before close() is destroyed there, a later one is
  // refused, and either way its promise breaks.
  EXPECT_EQ(answer, -1);
  EXPECT_TRUE(loop->closed());
  EXPECT_EQ(token.use_count(), 1) << "queued work is destroyed when the loop closes";

  loop->post([&ran] { ran = true; });
  poster.post([&ran] { ran = true; });
  loop.reset();
  // The loop object is gone, but the poster shares ownership of the closed queue, so this post is
  // still valid and is dropped.
  poster.post([&ran] { ran = true; });
  turn_pending();
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace orvane::platform::gtk
