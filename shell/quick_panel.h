// The quick panel: the small borderless window at the tray icon that shows the interface's
// "/tray-panel" route and hides itself when it loses the focus. show_quick_panel may run on any
// thread except the main thread when the panel must still be created (creating waits for the
// main thread); handle_quick_panel_event runs on the main thread; the placement is pure.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "core/app_state.h"
#include "core/emitter.h"
#include "core/error.h"
#include "platform/shell.h"

namespace orvane::shell {

// Placement in logical pixels (multiplied by the panel's scale factor).
inline constexpr double kPanelWidth = 320;
inline constexpr double kPanelHeight = 480;
inline constexpr double kPanelIconGap = 8;
inline constexpr double kPanelRightMargin = 12;
inline constexpr double kPanelBottomMargin = 56;
// The screen assumed when no monitor is known, in physical pixels.
inline constexpr platform::MonitorRect kFallbackScreen{0, 0, 1920, 1080};

// The panel's top-left corner in physical pixels: centred above the icon (below it when above
// would leave the monitor), or at the monitor's bottom-right corner without an icon; clamped
// into the monitor and rounded to whole pixels.
std::pair<int, int> quick_panel_position(double scale, const std::optional<IconRect>& icon,
                                         const platform::MonitorRect& monitor);

// The window the panel is created as: hidden, borderless, fixed size, on top, not in the taskbar,
// at our own start address with the "/tray-panel" hash route.
platform::WindowSpec quick_panel_spec();

// Creates the panel when missing ("E-SYS-003" "main window missing" without a main window,
// "E-SYS-003" "quick panel: <why>" when the shell cannot build it), places it at the tray icon
// (read from `state` when given), shows and focuses it and emits its window state.
Status show_quick_panel(platform::ShellPort& shell, AppState* state);

// The panel's event handler: on focus loss it hides the panel, notes the instant and emits the
// window state; every other event is left alone (a close is not prevented).
void handle_quick_panel_event(platform::ShellPort& shell, EventEmitter* emitter, const platform::Clock& clock,
                              platform::WindowEvent event);

// A new thread running show_quick_panel; a failure is logged as a warning.
void quick_panel_thread(std::shared_ptr<platform::ShellPort> shell, std::shared_ptr<AppState> state);

// The instant the panel last hid itself on focus loss (monotonic); nothing before the first
// hide or when its lock is poisoned.
std::optional<std::chrono::steady_clock::time_point> panel_hidden_at();
void set_panel_hidden_at(std::chrono::steady_clock::time_point when);

}  // namespace orvane::shell
