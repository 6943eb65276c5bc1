#include "platform/linux/gtk_event_loop.h"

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
  bool scheduled = false;                             // guarded by mutex: a drain source is attached
  bool closed = false;                                // guarded by mutex
};

}  // namespace detail

namespace {

using detail::LoopQueue;

void run_guarded(std::move_only_function<void()>& work) {
  try {
    work();
  } catch (const std::exception& e) {
    log("error", "shell", std::string("work on the main loop failed: ") + e.what());
  } catch (...) {
    log("error", "shell", "work on the main loop failed with an unknown exception");
  }
}

gboolean drain(gpointer data) {
  auto& queue = **static_cast<std::shared_ptr<LoopQueue>*>(data);
  std::deque<std::move_only_function<void()>> batch;
  {
    std::lock_guard lock(queue.mutex);
    batch.swap(queue.work);
    queue.scheduled = false;
  }
  // Work posted while this batch runs goes to the next drain, after whatever GTK has queued
  // meanwhile, so a task that re-posts itself cannot starve drawing and input.
  for (auto& work : batch) run_guarded(work);
  return G_SOURCE_REMOVE;
}

void release_queue(gpointer data) { delete static_cast<std::shared_ptr<LoopQueue>*>(data); }

void post_to(const std::shared_ptr<LoopQueue>& queue, std::move_only_function<void()> work) {
  bool attach = false;
  {
    std::lock_guard lock(queue->mutex);
    if (!queue->closed) {
      queue->work.push_back(std::move(work));
      attach = !queue->scheduled;
      queue->scheduled = true;
    }
  }
  // Refused work (if any) is destroyed here, outside the lock, when `work` goes out of scope.
  if (!attach) return;
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, drain, new std::shared_ptr<LoopQueue>(queue), release_queue);
  g_source_attach(source, queue->context);
  g_source_unref(source);
}

}  // namespace

GtkEventLoop::GtkEventLoop() : queue_(std::make_shared<LoopQueue>()) {
  queue_->context = g_main_context_default();
  queue_->thread = std::this_thread::get_id();
}

GtkEventLoop::~GtkEventLoop() { close(); }

void GtkEventLoop::post(std::move_only_function<void()> work) { post_to(queue_, std::move(work)); }

bool GtkEventLoop::is_loop_thread() const { return std::this_thread::get_id() == queue_->thread; }

void GtkEventLoop::close() {
  std::deque<std::move_only_function<void()>> dropped;
  {
    std::lock_guard lock(queue_->mutex);
    queue_->closed = true;
    dropped.swap(queue_->work);
  }
  // Destroyed here, outside the lock: waiting callers see their promise break.
}

bool GtkEventLoop::closed() const {
  std::lock_guard lock(queue_->mutex);
  return queue_->closed;
}

void GtkEventLoop::Poster::post(std::move_only_function<void()> work) const {
  if (queue_) post_to(queue_, std::move(work));
}

bool GtkEventLoop::Poster::is_loop_thread() const {
  return queue_ && std::this_thread::get_id() == queue_->thread;
}

}  // namespace orvane::platform::gtk
