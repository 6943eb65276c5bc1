// Desktop notifications through the freedesktop notification service (libnotify), on a thread
// of their own with its own main context: the blocking calls to the service run there, and the
// service's clicks and closes are delivered there.
#include <libnotify/notify.h>

#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "core/error_codes.h"
#include "platform/linux/gtk_internal.h"

namespace orvane::platform::gtk {

// A request travels from show() on the caller's thread, as a heap-allocated Task, to show_here()
// on the notification thread, and its Status comes back through the Task's promise. live_ needs no
// lock because only that thread touches it.
class Notifier {
 public:
  Notifier() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
    thread_ = std::thread([this] {
      // This has to come before any use of the library on this thread: D-Bus signals go to the
      // context that is the thread's default when the proxy is created, and only context_ is run
      // here.
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      for (NotifyNotification* n : live_) g_object_unref(n);
      live_.clear();
      g_main_context_pop_thread_default(context_);
    });
  }

  ~Notifier() {
    g_main_context_invoke(
        context_,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    // The thread uses both loop_ and context_ until it returns, so the join has to come before the
    // two unrefs.
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  Status show(const DesktopNotice& notice, std::function<void()> on_click) {
    auto task = std::make_unique<Task>();
    task->self = this;
    task->notice = notice;
    task->on_click = std::move(on_click);
    // Taken before the hand-over: once released, the task belongs to the context and may be run
    // and deleted before this function goes on.
    auto answer = task->promise.get_future();
    g_main_context_invoke_full(
        context_, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* t = static_cast<Task*>(data);
          t->promise.set_value(t->self->show_here(*t));
          return G_SOURCE_REMOVE;
        },
        task.release(), [](gpointer data) { delete static_cast<Task*>(data); });
    // The service's own call times out after about 25 s.
    if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      // Giving up ends only the wait. The task stays with the context, so the notice may still
      // appear later.
      return fail(codes::kSystem, "the notification service did not answer");
    }
    // A task deleted before it set a value breaks its promise, and get() then throws future_error.
    try {
      return answer.get();
    } catch (const std::future_error&) {
      return fail(codes::kSystem, "the notification thread has stopped");
    }
  }

 private:
  struct Task {
    // The callback in show() captures nothing and receives a single pointer, so the task carries
    // its Notifier along.
    Notifier* self = nullptr;
    DesktopNotice notice;
    std::function<void()> on_click;
    std::promise<Status> promise;
  };

  // Owned by the notification's action, whose free function deletes it together with the
  // notification.
  struct Click {
    std::function<void()> on_click;
  };

  // Turns "a < b" into "a &lt; b", for instance. The library allocates the result, so it is copied
  // and then freed with g_free.
  static std::string escaped(const std::string& text) {
    gchar* e = g_markup_escape_text(text.c_str(), static_cast<gssize>(text.size()));
    std::string out(e);
    g_free(e);
    return out;
  }

  // A null list, as when the service gives no answer, counts as not having the capability. The
  // list and its strings both belong to the caller.
  static bool server_has(const char* capability) {
    bool found = false;
    GList* caps = notify_get_server_caps();
    for (GList* c = caps; c != nullptr; c = c->next) {
      if (g_strcmp0(static_cast<const char*>(c->data), capability) == 0) found = true;
    }
    g_list_free_full(caps, g_free);
    return found;
  }

  // The click callback runs on the notification thread, so a slow one holds up later notices.
  static void on_action(NotifyNotification*, char*, gpointer data) {
    auto* click = static_cast<Click*>(data);
    if (click->on_click) click->on_click();
  }

  static void on_closed(NotifyNotification* n, gpointer data) {
    auto* self = static_cast<Notifier*>(data);
    // Only a notification still in live_ gives up a reference, so the one held for the set is
    // dropped once.
    if (self->live_.erase(n) > 0) g_object_unref(n);
  }

  // Notification thread.
  Status show_here(Task& task) {
    // The library is started once per process, under the app id of the first notice; each
    // notification then sets its own app name below.
    if (!notify_is_initted() && !notify_init(task.notice.app_id.c_str())) {
      return fail(codes::kSystem, "the notification library could not start");
    }
    // Servers that read markup get the texts escaped, so they show exactly as given.
    const bool markup = server_has("body-markup");
    const std::string title = markup ? escaped(task.notice.title) : task.notice.title;
    const std::string body = markup ? escaped(task.notice.body) : task.notice.body;
    NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), nullptr);
    notify_notification_set_app_name(n, task.notice.app_id.c_str());
    notify_notification_set_hint(n, "suppress-sound", g_variant_new_boolean(TRUE));
    notify_notification_set_hint(n, "desktop-entry", g_variant_new_string(task.notice.app_id.c_str()));
    // Without the "actions" capability the notice is still shown, but the callback is dropped.
    // "default" is the action key the service reports for a click on the notice itself.
    if (task.on_click && server_has("actions")) {
      auto* click = new Click{std::move(task.on_click)};
      notify_notification_add_action(n, "default", "Open", &Notifier::on_action, click,
                                     [](gpointer data) { delete static_cast<Click*>(data); });
    }
    GError* error = nullptr;
    if (!notify_notification_show(n, &error)) {
      // The message is copied first because g_clear_error frees it. Dropping the notification
      // afterwards also frees its Click.
      std::string why = error != nullptr ? error->message : "unknown error";
      g_clear_error(&error);
      g_object_unref(n);
      return fail(codes::kSystem, why);
    }
    // Kept until the service closes it, so that its click can still arrive.
    live_.insert(n);
    // The close signal is dispatched by this thread's own loop, which resumes only after this
    // function returns, so connecting after the show misses nothing.
    g_signal_connect(n, "closed", G_CALLBACK(&Notifier::on_closed), this);
    return {};
  }

  GMainContext* context_;
  GMainLoop* loop_;
  std::thread thread_;
  // Each entry holds the reference from notify_notification_new, dropped by on_closed or when the
  // thread ends.
  std::set<NotifyNotification*> live_;  // notification thread
};

Status GtkShell::show_notification(const DesktopNotice& notice, std::function<void()> on_click) {
  // show() can block for up to 30 seconds, which would freeze every window if it ran on the main
  // thread.
  if (impl_->loop.is_loop_thread()) return fail(codes::kSystem, "notifications cannot wait on the main thread");
  std::shared_ptr<Notifier> notifier;
  {
    // The lock covers only making and copying the pointer, not the wait. The local copy keeps the
    // Notifier alive if shutdown() resets the shared one during the call.
    std::lock_guard lk(impl_->notifier_mu);
    if (!impl_->notifier) impl_->notifier = std::make_shared<Notifier>();
    notifier = impl_->notifier;
  }
  return notifier->show(notice, std::move(on_click));
}

}  // namespace orvane::platform::gtk
