// The signals that ask the launcher to stop (SIGTERM, SIGINT, SIGHUP): once watched, each one
// runs a handler on the main loop instead of ending the process on the spot; and the signals that
// must not end it at all. Call both from the main thread before the main loop runs.
#pragma once

#include <functional>
#include <string_view>

namespace orvane::platform {

// Called on the main thread with the signal's name ("SIGTERM", "SIGINT" or "SIGHUP").
using StopSignalHandler = std::function<void(std::string_view signal_name)>;

// Routes the three signals to `handler` through the default main context, for the rest of the
// process's life. A later call replaces the handler.
void watch_stop_signals(StopSignalHandler handler);

// Signals a desktop session or a careless user may send that must not end the launcher:
// SIGUSR1 and SIGUSR2 reach `on_signal` with their name on the main thread (through the default
// main context) and do nothing else; SIGPIPE is caught and dropped, so a write to a closed pipe
// fails with EPIPE instead. They are caught, not ignored, so the programs the launcher starts
// get their default effect back. For the rest of the process's life; a later call replaces the
// handler.
void watch_stray_signals(StopSignalHandler on_signal);

}  // namespace orvane::platform
