/*
 * Routes Unix signals to an ordinary handler through GLib signal sources, so the handler runs from
 * the main loop rather than in async-signal context. Table rows give each signal its name and its
 * group's shared handler slot. Installing a handler fills the slot under its mutex, and on_signal
 * reads it back at each arrival.
 */
#include "platform/stop_signals.h"

#include <glib-unix.h>

#include <csignal>
#include <memory>
#include <mutex>

namespace orvane::platform {
namespace {

struct Watch {
  std::mutex mu;
  StopSignalHandler handler;
  bool installed = false;
};

struct Named {
  int number;
  const char* name;
  Watch& (*watch)();
};

Watch& stop_watch() {
  // Never destroyed: a signal may arrive while the process exits.
  static Watch* w = new Watch;
  return *w;
}

Watch& stray_watch() {
  static Watch* w = new Watch;
  return *w;
}

constexpr Named kStopSignals[] = {
    {SIGTERM, "SIGTERM", stop_watch}, {SIGINT, "SIGINT", stop_watch}, {SIGHUP, "SIGHUP", stop_watch}};
constexpr Named kStraySignals[] = {{SIGUSR1, "SIGUSR1", stray_watch}, {SIGUSR2, "SIGUSR2", stray_watch}};

gboolean on_signal(gpointer data) {
  const auto* named = static_cast<const Named*>(data);
  StopSignalHandler handler;
  {
    // Copied under the lock but called after its release, so a handler may install another one
    // without deadlocking.
    std::lock_guard lk(named->watch().mu);
    handler = named->watch().handler;
  }
  if (handler) handler(named->name);
  return G_SOURCE_CONTINUE;  // a second signal reaches the handler too
}

template <std::size_t N>
void watch_signals(const Named (&signals)[N], StopSignalHandler handler) {
  Watch& w = signals[0].watch();
  std::lock_guard lk(w.mu);
  w.handler = std::move(handler);
  // Later calls only swap the handler; adding the sources again would run it twice per signal.
  if (w.installed) return;
  w.installed = true;
  for (const auto& named : signals) {
    g_unix_signal_add(named.number, on_signal, const_cast<Named*>(&named));
  }
}

void drop_signal(int) {}

}  // namespace

void watch_stop_signals(StopSignalHandler handler) { watch_signals(kStopSignals, std::move(handler)); }

void watch_stray_signals(StopSignalHandler on_signal) {
  watch_signals(kStraySignals, std::move(on_signal));
  // An empty handler makes writes to a closed pipe fail with EPIPE; unlike SIG_IGN, it is reset to
  // the default on exec.
  struct sigaction action {};
  action.sa_handler = drop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGPIPE, &action, nullptr);
}

}  // namespace orvane::platform
