/*
 * Turns window names into shell labels, drives the windows through the shell port and reports the
 * outcome as window-state events. A command first checks the name, then the presence of a shell,
 * and then runs its window calls in a closure on a blocking worker, because those calls may wait
 * for the main thread. The main window's event handler reaches the same emitter directly, on the
 * main thread. Emitted states are queried after the change, so they show what the shell then
 * reports. The pending deep link is the one piece of shared state here, and it is read under its
 * lock.
 */
#include "shell/windows.h"

#include <cmath>
#include <utility>

#include "core/error_codes.h"
#include "core/log.h"
#include "core/main_thread.h"
#include "core/runtime.h"
#include "core/text.h"
#include "shell/quick_panel.h"

namespace orvane::shell {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The script that sets the main window's hash to "#" + route.
std::string hash_script(const std::string& route) {
  // Dumping the text as JSON escapes quotes, backslashes and line breaks, so a route cannot end
  // the script's string. The replace handler substitutes invalid UTF-8, where the default one
  // would throw.
  json text = "#" + route;
  return "window.location.hash = " + text.dump(-1, ' ', false, json::error_handler_t::replace) + ";";
}

// Runs window work off the runtime's workers (the shell port waits for the main thread). Callers
// pass a named closure: g++ 12 relocates a temporary closure inside a co_await expression byte
// by byte, which breaks the short strings it holds.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> window_work(AppState& state, F fn) {
  // The closure is moved to the worker, so whatever it captures by reference, such as the state,
  // must outlive the call.
  co_return co_await state.runtime->spawn_blocking(std::move(fn));
}

AppError no_shell() { return AppError::make(codes::kSystem, "no desktop shell"); }

}  // namespace

Result<std::string> resolve_window_label(std::string_view name) {
  if (name == kMainWindow || name == kPalette) return std::string(kMainWindow);
  if (name == kQuickPanel) return std::string(kQuickPanel);
  return fail(codes::kBadArgument, "unknown window " + quote_text(name));
}

std::string normalise_route(std::string_view route) {
  if (!route.empty() && route.front() == '/') return std::string(route);
  return "/" + std::string(route);
}

void hide_quick_panel(platform::ShellPort& shell) {
  if (!shell.window_exists(kQuickPanel)) return;
  if (shell.is_visible(kQuickPanel).value_or(false)) (void)shell.hide(kQuickPanel);
}

ordered_json window_state_payload(platform::ShellPort& shell, std::string_view name) {
  auto label = resolve_window_label(name);
  // An unknown name takes this path as well as a missing window, so the function has no error to
  // return. These zeros are integers and print as 0, while a failed size query below prints as
  // 0.0.
  if (!label || !shell.window_exists(*label)) {
    return ordered_json{{"window", name}, {"visible", false}, {"focused", false}, {"width", 0}, {"height", 0}};
  }
  const bool visible = shell.is_visible(*label).value_or(false);
  const bool focused = shell.is_focused(*label).value_or(false);
  const auto [w, h] = shell.inner_size(*label).value_or(std::pair<double, double>{0.0, 0.0});
  const double scale = shell.scale_factor(*label).value_or(1.0);
  // At a scale of 1.5, 1200 physical pixels give 800. A scale of zero gives infinity or NaN,
  // neither of which JSON can hold, hence null.
  auto logical = [scale](double physical) -> ordered_json {
    const double v = std::round(physical / scale);
    if (!std::isfinite(v)) return nullptr;
    return v;
  };
  return ordered_json{
      {"window", name}, {"visible", visible}, {"focused", focused}, {"width", logical(w)}, {"height", logical(h)}};
}

void emit_window_state(platform::ShellPort& shell, EventEmitter* emitter, std::string_view name) {
  if (!emitter) return;
  emitter->emit("platform://window-state", window_state_payload(shell, name));
}

