#include "core/runtime.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <list>
#include <typeinfo>

namespace orvane {

namespace {

// Which runtime (if any) owns the current thread, as a worker or as a blocking-pool thread.
thread_local const Runtime* tl_worker_of = nullptr;
thread_local const Runtime* tl_blocking_of = nullptr;

[[noreturn]] void die(const char* what, const char* where) {
  std::fprintf(stderr, "orvane: %s must not be called on a %s thread\n", what, where);
  std::fflush(stderr);
  std::abort();
}

// Marks an io_context that one thread alone runs (see runs_on_one_thread).
class OneThreadMark final : public asio::execution_context::service {
 public:
  using key_type = OneThreadMark;
  static asio::execution_context::id id;
  explicit OneThreadMark(asio::execution_context& context) : asio::execution_context::service(context) {}

 private:
  void shutdown() override {}
};

asio::execution_context::id OneThreadMark::id;

void default_detached_exception(std::exception_ptr e) {
  std::fprintf(stderr, "orvane: detached task failed: %s\n", exception_text(e).c_str());
}

}  // namespace

std::string exception_text(const std::exception_ptr& e) {
  if (!e) return "no exception";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown exception";
  }
}

namespace detail {

void forbid_on_worker(const char* what) {
  if (tl_worker_of != nullptr) die(what, "runtime worker");
}

// Threads started on demand for blocking jobs, up to a limit; a thread idle for the keep-alive
// time ends (and is joined by the next submit or by shutdown).
class BlockingPool {
 public:
  using Job = std::move_only_function<void()>;

  BlockingPool(const Runtime* owner, std::size_t max_threads, std::chrono::milliseconds keep_alive)
      : owner_(owner), max_threads_(std::max<std::size_t>(1, max_threads)), keep_alive_(keep_alive) {}
  ~BlockingPool() { shutdown(); }

  // Throws when no thread can run the job (none exists and none can be started); the job is
  // then dropped, as it is after shutdown.
  void submit(Job job) {
    std::vector<std::thread> ended;
    std::exception_ptr no_thread;
    {
      std::lock_guard lock(mutex_);
      if (!stopping_) {
        queue_.push_back(std::move(job));
        if (idle_ >= queue_.size()) {
          cv_.notify_one();
        } else if (threads_.size() < max_threads_) {
          try {
            start_thread_locked();
          } catch (...) {
            // With threads running the job just waits its turn; with none it would wait forever.
            if (threads_.empty()) {
              job = std::move(queue_.back());
              queue_.pop_back();
              no_thread = std::current_exception();
            }
          }
        }
      }
      ended.swap(ended_);
    }
    // A refused job is destroyed here, outside the lock: its waiter learns that it never ran.
    job = nullptr;
    for (auto& t : ended) t.join();
    if (no_thread) std::rethrow_exception(no_thread);
  }

  void shutdown() {
    std::deque<Job> dropped;
    std::list<std::thread> live;
    std::vector<std::thread> ended;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      dropped.swap(queue_);
      live.swap(threads_);
      ended.swap(ended_);
      cv_.notify_all();
    }
    dropped.clear();
    for (auto& t : live) t.join();
    for (auto& t : ended) t.join();
  }

 private:
  void start_thread_locked() {
    threads_.emplace_back();
    auto self = std::prev(threads_.end());
    try {
      // The new thread first takes the lock, so `self` is in place before it looks at it.
      *self = std::thread([this, self] { run(self); });
    } catch (...) {
      threads_.erase(self);
      throw;
    }
  }

  void run(std::list<std::thread>::iterator self) {
    tl_blocking_of = owner_;
    std::unique_lock lock(mutex_);
    for (;;) {
      while (queue_.empty() && !stopping_) {
        ++idle_;
        bool woken = cv_.wait_for(lock, keep_alive_, [this] { return !queue_.empty() || stopping_; });
        --idle_;
        if (!woken) {
          ended_.push_back(std::move(*self));
          threads_.erase(self);
          return;
        }
      }
      if (stopping_) return;
      Job job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
    }
  }

