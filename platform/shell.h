// ShellPort: the desktop shell as the subsystems see it (windows with web views, events to the
// pages, tray icon, global hotkey, folder picker, link opening, exit and restart). Any thread may
// call it; an implementation marshals window, tray and dialog work to the main (GTK) thread and,
// where a call answers, waits only for that one request. Handlers given to it run on the main
// thread and must not block.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace orvane::platform {

// A web view window of the interface.
struct WindowSpec {
  std::string label;  // "main", "quick-panel"
  std::string title;
  std::string url;  // page address (our own scheme)
  int width = 0;    // inner size in logical pixels
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool resizable = true;
  bool decorations = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool visible = false;
  bool center = true;
};

enum class WindowEvent { close_requested, resized, focus_gained, focus_lost, moved, destroyed, other };

// A monitor's whole rectangle in physical pixels.
struct MonitorRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

struct TrayMenuItem {
  std::string id;  // reported to the menu handler; empty for a separator
  std::string label;
  bool enabled = true;
  bool separator = false;
  std::optional<bool> checked;  // a check item when set
  std::vector<TrayMenuItem> submenu;
};

// 32-bit RGBA pixels, row by row, no padding.
struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;
};

enum class TrayClick { left, right, middle, double_left };

struct TrayIconEvent {
  TrayClick click = TrayClick::left;
  // The icon's rectangle in physical pixels when the tray reports it.
  std::optional<std::array<double, 4>> icon_rect;
};

struct TraySpec {
  std::string id;  // "orvane-tray"
  RgbaImage icon;
  std::string tooltip;
  std::vector<TrayMenuItem> menu;
  bool menu_on_left_click = false;
  std::function<void(const std::string& item_id)> on_menu;
  std::function<void(const TrayIconEvent&)> on_icon;
};

// A warning dialog with two buttons.
struct ConfirmDialogSpec {
  std::string title;
  std::string message;  // plain text
  std::string confirm_label;
  std::string cancel_label;
};

// A desktop notification: title and body are plain text (the shell escapes them for servers
// that read markup); it never plays a sound.
struct DesktopNotice {
  std::string app_id;  // the application identifier it is shown under
  std::string title;
  std::string body;
};

struct HotkeyOutcome {
  bool registered = false;
  bool conflict = false;
  std::string error;  // why it failed, for the warning line
};

class ShellPort {
 public:
  virtual ~ShellPort() = default;

  // Runs fn on the main thread later (never inline, also when called there).
  virtual void post(std::function<void()> fn) = 0;

  // Windows. Calls on a label without a window fail with "E-SYS-003" "window <label> missing"
  // (queries answer nothing).
  virtual bool window_exists(std::string_view label) = 0;
  virtual Status create_window(const WindowSpec& spec) = 0;
  virtual void set_window_handler(std::string_view label, std::function<void(WindowEvent)> handler) = 0;
  virtual Result<std::string> window_url(std::string_view label) = 0;
  virtual Status eval_script(std::string_view label, std::string_view script) = 0;
  virtual Status show(std::string_view label) = 0;
  virtual Status hide(std::string_view label) = 0;
  virtual Status focus(std::string_view label) = 0;
  virtual Status unminimize(std::string_view label) = 0;
  virtual Status move_to(std::string_view label, int x, int y) = 0;
  virtual std::optional<bool> is_visible(std::string_view label) = 0;
  virtual std::optional<bool> is_focused(std::string_view label) = 0;
  virtual std::optional<bool> is_minimized(std::string_view label) = 0;
  // Inner size in physical pixels.
  virtual std::optional<std::pair<double, double>> inner_size(std::string_view label) = 0;
  virtual std::optional<double> scale_factor(std::string_view label) = 0;
  virtual std::optional<MonitorRect> monitor_of(std::string_view label) = 0;
  virtual std::optional<MonitorRect> primary_monitor() = 0;

  // Delivers an event (name, payload as JSON text) to every page of every window.
  virtual void emit_to_pages(std::string_view name, std::string_view payload_json) = 0;

  // Tray icon.
  virtual Status create_tray(TraySpec spec) = 0;
  virtual Status set_tray_icon(std::string_view id, const RgbaImage& icon) = 0;
  virtual Status set_tray_tooltip(std::string_view id, std::string_view text) = 0;
  virtual Status set_tray_menu(std::string_view id, std::vector<TrayMenuItem> menu) = 0;
  virtual Status set_tray_visible(std::string_view id, bool visible) = 0;

  // Global hotkey: one at a time; registering replaces the one before.
  virtual HotkeyOutcome register_hotkey(std::string_view accelerator, std::function<void()> on_pressed) = 0;
  virtual void unregister_hotkey() = 0;

  // Shows a warning dialog without waiting for it; `on_answer` runs once, on a thread of its
  // own, with true for the confirm button and false for cancel or any other way of closing it.
  virtual void ask_confirmation(ConfirmDialogSpec spec, std::function<void(bool confirmed)> on_answer) = 0;

  // Blocking: shows a desktop notification and waits for the notification service's answer;
  // never call it on the main thread or a runtime worker. `on_click` runs on the shell's
  // notification thread when the user clicks the notification.
  virtual Status show_notification(const DesktopNotice& notice, std::function<void()> on_click) = 0;

  // Blocking: shows the folder picker and waits for the user. Never call it on the main thread.
  virtual Result<std::optional<std::string>> pick_folder(std::optional<std::string> initial_path) = 0;
  // Opens an address with the desktop's default handler (no shell involved).
  virtual Status open_uri(std::string_view uri) = 0;

  // Ends the main loop; the process then exits with the code. False when the request could not
  // be delivered.
  virtual bool request_exit(int code) = 0;
  // Starts a new copy of the program with the same arguments and ends this one.
  virtual void request_restart() = 0;
};

}  // namespace orvane::platform
