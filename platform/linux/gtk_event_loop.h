// GtkEventLoop: hands work from any thread to the GTK main loop (the thread that made it) and
// runs it there in posting order; any thread may post, and call_on_loop waits for one result.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <type_traits>
#include <utility>

namespace orvane::platform::gtk {

namespace detail {
struct LoopQueue;
}

class GtkEventLoop {
 public:
  // On the main thread, after GTK is initialised: the calling thread becomes the loop's
  // thread, and work runs from the default main context.
  GtkEventLoop();
  // Closes the loop (see close()).
  ~GtkEventLoop();
  GtkEventLoop(const GtkEventLoop&) = delete;
  GtkEventLoop& operator=(const GtkEventLoop&) = delete;

  // Any thread: queues `work` for the loop's thread; it never runs inline, also when posted
  // from the loop's own thread. Work posted after close() is destroyed at once without running.
  // Work that throws is logged and the loop goes on.
  void post(std::move_only_function<void()> work);

  // True on the loop's thread.
  bool is_loop_thread() const;

  // Loop thread: destroys the queued work without running it and refuses later work, so that
  // nobody waits for a loop that no longer runs. Idempotent; the destructor calls it, so the
  // object is destroyed on the loop's thread too.
  void close();
  bool closed() const;

  // Runs fn() on the loop's thread and waits for its result: at once on the loop's thread,
  // else through post(). `fallback` is the answer when the loop dropped the work (closed); an
  // exception from fn reaches the caller.
  template <class F, class R = std::invoke_result_t<F&>>
  R call_on_loop(F fn, R fallback) {
    if (is_loop_thread()) return fn();
    auto promise = std::make_shared<std::promise<R>>();
    auto answer = promise->get_future();
    // The work holds the only reference: work dropped unrun breaks the promise.
    post([promise = std::move(promise), fn = std::move(fn)]() mutable {
      try {
        promise->set_value(fn());
      } catch (...) {
        promise->set_exception(std::current_exception());
      }
    });
    try {
      return answer.get();
    } catch (const std::future_error&) {
      return fallback;  // dropped without running: the promise broke
    }
  }

  // Any thread: a handle that keeps the queue alive, for work that may outlive this object
  // (answers to the page). Posting through it after close() drops the work as above.
  class Poster {
   public:
    Poster() = default;
    void post(std::move_only_function<void()> work) const;
    bool is_loop_thread() const;
    explicit operator bool() const { return queue_ != nullptr; }

   private:
    friend class GtkEventLoop;
    explicit Poster(std::shared_ptr<detail::LoopQueue> q) : queue_(std::move(q)) {}
    std::shared_ptr<detail::LoopQueue> queue_;
  };
  Poster poster() const { return Poster(queue_); }

 private:
  struct Watch;
  std::shared_ptr<detail::LoopQueue> queue_;
  std::unique_ptr<Watch> watch_;  // the main-context source that runs the queue
};

}  // namespace orvane::platform::gtk