  const Runtime* owner_;
  const std::size_t max_threads_;
  const std::chrono::milliseconds keep_alive_;

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Job> queue_;
  std::list<std::thread> threads_;
  std::vector<std::thread> ended_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace detail

Runtime::Runtime(RuntimeOptions options)
    : io_(std::make_unique<asio::io_context>()),
      on_detached_exception_(std::make_shared<const std::function<void(std::exception_ptr)>>(
          options.on_detached_exception ? std::move(options.on_detached_exception) : default_detached_exception)) {
  std::size_t count = options.workers != 0 ? options.workers : std::thread::hardware_concurrency();
  count = std::max<std::size_t>(2, count);
  blocking_ = std::make_unique<detail::BlockingPool>(this, options.max_blocking_threads, options.blocking_keep_alive);
  work_.emplace(io_->get_executor());
  worker_target_ = count;
  if (options.start_later) return;
  try {
    start();
  } catch (...) {
    shutdown();
    throw;
  }
}

void Runtime::start() {
  std::lock_guard lock(shutdown_mutex_);
  if (stopped_ || !workers_.empty()) return;
  workers_.reserve(worker_target_);
  // A thread that cannot be made throws; those already started are joined by shutdown().
  start_workers(worker_target_);
}

void Runtime::run_worker(asio::io_context& io) {
  tl_worker_of = this;
  for (;;) {
    try {
      io.run();
      return;
    } catch (...) {
      // Task frames keep their own exceptions; this is a handler that threw. Report it and
      // keep the worker serving.
      try {
        (*on_detached_exception_)(std::current_exception());
      } catch (...) {
      }
    }
  }
}

void Runtime::start_workers(std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) workers_.emplace_back([this] { run_worker(*io_); });
}

asio::any_io_executor Runtime::socket_executor() {
  std::lock_guard lock(socket_mutex_);
  if (!socket_io_) {
    // One thread runs it: the loop needs no locking of its own.
    socket_io_ = std::make_unique<asio::io_context>(1);
    asio::make_service<OneThreadMark>(*socket_io_);
    socket_work_.emplace(socket_io_->get_executor());
    socket_thread_ = std::thread([this] { run_worker(*socket_io_); });
  }
  return socket_io_->get_executor();
}

Runtime::~Runtime() { shutdown(); }

asio::any_io_executor Runtime::executor() const { return io_->get_executor(); }

bool Runtime::is_worker_thread() const { return tl_worker_of == this; }
bool Runtime::is_blocking_thread() const { return tl_blocking_of == this; }

void Runtime::detach(asio::awaitable<void> task) {
  asio::co_spawn(executor(), std::move(task), [hook = on_detached_exception_](std::exception_ptr e) {
    if (!e) return;
    try {
      (*hook)(e);
    } catch (...) {
    }
  });
}

void Runtime::submit_blocking(std::move_only_function<void()> job) { blocking_->submit(std::move(job)); }

void Runtime::shutdown() {
  if (tl_worker_of != nullptr) die("Runtime::shutdown", "runtime worker");
  if (tl_blocking_of != nullptr) die("Runtime::shutdown", "blocking-pool");
  std::lock_guard lock(shutdown_mutex_);
  if (stopped_) return;
  stopped_ = true;
  work_.reset();
  io_->stop();
  std::unique_ptr<asio::io_context> socket_io;
  {
    std::lock_guard socket_lock(socket_mutex_);
    socket_io = std::move(socket_io_);
  }
  if (socket_io) {
    socket_work_.reset();
    socket_io->stop();
    socket_thread_.join();
  }
  for (auto& t : workers_) t.join();
  // Jobs still running post their answers to the stopped contexts; they are dropped with them.
  blocking_->shutdown();
  socket_io.reset();
  io_.reset();
}

bool runs_on_one_thread(const asio::any_io_executor& executor) {
  // target<T>() of this asio casts whatever the executor holds: the type is compared first.
  if (!executor || executor.target_type() != typeid(asio::io_context::executor_type)) return false;
  const auto* io = executor.target<asio::io_context::executor_type>();
  return asio::has_service<OneThreadMark>(io->context());
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace orvane
