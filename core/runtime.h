// Runtime: the asynchronous runtime (worker pool running tasks and timers, plus a pool for
// blocking work); any thread may spawn on it, only plain threads may block on it (see each call).
//
// Tasks are C++20 coroutines returning `asio::awaitable<T>`. They run on the worker threads and
// may resume on any of them after each co_await. Blocking calls (file digests, folder swaps,
// archives, system queries, curl transfers, process waits, dialogs) never run on a worker: wrap
// them in `spawn_blocking`. Everything that waits on the runtime (tasks, primitives with waiting
// tasks) must be finished or destroyed before `shutdown`. Tests shut a runtime down; the program
// ends its process without stopping its runtime.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/wait_queue.h"

namespace orvane {

// The error a waiter sees when its task, blocking job or loop work was dropped without running
// to its end (the runtime or the event loop stopped first).
class TaskAbandoned : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The text of a captured exception: what() of a std::exception, else "unknown exception".
std::string exception_text(const std::exception_ptr& e);

struct RuntimeOptions {
  // Worker threads running tasks; 0 means one per hardware thread. Never fewer than 2.
  std::size_t workers = 0;
  // The blocking pool starts threads on demand up to this many (then work queues) and lets a
  // thread go after it has been idle for `blocking_keep_alive`.
  std::size_t max_blocking_threads = 64;
  std::chrono::milliseconds blocking_keep_alive{10'000};
  // Receives the exception of a task started with `detach` that throws. Called on a worker.
  // Default: one line on standard error.
  std::function<void(std::exception_ptr)> on_detached_exception{};
  // The workers start at start() rather than with the runtime, for a process that has something
  // to answer before it needs them; tasks started until then wait in the queue.
  bool start_later = false;
};

namespace detail {

class BlockingPool;

// Aborts the process when the calling thread is a worker of any runtime: blocking it there
// could stall every task (and deadlock when the awaited task needs that worker).
void forbid_on_worker(const char* what);

template <class T>
using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// The result slot of one task or job: filled once (value or exception), taken once, awaited by a
// task or waited for by a plain thread.
template <class T>
class TaskState final : public WaitQueue {
 public:
  // The first of set_value / set_exception wins; later calls do nothing.
  void set_value(Stored<T> v) {
    std::lock_guard lock(mutex);
    if (done_) return;
    value_.emplace(std::move(v));
    done_locked();
  }
  void set_exception(std::exception_ptr e) {
    std::lock_guard lock(mutex);
    if (done_) return;
    error_ = std::move(e);
    done_locked();
  }
  bool finished() const {
    std::lock_guard lock(mutex);
    return done_;
  }

  static asio::awaitable<T> join(std::shared_ptr<TaskState> self) {
    TaskState* raw = self.get();
    asio::awaitable<Wake> op = self->wait([raw] { return raw->done_; }, std::nullopt);
    Wake why = co_await std::move(op);
    if (why != Wake::ready) throw asio::system_error(asio::error::operation_aborted);
    co_return self->take();
  }

  T take_blocking() {
    {
      std::unique_lock lock(mutex);
      finished_cv_.wait(lock, [this] { return done_; });
    }
    return take();
  }

 private:
  void done_locked() {
    done_ = true;
    wake_all();
    finished_cv_.notify_all();
  }

  T take() {
    std::unique_lock lock(mutex);
    if (taken_) throw std::logic_error("the task's result was already taken");
    taken_ = true;
    // The state lets go of the exception: from here the thread that took it holds it alone.
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
    if constexpr (!std::is_void_v<T>) {
      T v = std::move(*value_);
      value_.reset();
      return v;
    }
  }

  std::optional<Stored<T>> value_;
  std::exception_ptr error_;
  bool done_ = false;
  bool taken_ = false;
  std::condition_variable finished_cv_;
};

// Sets `state` to TaskAbandoned when destroyed before the state was filled: a task frame torn
// down at shutdown, or a job dropped by a stopped pool or loop, still answers its waiter.
template <class T>
class AnswerOnExit {
 public:
  AnswerOnExit(std::shared_ptr<TaskState<T>> state, const char* why) : state_(std::move(state)), why_(why) {}
  AnswerOnExit(AnswerOnExit&& o) noexcept : state_(std::move(o.state_)), why_(o.why_) {}
  AnswerOnExit& operator=(AnswerOnExit&&) = delete;
  ~AnswerOnExit() {
    if (state_) state_->set_exception(std::make_exception_ptr(TaskAbandoned(why_)));
  }
  TaskState<T>& state() { return *state_; }

 private:
  std::shared_ptr<TaskState<T>> state_;
  const char* why_;
};

// Runs `fn` into `state`, capturing its exception; the callable handed to a pool or a loop.
template <class F, class T = std::invoke_result_t<F&>>
class StateJob {
 public:
  StateJob(std::shared_ptr<TaskState<T>> state, F fn, const char* why)
      : answer_(std::move(state), why), fn_(std::move(fn)) {}
  StateJob(StateJob&&) noexcept = default;

  void operator()() {
    std::exception_ptr error;
    try {
      if constexpr (std::is_void_v<T>) {
        fn_();
        answer_.state().set_value({});
      } else {
        answer_.state().set_value(fn_());
      }
    } catch (...) {
      error = std::current_exception();
    }
    // Published only after the catch has ended, so that the thread taking the exception holds
    // the last reference to it (see TaskState::take).
    if (error) answer_.state().set_exception(std::move(error));
  }

