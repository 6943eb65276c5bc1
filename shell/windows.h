// The interface's windows as the core handles them: names the interface may use, the main window
// brought forward at a route, the window-state record, the main window's event handler and the
// window commands. The plain functions may be called from any thread (the shell port marshals to
// the main thread); handle_main_window_event runs on the main thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/app_state.h"
#include "core/emitter.h"
#include "core/error.h"
#include "platform/shell.h"

namespace orvane::shell {

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kQuickPanel = "quick-panel";
inline constexpr std::string_view kPalette = "palette";  // the main window at "/palette"

// "main" and "palette" -> "main", "quick-panel" -> "quick-panel"; any other name is
// "E-SYS-002" "unknown window <quoted name>".
Result<std::string> resolve_window_label(std::string_view name);

// "/settings" stays, "settings" becomes "/settings", "" becomes "/".
std::string normalise_route(std::string_view route);

// Hides the quick panel when it exists and is visible; errors are ignored.
void hide_quick_panel(platform::ShellPort& shell);

// {window, visible, focused, width, height} of the window that `name` (one of the three names)
// means: sizes in logical pixels, rounded, as floating-point numbers (null when not finite);
// failed queries read as false, 0 and a scale of 1; a missing window gives false, false, 0, 0.
nlohmann::ordered_json window_state_payload(platform::ShellPort& shell, std::string_view name);

// Emits window_state_payload as "platform://window-state"; nothing without an emitter.
void emit_window_state(platform::ShellPort& shell, EventEmitter* emitter, std::string_view name);

// Hides the quick panel, navigates the main window to the route when one is given, restores,
// shows and focuses it and emits its state. Never fails; does nothing without a main window.
void show_main_window(platform::ShellPort& shell, EventEmitter* emitter, std::optional<std::string> route);
// The same through the state's shell and emitter (nothing when the state has no shell).
void show_main_window(AppState& state, std::optional<std::string> route);

// The main window's event handler: a close hides the window instead, size and focus changes
// are reported.
void handle_main_window_event(platform::ShellPort& shell, EventEmitter* emitter, platform::WindowEvent event);

// Commands.
asio::awaitable<Result<nlohmann::json>> platform_show_window(AppState& state, std::string name,
                                                             std::optional<std::string> route);
asio::awaitable<Result<nlohmann::json>> platform_hide_window(AppState& state, std::string name);
asio::awaitable<Result<nlohmann::ordered_json>> platform_get_window_state(AppState& state, std::string name);
asio::awaitable<Result<nlohmann::json>> platform_get_pending_deep_link(AppState& state);

}  // namespace orvane::shell
