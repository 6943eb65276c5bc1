// The signals that ask the launcher to stop (SIGTERM, SIGINT, SIGHUP): once watched, each one
// runs a handler on the main loop instead of ending the process on the spot. Call
// watch_stop_signals from the main thread before the main loop runs.
#pragma once

#include <functional>
#include <string_view>

namespace orvane::platform {

// Called on the main thread with the signal's name ("SIGTERM", "SIGINT" or "SIGHUP").
using StopSignalHandler = std::function<void(std::string_view signal_name)>;

// Routes the three signals to `handler` through the default main context, for the rest of the
// process's life. A later call replaces the handler.
void watch_stop_signals(StopSignalHandler handler);

}  // namespace orvane::platform
