// FakeShell: a ShellPort for tests that keeps every call (windows, scripts, page events, tray,
// hotkey, dialogs, links, exit and restart) and can be told to fail any of them; thread-safe.
// Posted work is queued until the test runs it with run_posted(). A test may derive from it to
// act on one call (the crash driver ends itself on a chosen page event).
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/shell.h"

namespace orvane::platform::fake {

class FakeShell : public ShellPort {
 public:
  // One window as the fake knows it.
  struct Window {
    std::string label{};
    std::string url{};
    bool visible = false;
    bool focused = false;
    bool minimized = false;
    std::string hash{};                     // last hash set by "window.location.hash = ...;"
    std::pair<double, double> inner{0, 0};  // physical pixels
    double scale = 1.0;
    int x = 0;
    int y = 0;
    std::function<void(WindowEvent)> handler{};
  };

  struct Script {
    std::string label;
    std::string script;
  };

  struct PageEvent {
    std::string name;
    std::string payload_json;
  };

  // Calls that can be made to fail; the query calls answer nothing instead.
  enum class Op {
    create_window,
    eval_script,
    show,
    hide,
    focus,
    unminimize,
    move_to,
    window_url,
    is_visible,
    is_focused,
    is_minimized,
    inner_size,
    scale_factor,
    monitor_of,
    primary_monitor,
    create_tray,
    set_tray_icon,
    set_tray_tooltip,
    set_tray_menu,
    set_tray_visible,
    pick_folder,
    open_uri,
    request_exit,
    show_notification,
  };

  // A confirmation dialog shown and not yet answered by the test.
  struct Dialog {
    ConfirmDialogSpec spec;
    std::function<void(bool)> on_answer;
  };

  struct Notice {
    DesktopNotice notice;
    std::function<void()> on_click;
  };

  FakeShell() = default;

  // --- setting the scene ---------------------------------------------------------------------
  // Adds (or replaces) a window without recording a call.
  void add_window(Window window);
  // Makes `op` fail from now on; `message` becomes the AppError's message ("E-SYS-003").
  void fail(Op op, std::string message = "injected failure");
  void heal(Op op);
  // What register_hotkey answers next (the handler is kept only when `registered`).
  void set_hotkey_outcome(HotkeyOutcome outcome);
  // What pick_folder answers.
  void set_picked_folder(std::optional<std::string> folder);
  void set_monitors(std::optional<MonitorRect> primary, std::optional<MonitorRect> of_window);

  // --- what happened -------------------------------------------------------------------------
  std::optional<Window> window(std::string_view label) const;
  // Every spec create_window was called with, in order (also failed ones).
  std::vector<WindowSpec> created_specs() const;
  // Every recorded call as one line ("show main", "eval main", "emit platform://x", ...), in order.
  std::vector<std::string> calls() const;
  void clear_calls();
  std::vector<Script> scripts() const;
  std::vector<PageEvent> page_events() const;
  std::optional<TraySpec> tray() const;
  bool tray_visible() const;
  std::optional<std::string> hotkey() const;  // the registered accelerator
  std::vector<std::string> opened_uris() const;
  std::vector<int> exit_requests() const;
  int restart_requests() const;
  std::size_t posted_count() const;
  // Every confirmation dialog shown, in order (answered ones too).
  std::vector<ConfirmDialogSpec> dialogs() const;
  // Every desktop notification shown (also failed ones), in order.
  std::vector<DesktopNotice> notices() const;

  // --- driving -------------------------------------------------------------------------------
  // Runs the queued posts (and any they queue) in order; returns how many ran.
  std::size_t run_posted();
  // Calls the window's event handler as the main loop would. False when there is none.
  bool fire_window_event(std::string_view label, WindowEvent event);
  // Presses the registered hotkey. False when none is registered.
  bool press_hotkey();
  // Clicks a tray menu item / the tray icon. False when there is no tray.
  bool click_tray_menu(const std::string& item_id);
  bool click_tray_icon(const TrayIconEvent& event);
  // Answers the oldest dialog still open, on the calling thread. False when none is open.
  bool answer_dialog(bool confirmed);
  // Clicks the notification shown `index`-th. False when there is no such one.
  bool click_notice(std::size_t index);

  // --- ShellPort -----------------------------------------------------------------------------
  void post(std::function<void()> fn) override;
  bool window_exists(std::string_view label) override;
  Status create_window(const WindowSpec& spec) override;
  void set_window_handler(std::string_view label, std::function<void(WindowEvent)> handler) override;
  Result<std::string> window_url(std::string_view label) override;
  Status eval_script(std::string_view label, std::string_view script) override;
  Status show(std::string_view label) override;
  Status hide(std::string_view label) override;
  Status focus(std::string_view label) override;
  Status unminimize(std::string_view label) override;
  Status move_to(std::string_view label, int x, int y) override;
  std::optional<bool> is_visible(std::string_view label) override;
  std::optional<bool> is_focused(std::string_view label) override;
  std::optional<bool> is_minimized(std::string_view label) override;
  std::optional<std::pair<double, double>> inner_size(std::string_view label) override;
  std::optional<double> scale_factor(std::string_view label) override;
  std::optional<MonitorRect> monitor_of(std::string_view label) override;
  std::optional<MonitorRect> primary_monitor() override;
  void emit_to_pages(std::string_view name, std::string_view payload_json) override;
  Status create_tray(TraySpec spec) override;
  Status set_tray_icon(std::string_view id, const RgbaImage& icon) override;
  Status set_tray_tooltip(std::string_view id, std::string_view text) override;
  Status set_tray_menu(std::string_view id, std::vector<TrayMenuItem> menu) override;
  Status set_tray_visible(std::string_view id, bool visible) override;
  HotkeyOutcome register_hotkey(std::string_view accelerator, std::function<void()> on_pressed) override;
  void unregister_hotkey() override;
  void ask_confirmation(ConfirmDialogSpec spec, std::function<void(bool confirmed)> on_answer) override;
  Status show_notification(const DesktopNotice& notice, std::function<void()> on_click) override;
  Result<std::optional<std::string>> pick_folder(std::optional<std::string> initial_path) override;
  Status open_uri(std::string_view uri) override;
  bool request_exit(int code) override;
  void request_restart() override;

 private:
  // Records the call; the injected error when `op` is set to fail.
  std::optional<AppError> record(std::string line, std::optional<Op> op);
  Window* find(std::string_view label);  // mu_ held
  Status window_op(Op op, std::string_view verb, std::string_view label, const std::function<void(Window&)>& change);

  mutable std::mutex mu_;
  std::map<std::string, Window, std::less<>> windows_;
  std::vector<WindowSpec> specs_;
  std::vector<std::string> calls_;
  std::vector<Script> scripts_;
  std::vector<PageEvent> page_events_;
  std::optional<TraySpec> tray_;
  bool tray_visible_ = false;
  std::optional<std::string> hotkey_;
  std::function<void()> hotkey_handler_;
  std::optional<HotkeyOutcome> next_hotkey_outcome_;
  std::optional<std::string> picked_folder_;
  std::vector<ConfirmDialogSpec> dialogs_;
  std::vector<Dialog> open_dialogs_;
  std::vector<Notice> notices_;
  std::vector<std::string> opened_;
  std::vector<int> exits_;
  int restarts_ = 0;
  std::optional<MonitorRect> primary_monitor_;
  std::optional<MonitorRect> window_monitor_;
  std::vector<std::function<void()>> posted_;
  std::map<Op, std::string> failing_;
};

}  // namespace orvane::platform::fake