 private:
  AnswerOnExit<T> answer_;
  F fn_;
};

template <class T>
asio::awaitable<void> drive_task(asio::awaitable<T> task, std::shared_ptr<TaskState<T>> state) {
  AnswerOnExit<T> answer(state, "the task was dropped before it finished (runtime stopped)");
  std::exception_ptr error;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      state->set_value({});
    } else {
      T value = co_await std::move(task);
      state->set_value(std::move(value));
    }
  } catch (...) {
    error = std::current_exception();
  }
  if (error) state->set_exception(std::move(error));
}

}  // namespace detail

// The handle of a spawned task: its result (value or exception), taken once. Dropping the
// handle does not stop the task. Any thread may hold it; see join and wait for who may take.
template <class T>
class JoinHandle {
 public:
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&&) noexcept = default;
  JoinHandle(const JoinHandle&) = delete;
  JoinHandle& operator=(const JoinHandle&) = delete;

  // From a task: waits for the result without holding a thread and rethrows the task's
  // exception. Throws std::logic_error when the result was already taken.
  asio::awaitable<T> join() { return detail::TaskState<T>::join(state_); }
  // From a plain thread (never a worker: aborts there): blocks until the result is there.
  T wait() {
    detail::forbid_on_worker("JoinHandle::wait");
    return state_->take_blocking();
  }
  bool finished() const { return state_->finished(); }

 private:
  std::shared_ptr<detail::TaskState<T>> state_;
};

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  // Calls shutdown().
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The workers' executor, for I/O objects (sockets, timers) and co_spawn. Any thread.
  asio::any_io_executor executor() const;
  std::size_t worker_count() const { return workers_.size(); }

  // Starts the workers of a runtime made with RuntimeOptions::start_later. Idempotent, any
  // thread; nothing after shutdown().
  void start();

  // The executor of one thread of its own (made on first use), for socket servers that answer
  // most requests at once: a connection's reads, answers and writes then stay on that thread,
  // where the workers' shared loop would hand every completed read to another thread. What runs
  // on it must not block, as on the workers, and it counts as a worker. Any thread.
  asio::any_io_executor socket_executor();

  // Starts `task` on the workers. Any thread. The handle answers exactly once: the task's value,
  // its exception, or TaskAbandoned when the runtime stopped before the task ended.
  template <class T>
  JoinHandle<T> spawn(asio::awaitable<T> task) {
    auto state = std::make_shared<detail::TaskState<T>>();
    asio::co_spawn(executor(), detail::drive_task(std::move(task), state), asio::detached);
    return JoinHandle<T>(std::move(state));
  }

  // Starts `task` with nobody waiting for it. Any thread. An exception it throws goes to
  // RuntimeOptions::on_detached_exception.
  void detach(asio::awaitable<void> task);

  // From a task: runs fn() on the blocking pool and resumes the task on its own executor with
  // fn's result, or rethrows fn's exception. fn starts when the awaitable is awaited. A task
  // whose wait is cancelled throws operation_aborted; fn still runs to its end.
  template <class F, class R = std::invoke_result_t<F&>>
  asio::awaitable<R> spawn_blocking(F fn) {
    auto state = std::make_shared<detail::TaskState<R>>();
    submit_blocking(detail::StateJob<F>(state, std::move(fn), "the blocking pool stopped before the job ran"));
    co_return co_await detail::TaskState<R>::join(std::move(state));
  }

  // From a plain thread only (aborts on a worker): runs `task` on the workers and waits for it;
  // rethrows its exception.
  template <class T>
  T block_on(asio::awaitable<T> task) {
    detail::forbid_on_worker("Runtime::block_on");
    start();  // waiting on workers that never start would never end
    return spawn(std::move(task)).wait();
  }

  // True on this runtime's worker threads / blocking-pool threads.
  bool is_worker_thread() const;
  bool is_blocking_thread() const;

  // Stops the workers and the blocking pool and waits for their threads: blocking jobs already
  // running finish first, queued ones are dropped; tasks still suspended are destroyed and
  // their handles answer TaskAbandoned. Idempotent; from a plain thread only (aborts on a worker
  // or blocking thread). After it nothing may use the runtime.
  void shutdown();

 private:
  void start_workers(std::size_t count);
  void submit_blocking(std::move_only_function<void()> job);

  void run_worker(asio::io_context& io);

  std::unique_ptr<asio::io_context> io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> workers_;
  std::mutex socket_mutex_;
  std::unique_ptr<asio::io_context> socket_io_;  // guarded by socket_mutex_ until shutdown
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> socket_work_;
  std::thread socket_thread_;
  std::unique_ptr<detail::BlockingPool> blocking_;
  std::shared_ptr<const std::function<void(std::exception_ptr)>> on_detached_exception_;
  std::mutex shutdown_mutex_;
  std::size_t worker_target_ = 0;
  bool stopped_ = false;
};

// True when every handler of `executor` runs on one and the same thread (a runtime's socket
// executor): what runs only on it is serialised already and needs no strand. False for any
// other executor, strands included.
bool runs_on_one_thread(const asio::any_io_executor& executor);

// From a task: suspends it for `d` without holding a thread. A cancelled wait throws
// asio::system_error (operation_aborted).
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

}  // namespace orvane