void show_main_window(platform::ShellPort& shell, EventEmitter* emitter, std::optional<std::string> route) {
  hide_quick_panel(shell);
  if (!shell.window_exists(kMainWindow)) return;
  if (route) {
    const std::string normalised = normalise_route(*route);
    // A failed navigation is only logged, and the window still comes forward on the page it had.
    if (auto done = shell.eval_script(kMainWindow, hash_script(normalised)); !done) {
      log("warn", "core", "navigate " + normalised + ": " + done.error().message);
    }
  }
  (void)shell.unminimize(kMainWindow);
  (void)shell.show(kMainWindow);
  (void)shell.focus(kMainWindow);
  emit_window_state(shell, emitter, kMainWindow);
}

void show_main_window(AppState& state, std::optional<std::string> route) {
  if (!state.shell) return;
  show_main_window(*state.shell, state.emitter.get(), std::move(route));
}

void handle_main_window_event(platform::ShellPort& shell, EventEmitter* emitter, platform::WindowEvent event) {
  ORVANE_ASSERT_MAIN_THREAD();
  switch (event) {
    case platform::WindowEvent::close_requested:
      // The shell keeps the window; closing only hides it, the launcher stays in the tray.
      (void)shell.hide(kMainWindow);
      emit_window_state(shell, emitter, kMainWindow);
      break;
    case platform::WindowEvent::resized:
      emit_window_state(shell, emitter, kMainWindow);
      break;
    case platform::WindowEvent::focus_gained:
      if (emitter) emitter->emit("platform://window-focus", json::object());
      emit_window_state(shell, emitter, kMainWindow);
      break;
    default:
      break;
  }
}

asio::awaitable<Result<json>> platform_show_window(AppState& state, std::string name,
                                                   std::optional<std::string> route) {
  // Only names that resolve_window_label refuses get in here, so its error can be read without a
  // check. Testing before the shell means a bad name is reported as such even when there is no
  // shell.
  if (name != kMainWindow && name != kPalette && name != kQuickPanel)
    co_return std::unexpected(resolve_window_label(name).error());
  if (!state.shell) co_return std::unexpected(no_shell());
  auto work = [&state, name, route = std::move(route)]() -> Result<json> {
    auto& shell = *state.shell;
    // The route plays no part for the quick panel; a failure to show it becomes the command's
    // result.
    if (name == kQuickPanel) {
      ORVANE_TRY(show_quick_panel(shell, &state));
    } else if (name == kPalette) {
      // The palette is a route of the main window, used unless the caller gives another one.
      show_main_window(shell, state.emitter.get(), route.value_or("/palette"));
    } else {
      show_main_window(shell, state.emitter.get(), route);
    }
    return nullptr;
  };
  co_return co_await window_work(state, std::move(work));
}

asio::awaitable<Result<json>> platform_hide_window(AppState& state, std::string name) {
  auto label = resolve_window_label(name);
  if (!label) co_return std::unexpected(label.error());
  if (!state.shell) co_return std::unexpected(no_shell());
  auto work = [&state, name, label = *label]() -> Result<json> {
    auto& shell = *state.shell;
    if (shell.window_exists(label)) {
      // Returning here skips the event below, so a refused hide reports no state.
      if (auto hidden = shell.hide(label); !hidden) return fail(codes::kSystem, hidden.error().message);
    }
    // The caller's name is passed on, not the label: hiding "palette" hides "main" but reports
    // "palette".
    emit_window_state(shell, state.emitter.get(), name);
    return nullptr;
  };
  co_return co_await window_work(state, std::move(work));
}

asio::awaitable<Result<ordered_json>> platform_get_window_state(AppState& state, std::string name) {
  ORVANE_CO_TRY(resolve_window_label(name));
  if (!state.shell) co_return std::unexpected(no_shell());
  auto work = [&state, name]() -> Result<ordered_json> { return window_state_payload(*state.shell, name); };
  co_return co_await window_work(state, std::move(work));
}

asio::awaitable<Result<json>> platform_get_pending_deep_link(AppState& state) {
  auto access = state.pending_deep_link.lock();
  if (!access) co_return nullptr;  // a broken lock answers null and leaves the link where it is
  // Taking the link empties the slot under the lock, so each stored link is handed out once.
  // Nothing is awaited while the lock is held.
  auto link = std::exchange(**access, std::nullopt);
  if (!link) co_return nullptr;
  co_return json(std::move(*link));
}

}  // namespace orvane::shell
