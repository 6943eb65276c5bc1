/*
 * Stops or restarts the launcher, and makes a restarted copy wait for its predecessor. A stop
 * command is mapped to a reason and run as blocking work, where the state's stopping flag lets one
 * caller through; that caller tells the applications, then the interface, hides the windows and
 * hands the exit to a watchdog thread. Restart shares the broadcast but neither takes the flag nor
 * starts the watchdog. Sleeping, thread creation and process end go through the deps structs, so
 * the same paths run without ending the process.
 */
#include "shell/stop.h"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>

#include <unistd.h>

#include <fmt/format.h>

#include "core/error_codes.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/text.h"
#include "shell/startup.h"
#include "shell/windows.h"

namespace orvane::shell {

namespace {

using nlohmann::json;

// The application link, copied out under its lock; null without a server or with a broken lock.
std::shared_ptr<AppLink> running_link(AppState& state) {
  // The returned shared pointer keeps the link alive for the caller's broadcast even if the slot
  // changes meanwhile.
  auto link = state.ipc_server.load();
  return link ? *link : nullptr;
}

std::string quoted_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += quote_text(names[i]);
  }
  return out + "]";
}

}  // namespace

ExitDeps process_exit_deps() {
  ExitDeps deps;
  deps.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  deps.end_process = [](int code) {
    // std::_Exit neither flushes stdio buffers nor runs exit handlers, so buffered output would be
    // lost without these two flushes.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
  };
  deps.start_thread = [](std::function<void()> body) {
    try {
      // The std::thread constructor throws when no thread can be made; turning that into false
      // lets shutdown_launcher take its direct exit path.
      std::thread(std::move(body)).detach();
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  };
  return deps;
}

json shutdown_payload(std::string_view reason) {
  json payload = {{"reason", reason}};
  if (reason == "update") payload["restartInSec"] = 10;
  return payload;
}

void exit_watchdog(std::shared_ptr<platform::ShellPort> shell, const ExitDeps& deps) {
  deps.sleep(kExitDelay);
  // When the main loop is already gone the request cannot be delivered: end here.
  if (!shell || !shell->request_exit(0)) {
    // The return below matters when end_process is a recorder that comes back: without it the
    // grace wait and a second end would follow.
    deps.end_process(0);
    return;
  }
  deps.sleep(kExitGrace);
  // Reached only if the process outlives the grace period; a normal exit ends this thread during
  // its sleep.
  log("error", "core", fmt::format("{}: exit took more than 5 s, terminating", codes::kExitTooSlow));
  deps.end_process(0);
}

void shutdown_launcher(AppState& state, std::string_view reason, const ExitDeps& deps) {
  // exchange hands back the old value, so of several simultaneous callers exactly one sees false
  // and goes on.
  if (state.stopping.exchange(true)) return;

  auto link = running_link(state);
  const std::vector<std::string> apps = link ? link->connected_app_names() : std::vector<std::string>{};
  log("info", "tray", "launcher.stop {reason: " + std::string(reason) + ", connectedApps: " + quoted_list(apps) + "}");

  if (link) link->broadcast_event("launcher.shutdown", shutdown_payload(reason));
  state.emit("platform://shutdown", json{{"reason", reason}});

  std::shared_ptr<platform::ShellPort> shell = state.shell;
  if (shell) {
    hide_quick_panel(*shell);
    if (shell->window_exists(kMainWindow)) (void)shell->hide(kMainWindow);
    (void)shell->set_tray_visible(kTrayId, false);
  }

  // The thread outlives this call, so it gets its own copies of shell and deps and no reference to
  // the state.
  if (deps.start_thread([shell, deps] { exit_watchdog(shell, deps); })) return;

  // Without the watchdog thread nothing would end the process: ask the shell directly, and end
  // the process here when even that request cannot be delivered.
  log("error", "core", fmt::format("{}: the exit thread could not be started, exiting directly", codes::kExitTooSlow));
  if (!shell || !shell->request_exit(0)) deps.end_process(0);
}

asio::awaitable<Result<json>> launcher_stop(AppState& state, std::string reason, ExitDeps deps) {
  // Views string literals, so it stays valid inside the work lambda after the branches end.
  std::string_view mapped;
  if (reason == "user") {
    mapped = "pause";
  } else if (reason == "update") {
    mapped = "update";
  } else if (reason == "logoff") {
    mapped = "logoff";
  } else {
    co_return fail(codes::kBadArgument, "reason must be user, update or logoff");
  }
  // Window work waits for the main thread: keep it off the workers.
  auto work = [&state, mapped, deps = std::move(deps)] {
    shutdown_launcher(state, mapped, deps);
    return true;
  };
  co_await state.runtime->spawn_blocking(std::move(work));
  co_return nullptr;
}

asio::awaitable<Result<json>> platform_launcher_stop(AppState& state, std::string reason) {
  co_return co_await launcher_stop(state, std::move(reason), process_exit_deps());
}

asio::awaitable<Result<json>> platform_restart_launcher(AppState& state) {
  if (auto link = running_link(state)) link->broadcast_event("launcher.shutdown", shutdown_payload("update"));
  if (state.shell) state.shell->request_restart();
  // The process ends under this task; it never answers.
  for (;;) co_await sleep_for(std::chrono::hours(24));
}

RestartWaitDeps process_restart_wait_deps() {
  RestartWaitDeps deps;
  // Signal 0 delivers nothing and only tests for existence; EPERM means the process exists but may
  // not be signalled.
  deps.process_alive = [](int pid) { return ::kill(pid, 0) == 0 || errno == EPERM; };
  deps.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  deps.own_pid = static_cast<int>(::getpid());
  return deps;
}

bool wait_for_replaced_copy(const platform::Environment& env, const RestartWaitDeps& deps) {
  const auto text = env.get(kRestartFromPidVar);
  if (!text) return true;
  int pid = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), pid);
  // The end check refuses trailing text such as "12x". Zero and negative ids must not reach kill,
  // which would take them as process groups.
  if (ec != std::errc{} || end != text->data() + text->size() || pid <= 0 || pid == deps.own_pid) return true;
  std::chrono::milliseconds waited{0};
  while (deps.process_alive(pid)) {
    // Tested after the alive check, so a process that ends during the last step still counts as
    // gone. With 50 ms steps, 200 sleeps bring waited to 10000 and the 201st check decides.
    if (waited >= kRestartWaitLimit) {
      log("warn", "shell", "restart: the replaced process " + std::to_string(pid) + " is still running");
      return false;
    }
    deps.sleep(kRestartWaitStep);
    waited += kRestartWaitStep;
  }
  return true;
}

}  // namespace orvane::shell
