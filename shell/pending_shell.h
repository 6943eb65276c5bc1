// The desktop shell as the application state holds it from the start: the state and the socket
// server come up before the shell exists (they need no GTK), and this port stands in for it
// until `attach` hands over the real one. Posted work and page events wait in order and are
// passed on at the attach; every other call waits for the attach (as a call from another
// thread already waits for the main loop), then goes to the real shell. After `abandon` (the
// shell could not be built) calls fail with "E-SYS-003" "no desktop shell" or answer nothing.
// Any thread may call it; `attach` and `abandon` belong to the thread that builds the shell,
// which must not call anything else here before it has attached.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "platform/shell.h"

namespace orvane::shell {

class PendingShellPort final : public platform::ShellPort {
 public:
  PendingShellPort();

  // Hands over the real shell: first what was posted and emitted, in order, then every waiting
  // call. Once only.
  void attach(std::shared_ptr<platform::ShellPort> shell);
  // No shell will come: waiting calls go on without one, queued work is dropped.
  void abandon();

  void post(std::function<void()> fn) override;
  bool window_exists(std::string_view label) override;
  Status create_window(const platform::WindowSpec& spec) override;
  void set_window_handler(std::string_view label, std::function<void(platform::WindowEvent)> handler) override;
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
  std::optional<platform::MonitorRect> monitor_of(std::string_view label) override;
  std::optional<platform::MonitorRect> primary_monitor() override;
  void emit_to_pages(std::string_view name, std::string_view payload_json) override;
  Status create_tray(platform::TraySpec spec) override;
  Status set_tray_icon(std::string_view id, const platform::RgbaImage& icon) override;
  Status set_tray_tooltip(std::string_view id, std::string_view text) override;
  Status set_tray_menu(std::string_view id, std::vector<platform::TrayMenuItem> menu) override;
  Status set_tray_visible(std::string_view id, bool visible) override;
  platform::HotkeyOutcome register_hotkey(std::string_view accelerator, std::function<void()> on_pressed) override;
  void unregister_hotkey() override;
  void ask_confirmation(platform::ConfirmDialogSpec spec, std::function<void(bool confirmed)> on_answer) override;
  Status show_notification(const platform::DesktopNotice& notice, std::function<void()> on_click) override;
  Result<std::optional<std::string>> pick_folder(std::optional<std::string> initial_path) override;
  Status open_uri(std::string_view uri) override;
  bool request_exit(int code) override;
  void request_restart() override;

 private:
  struct Event {
    std::string name, payload;
  };
  // The real shell once attached; null when abandoned. Waits until either happened.
  platform::ShellPort* await_shell();
  using Item = std::variant<std::function<void()>, Event>;
  // Queues `item` while the shell is awaited, else passes it to the shell (or drops it when
  // abandoned).
  void queue_or_pass(Item item);
  static void pass(platform::ShellPort& shell, Item& item);

  std::mutex mutex_;
  std::condition_variable settled_;
  bool settled_flag_ = false;
  std::shared_ptr<platform::ShellPort> shell_;
  std::vector<Item> queued_;
  const std::thread::id builder_;
};

}  // namespace orvane::shell
