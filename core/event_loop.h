// EventLoop: the one way other threads hand work to the main (interface) thread; any thread may
// post to it. ThreadEventLoop is a stand-in that runs the work on a thread of its own (tests).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>

#include <asio/awaitable.hpp>

#include "core/runtime.h"

namespace orvane {

class EventLoop {
 public:
  virtual ~EventLoop() = default;

  // Any thread: queues `work` to run on the loop's thread, in posting order. Work that the loop
  // can no longer run (it has stopped) is destroyed without running.
  virtual void post(std::move_only_function<void()> work) = 0;
  // True on the loop's own thread.
  virtual bool is_loop_thread() const = 0;
};

// From a task: runs fn() on the loop's thread and resumes the task on its own executor with
// fn's result or exception; TaskAbandoned when the loop dropped the work.
template <class F, class R = std::invoke_result_t<F&>>
asio::awaitable<R> run_on_loop(EventLoop& loop, F fn) {
  auto state = std::make_shared<detail::TaskState<R>>();
  loop.post(detail::StateJob<F>(state, std::move(fn), "the event loop stopped before the work ran"));
  co_return co_await detail::TaskState<R>::join(std::move(state));
}

// From a plain thread (aborts on a runtime worker; use run_on_loop there): runs fn() on the
// loop's thread and waits for its result or exception. On the loop's thread fn runs at once.
template <class F, class R = std::invoke_result_t<F&>>
R invoke_and_wait(EventLoop& loop, F fn) {
  if (loop.is_loop_thread()) return fn();
  detail::forbid_on_worker("invoke_and_wait");
  auto state = std::make_shared<detail::TaskState<R>>();
  loop.post(detail::StateJob<F>(state, std::move(fn), "the event loop stopped before the work ran"));
  return state->take_blocking();
}

class ThreadEventLoop final : public EventLoop {
 public:
  ThreadEventLoop();
  // Calls stop().
  ~ThreadEventLoop() override;

  void post(std::move_only_function<void()> work) override;
  bool is_loop_thread() const override;

  // Runs the work already queued, then ends the loop's thread; later posts are dropped.
  // Idempotent; not from the loop's own thread.
  void stop();

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> queue_;
  bool stopping_ = false;
  std::thread thread_;
  std::thread::id thread_id_;
};

}  // namespace orvane
