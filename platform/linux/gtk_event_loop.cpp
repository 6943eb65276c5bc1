#include "platform/linux/gtk_event_loop.h"

#include "core/main_thread.h"

#include <glib.h>

#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include "core/log.h"

namespace orvane::platform::gtk {
namespace detail {

struct LoopQueue {
  GMainContext* context = nullptr;
  std::thread::id thread;
  std::mutex mutex;
  std::deque<std::move_only_function<void()>> work;  // guarded by mutex
  bool closed = false;                               // guarded by mutex
};

}  // namespace detail

namespace {

using detail::LoopQueue;

// One source, made and removed on the loop's thread, watches the queue. Other threads only
// touch the queue under its mutex and wake the context, so nothing they share passes through
// GLib's own memory (where race checkers cannot follow it) and posting allocates no source.
struct QueueSource {
  GSource base;
  LoopQueue* queue;
};

bool has_work(LoopQueue& queue) {
  std::lock_guard lock(queue.mutex);
  return !queue.work.empty();
}

void run_guarded(std::move_only_function<void()>& work) {
  try {
    work();
  } catch (const std::exception& e) {
    log("error", "shell", std::string("work on the main loop failed: ") + e.what());
  } catch (...) {
    log("error", "shell", "work on the main loop failed with an unknown exception");
  }
}

gboolean queue_prepare(GSource* source, gint* timeout) {
  *timeout = -1;
  return has_work(*reinterpret_cast<QueueSource*>(source)->queue);
}

gboolean queue_check(GSource* source) { return has_work(*reinterpret_cast<QueueSource*>(source)->queue); }

gboolean queue_dispatch(GSource* source, GSourceFunc, gpointer) {
  LoopQueue& queue = *reinterpret_cast<QueueSource*>(source)->queue;
  std::deque<std::move_only_function<void()>> batch;
  {
    std::lock_guard lock(queue.mutex);
    batch.swap(queue.work);
  }
  // Work posted while this batch runs waits for the next turn of the loop, after whatever GTK
  // has queued meanwhile, so a task that re-posts itself cannot starve drawing and input.
  for (auto& work : batch) run_guarded(work);
  return G_SOURCE_CONTINUE;
}

GSourceFuncs kQueueFuncs = {queue_prepare, queue_check, queue_dispatch, nullptr, nullptr, nullptr};

void post_to(LoopQueue& queue, std::move_only_function<void()> work) {
  bool wake = false;
  {
    std::lock_guard lock(queue.mutex);
    if (!queue.closed) {
      wake = queue.work.empty();
      queue.work.push_back(std::move(work));
    }
  }
  // Refused work (if any) is destroyed here, outside the lock, when `work` goes out of scope.
  if (wake) g_main_context_wakeup(queue.context);
}

}  // namespace

struct GtkEventLoop::Watch {
  GSource* source = nullptr;
};

GtkEventLoop::GtkEventLoop() : queue_(std::make_shared<LoopQueue>()), watch_(std::make_unique<Watch>()) {
  queue_->context = g_main_context_default();
  queue_->thread = std::this_thread::get_id();
  mark_main_thread();
  GSource* source = g_source_new(&kQueueFuncs, sizeof(QueueSource));
  reinterpret_cast<QueueSource*>(source)->queue = queue_.get();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_name(source, "orvane work queue");
  g_source_attach(source, queue_->context);
  watch_->source = source;
}

GtkEventLoop::~GtkEventLoop() {
  close();
  clear_main_thread();
}

void GtkEventLoop::post(std::move_only_function<void()> work) { post_to(*queue_, std::move(work)); }

bool GtkEventLoop::is_loop_thread() const { return std::this_thread::get_id() == queue_->thread; }

void GtkEventLoop::close() {
  ORVANE_ASSERT_MAIN_THREAD();
  std::deque<std::move_only_function<void()>> dropped;
  {
    std::lock_guard lock(queue_->mutex);
    queue_->closed = true;
    dropped.swap(queue_->work);
  }
  // The source goes with the loop: the queue may outlive it in a Poster, the source may not
  // outlive the queue.
  if (watch_->source != nullptr) {
    g_source_destroy(watch_->source);
    g_source_unref(watch_->source);
    watch_->source = nullptr;
  }
  // `dropped` is destroyed here, outside the lock: waiting callers see their promise break.
}

bool GtkEventLoop::closed() const {
  std::lock_guard lock(queue_->mutex);
  return queue_->closed;
}

void GtkEventLoop::Poster::post(std::move_only_function<void()> work) const {
  if (queue_) post_to(*queue_, std::move(work));
}

bool GtkEventLoop::Poster::is_loop_thread() const { return queue_ && std::this_thread::get_id() == queue_->thread; }

}  // namespace orvane::platform::gtk
