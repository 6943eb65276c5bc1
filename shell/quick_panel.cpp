/*
 * Creates, places, shows and hides the small panel window. show_quick_panel makes the window if
 * needed, gathers scale, icon and monitor from the shell and the state, and lets
 * quick_panel_position turn them into a corner. Losing the focus later brings control to
 * handle_quick_panel_event, which hides the panel and stores the instant in one process-wide
 * guarded value. Both paths end by emitting the window state, after the change, so that listeners
 * are told the new one.
 */
#include "shell/quick_panel.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <system_error>
#include <thread>

#include "core/error_codes.h"
#include "core/guarded.h"
#include "core/log.h"
#include "core/main_thread.h"
#include "platform/linux/webview_scheme.h"
#include "shell/windows.h"

namespace orvane::shell {

namespace {

using Instant = std::chrono::steady_clock::time_point;

// One value for the whole process, built at first use. Loading it gives an optional around the
// stored optional, which panel_hidden_at flattens: a failed load and no hide so far both read as
// nothing.
Guarded<std::optional<Instant>>& hidden_at() {
  static Guarded<std::optional<Instant>> instant;
  return instant;
}

// Rounded half away from zero, saturated into 32 bits; not a number is 0.
int to_pixel(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  // The limits are tested before the cast because converting a double outside the range of int is
  // undefined; infinities end here too.
  if (r >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
  if (r <= static_cast<double>(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
  return static_cast<int>(r);
}

}  // namespace

std::pair<int, int> quick_panel_position(double scale, const std::optional<IconRect>& icon,
                                         const platform::MonitorRect& monitor) {
  const double w = kPanelWidth * scale;
  const double h = kPanelHeight * scale;
  const double left = monitor.x;
  const double top = monitor.y;
  const double right = left + monitor.width;
  const double bottom = top + monitor.height;
  double x = 0;
  double y = 0;
  if (icon) {
    // With scale 1 and an icon at 1500, 1040 of size 24 x 40, x is 1500 + 12 - 160 = 1352 and y is
    // 1040 - 480 - 8 = 552.
    x = icon->x + icon->width / 2 - w / 2;
    y = icon->y - h - kPanelIconGap * scale;
    // An icon at y 0 would give 0 - 480 - 8 = -488, above the monitor, so the panel goes below it
    // at 0 + 40 + 8 = 48.
    if (y < top) y = icon->y + icon->height + kPanelIconGap * scale;
  } else {
    // At scale 1.5 on a 1920 x 1080 monitor the panel is 480 x 720, so x is 1920 - 480 - 18 = 1422
    // and y is 1080 - 720 - 84 = 276.
    x = right - w - kPanelRightMargin * scale;
    y = bottom - h - kPanelBottomMargin * scale;
  }
  // std::clamp needs its lower bound not to exceed the upper one. The inner max ensures that on a
  // monitor smaller than the panel, where the panel is then pinned to the left and top edges.
  x = std::clamp(x, left, std::max(left, right - w));
  y = std::clamp(y, top, std::max(top, bottom - h));
  return {to_pixel(x), to_pixel(y)};
}

platform::WindowSpec quick_panel_spec() {
  platform::WindowSpec spec;
  spec.label = std::string(kQuickPanel);
  spec.title = "orvane";
  // Our own fixed page, never taken over from whatever the main window shows right now.
  spec.url = platform::gtk::quick_panel_address();
  spec.width = static_cast<int>(kPanelWidth);
  spec.height = static_cast<int>(kPanelHeight);
  spec.resizable = false;
  spec.decorations = false;
  spec.always_on_top = true;
  spec.skip_taskbar = true;
  // Created hidden, because show_quick_panel can place the window only once it exists and should
  // not show it elsewhere first.
  spec.visible = false;
  spec.center = false;  // placed at the tray icon instead
  return spec;
}

Status show_quick_panel(platform::ShellPort& shell, AppState* state) {
  if (!shell.window_exists(kQuickPanel)) {
    if (!shell.window_exists(kMainWindow)) return fail(codes::kSystem, "main window missing");
    if (auto made = shell.create_window(quick_panel_spec()); !made) {
      return fail(codes::kSystem, "quick panel: " + made.error().message);
    }
    std::shared_ptr<EventEmitter> emitter = state ? state->emitter : nullptr;
    std::shared_ptr<platform::Clock> clock = state && state->clock ? state->clock : platform::system_clock();
    // The handler owns the emitter and the clock but refers to the shell, so the shell must
    // outlive it. It is installed only along with a new window; a panel that already exists keeps
    // the handler it has.
    shell.set_window_handler(kQuickPanel, [&shell, emitter, clock](platform::WindowEvent event) {
      handle_quick_panel_event(shell, emitter.get(), *clock, event);
    });
  }

  // Asked of the panel itself, so this must come after the creation above.
  const double scale = shell.scale_factor(kQuickPanel).value_or(1.0);
  std::optional<IconRect> icon;
  if (state) icon = state->tray_icon_rect.load().value_or(std::nullopt);
  platform::MonitorRect monitor = kFallbackScreen;
  if (auto on = shell.monitor_of(kQuickPanel)) {
    monitor = *on;
  } else if (auto primary = shell.primary_monitor()) {
    monitor = *primary;
  }
  // Moved before it is shown, so that it does not appear in its old place. The results of the
  // three calls are dropped: a panel that could not be moved is still shown.
  const auto [x, y] = quick_panel_position(scale, icon, monitor);
  (void)shell.move_to(kQuickPanel, x, y);
  (void)shell.show(kQuickPanel);
  (void)shell.focus(kQuickPanel);
  emit_window_state(shell, state ? state->emitter.get() : nullptr, kQuickPanel);
  return {};
}

void handle_quick_panel_event(platform::ShellPort& shell, EventEmitter* emitter, const platform::Clock& clock,
                              platform::WindowEvent event) {
  ORVANE_ASSERT_MAIN_THREAD();
  if (event != platform::WindowEvent::focus_lost) return;
  (void)shell.hide(kQuickPanel);
  set_panel_hidden_at(clock.now_steady());
  emit_window_state(shell, emitter, kQuickPanel);
}

void quick_panel_thread(std::shared_ptr<platform::ShellPort> shell, std::shared_ptr<AppState> state) {
  // The thread owns shares of the shell and the state, since it is detached and may outlast the
  // caller.
  auto body = [shell = std::move(shell), state = std::move(state)] {
    if (!shell) return;
    if (auto shown = show_quick_panel(*shell, state.get()); !shown) {
      log("warn", "core", "quick panel: " + shown.error().display());
    }
  };
  try {
    // The constructor throws when the system cannot start another thread; that is logged like any
    // other failure to show the panel.
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& e) {
    log("warn", "core", std::string("quick panel: ") + e.what());
  }
}

std::optional<Instant> panel_hidden_at() { return hidden_at().load().value_or(std::nullopt); }

void set_panel_hidden_at(Instant when) { (void)hidden_at().store(when); }

}  // namespace orvane::shell
