// Stopping and restarting the launcher: the stop routine that tells the suite's applications and
// the interface, hides the windows and the tray icon and exits through a watchdog thread; the
// stop and restart commands; and the wait of a restarted copy for the copy it replaces. Any
// thread may call these (the stop routine also from the main thread).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/app_state.h"
#include "core/error.h"
#include "platform/env.h"
#include "platform/shell.h"

namespace orvane::shell {

// How long the watchdog waits before asking the shell to exit, and then for the exit itself.
inline constexpr std::chrono::milliseconds kExitDelay{400};
inline constexpr std::chrono::milliseconds kExitGrace{5000};

// The process-level effects of exiting, replaceable in tests.
struct ExitDeps {
  // Blocks the calling thread.
  std::function<void(std::chrono::milliseconds)> sleep;
  // Ends the process at once with the code (never returns in the real program).
  std::function<void(int code)> end_process;
  // Starts `body` on a new detached thread; false when the thread cannot be made.
  std::function<bool(std::function<void()> body)> start_thread;
};

// The real ones: std::this_thread::sleep_for, flush and std::_Exit, a detached std::thread.
ExitDeps process_exit_deps();

// "launcher.shutdown" payload: {reason} plus restartInSec 10 for "update".
nlohmann::json shutdown_payload(std::string_view reason);

// The stop routine, at most once per process (the state's stopping flag): log line, pipe
// broadcast, "platform://shutdown", quick panel and main window hidden, tray icon invisible,
// then the exit thread. Returns once that thread is started; never fails. When the thread
// cannot be made, the shell is asked to exit directly (and the process ends at once when that
// request cannot be delivered).
void shutdown_launcher(AppState& state, std::string_view reason, const ExitDeps& deps = process_exit_deps());

// The exit thread's body: waits 0.4 s, asks the shell to exit with 0 (ending the process at once
// when the request cannot be delivered), waits 5 s, logs that the exit hangs and ends the process
// with 0.
void exit_watchdog(std::shared_ptr<platform::ShellPort> shell, const ExitDeps& deps);

// Commands. "user" stops with "pause", "update" with "update", "logoff" with "logoff"; any other
// reason is "E-SYS-002" "reason must be user, update or logoff". Answers null.
asio::awaitable<Result<nlohmann::json>> platform_launcher_stop(AppState& state, std::string reason);
asio::awaitable<Result<nlohmann::json>> launcher_stop(AppState& state, std::string reason, ExitDeps deps);
// Tells the applications the launcher is updating and asks the shell to restart; never answers.
asio::awaitable<Result<nlohmann::json>> platform_restart_launcher(AppState& state);

// Set by a restart for the new copy: the id of the process it replaces.
inline constexpr std::string_view kRestartFromPidVar = "ORVANE_RESTART_FROM_PID";
inline constexpr std::chrono::milliseconds kRestartWaitLimit{10000};
inline constexpr std::chrono::milliseconds kRestartWaitStep{50};

// What the restarted copy's wait needs; replaceable in tests.
struct RestartWaitDeps {
  std::function<bool(int pid)> process_alive;
  std::function<void(std::chrono::milliseconds)> sleep;
  int own_pid = 0;
};
RestartWaitDeps process_restart_wait_deps();

// Waits, at most 10 s, until the process named by ORVANE_RESTART_FROM_PID has ended, so that
// the new copy does not hand its arguments to the old one. Nothing to wait for when the
// variable is missing, not a positive number, or names this very process (a restart that
// replaced the program image in place). True when the old process is gone (or was never
// there); false after the time limit.
bool wait_for_replaced_copy(const platform::Environment& env, const RestartWaitDeps& deps);

}  // namespace orvane::shell
