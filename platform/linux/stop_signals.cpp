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

Watch& watch() {
  // Never destroyed: a signal may arrive while the process exits.
  static Watch* w = new Watch;
  return *w;
}

struct Named {
  int number;
  const char* name;
};
constexpr Named kSignals[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};

gboolean on_signal(gpointer data) {
  const auto* named = static_cast<const Named*>(data);
  StopSignalHandler handler;
  {
    std::lock_guard lk(watch().mu);
    handler = watch().handler;
  }
  if (handler) handler(named->name);
  return G_SOURCE_CONTINUE;  // a second signal reaches the handler too
}

}  // namespace

void watch_stop_signals(StopSignalHandler handler) {
  std::lock_guard lk(watch().mu);
  watch().handler = std::move(handler);
  if (watch().installed) return;
  watch().installed = true;
  for (const auto& named : kSignals) {
    g_unix_signal_add(named.number, on_signal, const_cast<Named*>(&named));
  }
}

}  // namespace orvane::platform
