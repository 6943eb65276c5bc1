/*
 * Runs posted work one item at a time on a thread owned by the loop. One mutex guards the queue
 * and the stop flag; post adds at the back and run takes from the front. After stop sets the flag,
 * new posts are refused, the queue is drained and the thread is joined.
 */
#include "core/event_loop.h"

#include <cstdio>
#include <cstdlib>

namespace orvane {

ThreadEventLoop::ThreadEventLoop() {
  std::lock_guard lock(mutex_);
  thread_ = std::thread([this] { run(); });
  thread_id_ = thread_.get_id();
}

ThreadEventLoop::~ThreadEventLoop() { stop(); }

void ThreadEventLoop::post(std::move_only_function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    if (!stopping_) {
      queue_.push_back(std::move(work));
      cv_.notify_one();
      return;
    }
  }
  // Refused: destroyed here, outside the lock.
  work = nullptr;
}

bool ThreadEventLoop::is_loop_thread() const { return std::this_thread::get_id() == thread_id_; }

void ThreadEventLoop::stop() {
  // A thread cannot join itself.
  if (is_loop_thread()) {
    std::fputs("orvane: ThreadEventLoop::stop must not be called on the loop's thread\n", stderr);
    std::abort();
  }
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    cv_.notify_one();
  }
  if (thread_.joinable()) thread_.join();
}

void ThreadEventLoop::run() {
  // Waits until the constructor has recorded the thread id.
  std::unique_lock lock(mutex_);
  for (;;) {
    cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and everything queued has run
    auto work = std::move(queue_.front());
    queue_.pop_front();
    // Unlocked while the work runs, so the work may post more.
    lock.unlock();
    try {
      work();
    } catch (...) {
      std::fprintf(stderr, "orvane: event-loop work failed: %s\n", exception_text(std::current_exception()).c_str());
    }
    // Destroyed before relocking, since destructors of captured objects may post too.
    work = nullptr;
    lock.lock();
  }
}

}  // namespace orvane
